// SessionManager: the workflow runner's table of agent sessions, capped at
// 50. The desktop start-up builds it empty and hands it to the
// orchestrator.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace velkor::workflow {

class SessionManager {
 public:
  static constexpr std::size_t kMaxSessions = 50;
  std::size_t max_sessions() const { return kMaxSessions; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> sessions_;
};

}  // namespace velkor::workflow
