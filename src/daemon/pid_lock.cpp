#include "daemon/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/state_files.h"
#include "util/file_lock.h"
#include "util/unique_fd.h"

namespace velkor::daemon {

namespace {

namespace fs = std::filesystem;

// A new holder writes its id right after it took the lock; a probe that finds
// the lock held but no id yet looks again this often, this many times.
constexpr auto kIdRetry = std::chrono::milliseconds(5);
constexpr int kIdRetries = 200;
// Probes hold the lock shared for a moment; `daemon run` waits them out this
// often, this many times, before it gives up.
constexpr auto kProbeRetry = std::chrono::milliseconds(5);
constexpr int kProbeRetries = 400;

std::optional<pid_t> pid_in(int fd) {
  char text[64];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  return parse_pid(std::string_view(text, static_cast<std::size_t>(n)));
}

// The id written by the daemon that holds `fd`'s lock.
std::optional<pid_t> holder_pid(int fd) {
  for (int i = 0; i < kIdRetries; ++i) {
    if (auto pid = pid_in(fd)) return pid;
    std::this_thread::sleep_for(kIdRetry);
  }
  return std::nullopt;
}

// Whether `fd` is still the file at `path` (not removed or replaced while we
// waited for its lock).
bool still_at_path(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

DaemonState probe_daemon(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return NoPidFile{};
  DaemonState state;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    state = NotRunning{pid_in(fd)};
    ::flock(fd, LOCK_UN);
  } else if (auto pid = holder_pid(fd)) {
    state = Running{*pid};
  } else {
    // Held, yet no id written: a holder that is not one of ours.
    state = Running{0};
  }
  ::close(fd);
  return state;
}

PidLock::PidLock(PidLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    PidLock gone(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PidLock::~PidLock() {
  if (fd_ < 0) return;
  // Removed while still locked: a new daemon that opened the old file sees
  // that it is gone once it gets the lock, and opens the path afresh.
  ::unlink(path_.c_str());
  UniqueFd held(std::exchange(fd_, -1));
  unlock_and_close(held);
}

Result<PidLock> PidLock::acquire(const fs::path& path) {
  for (int attempt = 0; attempt < kProbeRetries; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return Err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!still_at_path(fd, path)) {
        UniqueFd stale(fd);
        unlock_and_close(stale);
        continue;
      }
      PidLock lock;
      lock.fd_ = fd;
      lock.path_ = path;
      const std::string id = std::to_string(::getpid());
      if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
        return Err(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
      }
      return lock;
    }
    // A shared lock is only ever a probe's, held for a moment; an exclusive
    // one is a daemon's.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      auto pid = holder_pid(fd);
      ::close(fd);
      return Err(pid ? fmt::format("daemon already running (PID {})", *pid)
                     : std::string("daemon already running"));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::this_thread::sleep_for(kProbeRetry);
  }
  return Err(fmt::format("cannot lock {}: it stays locked by other processes", path.string()));
}

}  // namespace velkor::daemon
