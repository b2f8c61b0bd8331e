#include "support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velkor::test {

OtherLockHolder::OtherLockHolder(const std::filesystem::path& lock_file,
                                 std::chrono::seconds hold_at_most) {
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
  ::close(ready[0]);
}

OtherLockHolder::~OtherLockHolder() { let_go(); }

void OtherLockHolder::let_go() {
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  holds_ = false;
}

}  // namespace velkor::test
