// Another process of the user holding an flock: a forked child that takes
// an exclusive flock on a file and keeps it until the test lets go, the
// holder is destroyed, or `hold_at_most` passes (so that a test of code that
// would wait forever fails instead of hanging). With `taker_ends` the child
// that took the lock ends at once and leaves it to a child of its own: the
// kernel then names a process that is gone as the lock's taker.
//
// `DescriptorCopies`: a child forked from the test that keeps a copy of
// every descriptor the test had at the fork, as a child that is being
// started does between its fork and its exec, until the test lets go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace velkor::test {

class OtherLockHolder {
 public:
  explicit OtherLockHolder(const std::filesystem::path& lock_file,
                           std::chrono::seconds hold_at_most = std::chrono::seconds(60),
                           bool taker_ends = false);
  ~OtherLockHolder();
  OtherLockHolder(const OtherLockHolder&) = delete;
  OtherLockHolder& operator=(const OtherLockHolder&) = delete;

  // Whether the child took the lock.
  bool holds() const { return holds_; }
  // The process that took the lock (with `taker_ends`, gone and reaped).
  pid_t pid() const { return pid_; }
  // Ends the child (its lock goes with it) and reaps it.
  void let_go();

 private:
  pid_t pid_ = -1;
  int go_ = -1;     // closing it tells the child to end
  int ended_ = -1;  // `taker_ends`: its end of file comes when the keeper ends
  bool reaped_ = false;
  bool holds_ = false;
};

class DescriptorCopies {
 public:
  DescriptorCopies();
  ~DescriptorCopies();
  DescriptorCopies(const DescriptorCopies&) = delete;
  DescriptorCopies& operator=(const DescriptorCopies&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends the child (its copies with it) and reaps it.
  void let_go();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

}  // namespace velkor::test
