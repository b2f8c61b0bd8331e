#include "support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velkor::test {

OtherLockHolder::OtherLockHolder(const std::filesystem::path& lock_file,
                                 std::chrono::seconds hold_at_most, bool taker_ends) {
  int ready[2];
  int go[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  const std::string path = lock_file.string();  // no allocation after the fork
  const int wait_ms = static_cast<int>(hold_at_most.count() * 1000);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only its own ends stay open: a test's other holders must see their
    // ends close when they let go.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != ready[1] && fd != go[0]) ::close(fd);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // one it may only read
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (taker_ends) {
      const pid_t keeper = ::fork();
      if (keeper != 0) ::_exit(keeper < 0 ? 1 : 0);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    pollfd until{go[0], POLLIN, 0};
    ::poll(&until, 1, wait_ms);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char byte = 0;
  holds_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
  if (taker_ends && pid_ > 0) {
    int status = 0;
    holds_ = holds_ && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    reaped_ = true;
    ended_ = ready[0];
    return;
  }
  ::close(ready[0]);
}

OtherLockHolder::~OtherLockHolder() { let_go(); }

void OtherLockHolder::let_go() {
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  if (ended_ >= 0) {
    // The keeper is not ours to reap: its end closes its end of the pipe.
    char byte = 0;
    while (::read(ended_, &byte, 1) > 0) {
    }
    ::close(ended_);
  }
  ended_ = -1;
  pid_ = -1;
  holds_ = false;
}

DescriptorCopies::DescriptorCopies() {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Every descriptor stays as it was but the test's end of `go`, whose
    // closing ends the child.
    ::close(go[1]);
    char byte = 0;
    while (::read(go[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(go[0]);
  go_ = go[1];
  if (pid_ < 0) let_go();
}

DescriptorCopies::~DescriptorCopies() { let_go(); }

void DescriptorCopies::let_go() {
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace velkor::test
