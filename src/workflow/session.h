// SessionManager: a holder built at start-up (desktop and daemon) and kept
// by the orchestrator: an empty map behind an async mutex and a session
// count fixed at 50. Nothing in the system reads or writes its contents.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "util/async_mutex.h"

namespace velkor::workflow {

class SessionManager {
 public:
  static constexpr std::size_t kMaxSessions = 50;
  std::size_t max_sessions() const { return kMaxSessions; }

 private:
  AsyncMutex mutex_;
  std::map<std::string, std::string> sessions_;
};

}  // namespace velkor::workflow
