// WsClient: the desktop's one connection to the daemon. Built disconnected
// at start-up and kept as managed state.
#pragma once

#include <mutex>

namespace velkor::remote {

class WsClient {
 public:
  bool is_connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }

 private:
  mutable std::mutex mutex_;
  bool connected_ = false;
};

}  // namespace velkor::remote
