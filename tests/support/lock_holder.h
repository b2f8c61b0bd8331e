// Another process of the user holding an flock: a forked child that takes
// an exclusive flock on a file and keeps it until the test lets go, the
// holder is destroyed, or `hold_at_most` passes (so that a test of code that
// would wait forever fails instead of hanging).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace velkor::test {

class OtherLockHolder {
 public:
  explicit OtherLockHolder(const std::filesystem::path& lock_file,
                           std::chrono::seconds hold_at_most = std::chrono::seconds(60));
  ~OtherLockHolder();
  OtherLockHolder(const OtherLockHolder&) = delete;
  OtherLockHolder& operator=(const OtherLockHolder&) = delete;

  // Whether the child took the lock.
  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }
  // Ends the child (its lock goes with it) and reaps it.
  void let_go();

 private:
  pid_t pid_ = -1;
  int go_ = -1;  // closing it tells the child to end
  bool holds_ = false;
};

}  // namespace velkor::test
