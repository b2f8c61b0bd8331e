#include "daemon/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::string_view kFailureLinePrefix = "failed ";
constexpr std::size_t kMaxFailureCauseBytes = 4096;

void send_line_and_close(int fd, std::string_view line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL: a launcher that has gone away must not kill us.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
  send_line_and_close(fd, "ready\n");
}

void signal_failure(int fd, std::string_view message) {
  if (fd < 0) return;
  std::string line(kFailureLinePrefix);
  // One line, of a bounded length.
  for (char c : message.substr(0, kMaxFailureCauseBytes))
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  send_line_and_close(fd, line);
}

StartOutcome wait_until_ready(pid_t child, int ready_fd, std::chrono::milliseconds limit,
                              std::string* cause) {
  const auto deadline = Clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  bool closed = false;
  std::string line;
  while (!closed) {
    pollfd p{ready_fd, POLLIN, 0};
    int r = ::poll(&p, 1, left());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the limit passed (or poll failed)
    char buffer[512];
    ssize_t n = ::recv(ready_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;  // end of stream or an error: its end is closed
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
    line.resize(std::min(line.size(), kFailureLinePrefix.size() + kMaxFailureCauseBytes + 1));
    const std::size_t head = std::min(line.size(), kFailureLinePrefix.size());
    if (line.compare(0, head, kFailureLinePrefix, 0, head) != 0) {
      // Listening; it may still have died since, and then it has not started.
      return reaped(child) ? StartOutcome::exited : StartOutcome::ready;
    }
    // A failure: the rest of its line, then the end of the stream.
  }
  if (cause && line.rfind(kFailureLinePrefix, 0) == 0) {
    std::string_view text(line);
    text.remove_prefix(kFailureLinePrefix.size());
    if (auto lf = text.find('\n'); lf != std::string_view::npos) text = text.substr(0, lf);
    *cause = std::string(text);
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
