#include "daemon/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace velkor::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Reaps `child` when it has ended.
bool reaped(pid_t child) {
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(child, &wstatus, WNOHANG);
    if (r == child) return true;
    if (r < 0 && errno == EINTR) continue;
    // ECHILD: it is not (or no longer) ours to wait for.
    return r < 0;
  }
}

}  // namespace

int take_ready_fd() {
  const char* value = std::getenv(kReadyFdVariable);
  if (!value) return -1;
  std::string_view text(value);
  int fd = -1;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kReadyFdVariable);
  if (err != std::errc() || end != text.data() + text.size() || fd < kReadyFd) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void signal_ready(int fd) {
  if (fd < 0) return;
  static constexpr std::string_view kLine = "ready\n";
  std::size_t sent = 0;
  while (sent < kLine.size()) {
    // MSG_NOSIGNAL: a launcher that has gone away must not kill us.
    ssize_t n = ::send(fd, kLine.data() + sent, kLine.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

StartOutcome wait_until_ready(pid_t child, int ready_fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  bool closed = false;
  while (!closed) {
    pollfd p{ready_fd, POLLIN, 0};
    int r = ::poll(&p, 1, left());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the limit passed (or poll failed)
    char byte;
    ssize_t n = ::recv(ready_fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      // Listening; it may still have died since, and then it has not started.
      return reaped(child) ? StartOutcome::exited : StartOutcome::ready;
    }
    closed = true;  // end of stream or an error: its end is closed
  }
  // Silent: once it has closed its end it is on its way out; wait for that
  // within the limit.
  for (;;) {
    if (reaped(child)) return StartOutcome::exited;
    if (!closed || left() == 0) return StartOutcome::timed_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velkor::daemon
