// A real other process holding an exclusive flock on a file for as long as
// the holder lives.
#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace velkor::test {

class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& path)
      : child_({"flock", "-x", path.string(), "sh", "-c", "echo held; exec sleep 600"}) {
    held_ = child_.read_stdout_line() == std::optional<std::string>("held");
  }
  ~FlockHolder() {
    child_.signal(SIGKILL);
    child_.wait();
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return child_.pid(); }

 private:
  ChildProcess child_;
  bool held_ = false;
};

}  // namespace velkor::test
