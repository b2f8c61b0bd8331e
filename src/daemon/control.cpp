#include "daemon/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "daemon/pid_lock.h"
#include "daemon/readiness.h"
#include "daemon/spawn.h"
#include "daemon/state_files.h"
#include "util/log_file.h"
#include "util/utf8.h"

namespace velkor::daemon {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::size_t kLogTailLines = 20;
// How long a new daemon may take to bind its listener; start-up of the
// binary alone takes about half a second on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr int kStopProbes = 30;
constexpr auto kStopProbeInterval = milliseconds(100);
constexpr auto kAfterKillDelay = milliseconds(200);

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string log_tail(std::string_view text, std::size_t max_lines) {
  std::deque<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > max_lines) lines.pop_front();
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

VoidResult status() {
  DaemonState state = probe_daemon(pid_file_path());
  if (const auto* running = std::get_if<Running>(&state)) {
    say(fmt::format("running pid={}", running->pid));
  } else if (const auto* stale = std::get_if<NotRunning>(&state); stale && stale->stale_pid) {
    say(fmt::format("stopped stale_pid={}", *stale->stale_pid));
  } else {
    say("stopped");
  }
  return {};
}

VoidResult logs() {
  fs::path path = log_file_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      say(fmt::format("no log file at {}", path.string()));
      return {};
    }
    return Err(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int saved = errno;
      ::close(fd);
      return Err(fmt::format("cannot read {}: {}", path.string(), std::strerror(saved)));
    }
  }
  ::close(fd);
  // An older log, or a line another program wrote, may hold bytes that are
  // not UTF-8: they show as replacement characters, the rest as it is.
  if (!is_valid_utf8(text)) text = lossy_utf8(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

VoidResult start() {
  DaemonState before = probe_daemon(pid_file_path());
  if (const auto* running = std::get_if<Running>(&before)) {
    say(fmt::format("daemon already running (PID {})", running->pid));
    return {};
  }
  if (auto made = ensure_state_dir(); !made) return made;

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot find the running executable: " + ec.message());

  fs::path log_path = log_file_path();
  if (auto turned = log::rotate_log_file(log_path, kLogFileCap); !turned) return turned;
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    return Err(fmt::format("cannot open {}: {}", log_path.string(), std::strerror(errno)));
  }
  if (::fchmod(log_fd, 0600) != 0) {
    int saved = errno;
    ::close(log_fd);
    return Err(fmt::format("cannot make {} private: {}", log_path.string(), std::strerror(saved)));
  }
  int ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    int saved = errno;
    ::close(log_fd);
    return Err(fmt::format("cannot start the daemon: {}", std::strerror(saved)));
  }
  auto child = spawn_daemon_process(exe.string(), log_fd, ready[1]);
  ::close(log_fd);
  ::close(ready[1]);  // the daemon holds the only write end now
  if (!child) {
    ::close(ready[0]);
    return Err(child.error());
  }

  std::string cause;
  StartOutcome outcome = wait_until_ready(*child, ready[0], kStartLimit, &cause);
  ::close(ready[0]);
  if (outcome == StartOutcome::timed_out) {
    // Our own unreaped child, in a session of its own: the id cannot have
    // been reused. Its group holds the daemon below its watcher.
    ::kill(-*child, SIGKILL);
    ::kill(*child, SIGKILL);
    while (::waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err(fmt::format(
        "daemon failed to start (PID {} was not listening after {} s and was stopped).\n"
        "log tail:\n{}",
        *child, std::chrono::seconds(kStartLimit).count(),
        log_tail(read_whole(log_path), kLogTailLines)));
  }
  if (outcome == StartOutcome::exited) {
    // Another start's daemon took the lock first: that one runs.
    DaemonState now = probe_daemon(pid_file_path());
    if (const auto* running = std::get_if<Running>(&now)) {
      say(fmt::format("daemon already running (PID {})", running->pid));
      return {};
    }
    // The cause it sent is named even where the log could not hold it (a
    // full disk).
    return Err(fmt::format("daemon failed to start (PID {} exited{}).\nlog tail:\n{}", *child,
                           cause.empty() ? "" : ": " + cause,
                           log_tail(read_whole(log_path), kLogTailLines)));
  }
  // Our child is the daemon's watcher; the daemon, below it, wrote its own
  // pid in the file it holds locked before it said it listens.
  pid_t daemon = *child;
  const DaemonState now = probe_daemon(pid_file_path());
  if (const auto* running = std::get_if<Running>(&now)) daemon = running->pid;
  say(fmt::format("daemon started (PID {})", daemon));
  return {};
}

VoidResult stop() {
  const fs::path path = pid_file_path();
  DaemonState state = probe_daemon(path);
  const auto* stale = std::get_if<NotRunning>(&state);
  if (std::holds_alternative<NoPidFile>(state) || (stale && !stale->stale_pid)) {
    say("daemon not running (no PID file)");
    return {};
  }
  if (stale) {
    remove_pid_file();
    say(fmt::format("daemon was not running (stale PID {} removed)", *stale->stale_pid));
    return {};
  }
  // Only the lock's holder is signalled, and only while it still holds it.
  const pid_t pid = std::get<Running>(state).pid;
  if (pid <= 0)
    return Err(fmt::format("{} is locked by a process that wrote no id", path.string()));
  auto still_held = [&] {
    DaemonState now = probe_daemon(path);
    const auto* running = std::get_if<Running>(&now);
    return running && running->pid == pid;
  };
  ::kill(pid, SIGTERM);
  for (int probe = 0; probe < kStopProbes; ++probe) {
    if (!still_held()) {
      say(fmt::format("daemon stopped (PID {})", pid));
      return {};
    }
    std::this_thread::sleep_for(kStopProbeInterval);
  }
  if (!still_held()) {
    say(fmt::format("daemon stopped (PID {})", pid));
    return {};
  }
  ::kill(pid, SIGKILL);
  // The lock goes with the process.
  for (int probe = 0; probe < kStopProbes && still_held(); ++probe)
    std::this_thread::sleep_for(kAfterKillDelay / 10);
  remove_pid_file();
  say(fmt::format("daemon killed (PID {})", pid));
  return {};
}

}  // namespace velkor::daemon
