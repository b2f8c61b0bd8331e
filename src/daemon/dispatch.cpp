#include "daemon/dispatch.h"

#include <string>
#include <utility>
#include <variant>

namespace velkor::daemon {

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request) {
  (void)ctx;
  if (std::holds_alternative<proto::ops::Ping>(request.op)) co_return proto::WsResponse::pong();
  co_return proto::WsResponse::error(std::string(request.name()) + " is not available yet");
}

}  // namespace velkor::daemon
