#include "remote/ws_client.h"

namespace velkor::remote {

boost::asio::awaitable<Result<proto::WsResponse>> WsClient::call(proto::WsRequest request) {
  CallHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) co_return Err("not connected");
  Result<proto::WsResponse> reply = co_await handler(std::move(request));
  co_return reply;
}

void WsClient::set_call_handler(CallHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace velkor::remote
