// WsClient: the desktop's one connection to the daemon. Built disconnected
// at start-up and kept as managed state.
//
// Until the connection itself exists here, `call` fails with "not
// connected" unless a call handler has been installed in its place (used by
// tests to stand in for a daemon). Thread-safe.
#pragma once

#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "util/result.h"

namespace velkor::remote {

class WsClient {
 public:
  using CallHandler =
      std::function<boost::asio::awaitable<Result<proto::WsResponse>>(proto::WsRequest)>;

  bool is_connected() const {
    std::lock_guard lock(mutex_);
    return connected_ || static_cast<bool>(handler_);
  }

  // Sends one request to the daemon and awaits its reply. Fails with "not
  // connected" when there is no connection.
  boost::asio::awaitable<Result<proto::WsResponse>> call(proto::WsRequest request);

  // Every later `call` goes to `handler` instead of a connection.
  void set_call_handler(CallHandler handler);

 private:
  mutable std::mutex mutex_;
  bool connected_ = false;
  CallHandler handler_;
};

}  // namespace velkor::remote
