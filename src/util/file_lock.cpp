/*
 * Takes and lets go of an flock whose file is removed with it. open_and_lock opens the file, locks
 * it and checks that the path still leads there; try_lock_file adds the process id on success, or
 * looks for the holder's id when the lock is taken. Letting go unlinks first, then unlocks, then
 * closes, and the check after locking relies on that order.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "util/os_error.h"

namespace velkor {

namespace {

// The live process the file names, if any.
std::optional<pid_t> named_holder(int fd) {
  char buffer[32];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  // Parsing stops at the first non-digit, so "4711\n" gives 4711.
  const auto [end, error] = std::from_chars(buffer, buffer + got, pid);
  if (error != std::errc() || end == buffer || pid <= 0) return std::nullopt;
  // Signal 0 only asks whether the process exists; EPERM means it does, but may not be signalled
  // by this one.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// FileLock's filling constructor is private, so the free function try_lock_file reaches it through
// this friend.
class FileLockTaker {
 public:
  static FileLock make(std::filesystem::path path, UniqueFd fd) {
    return FileLock(std::move(path), fd.release());
  }
};

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void unlock_and_close(UniqueFd& fd) {
  if (!fd.valid()) return;
  while (::flock(fd.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
  fd.close();
}

void FileLock::release() {
  if (fd_ < 0) return;
  struct stat mine {};
  struct stat current {};
  // Unlinks only while the path leads to the locked inode; otherwise this would remove a file that
  // another holder has since created and locked.
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &current) == 0 &&
      same_file(mine, current)) {
    ::unlink(path_.c_str());
  }
  UniqueFd held(std::exchange(fd_, -1));
  unlock_and_close(held);
}

Result<OpenedLock> open_and_lock(const std::filesystem::path& path, bool create, mode_t mode) {
  // Each round loses only to a holder that removed the file in between.
  for (int round = 0; round < 64; ++round) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd.valid()) {
      if (errno == ENOENT && !create) return OpenedLock{OpenedLock::Outcome::absent, {}};
      return Err(errno_text(errno));
    }
    struct stat mine {};
    if (::fstat(fd.get(), &mine) != 0 || !S_ISREG(mine.st_mode)) return Err("not a regular file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) return Err(errno_text(error));
      return OpenedLock{OpenedLock::Outcome::busy, std::move(fd)};
    }
    struct stat current {};
    // The former holder may have unlinked the file between the open and the flock. If inode 10 is
    // locked here while the path leads to inode 11, or nowhere, the lock guards nothing, so the
    // next round opens the path afresh.
    if (::lstat(path.c_str(), &current) != 0 || !same_file(mine, current)) continue;
    return OpenedLock{OpenedLock::Outcome::locked, std::move(fd)};
  }
  return Err("the lock file keeps being replaced");
}

Result<LockAttempt> try_lock_file(const std::filesystem::path& path, mode_t mode) {
  Result<OpenedLock> opened = open_and_lock(path, true, mode);
  if (!opened) return Err(std::move(opened.error()));
  const int fd = opened->fd.get();
  if (opened->outcome == OpenedLock::Outcome::busy) {
    // A holder that has just taken the lock writes its id a moment later;
    // until then the file may still name the holder before it.
    std::optional<pid_t> holder = named_holder(fd);
    // At most ten looks, 1 ms apart; `holder` stays empty when no live id turns up.
    for (int look = 0; !holder && look < 10; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      holder = named_holder(fd);
    }
    return LockAttempt{LockHeld{holder}};
  }
  const std::string line = std::to_string(::getpid()) + "\n";
  // Emptied first, so that nothing of a longer earlier id remains. A failure here does not cost
  // the lock, as the id only serves messages.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto written = ::pwrite(fd, line.data(), line.size(), 0);
  }
  return LockAttempt{FileLockTaker::make(path, std::move(opened->fd))};
}

}  // namespace velkor
