// An exclusive flock(2) on a lock file: the lock that the user's processes
// share for state none of them may change alone. The kernel lets it go when
// the holder's descriptor closes, however the holder ends (a crash, an OOM
// kill, `kill -9`); the descriptor is close-on-exec from its opening, so no
// program a child runs inherits it, and the holder unlocks it before closing
// it (unlock_and_close), so that a child caught between its fork and its exec
// does not keep the lock through its copy. The holder writes its process id into the file for the
// message of whoever finds the lock held; nothing trusts that id for the lock itself.
//
// Taking the lock never waits: a caller that must wait tries again. A
// holder removes its file as it lets go, while it still holds the lock; a
// taker that locked a file which was removed meanwhile (its path leads
// elsewhere now) lets go and tries again, so two takers never both hold the
// lock of one path.
//
// Plain functions and a move-only holder; any thread. The calls do small
// file work (open, flock, a short write) and never wait for another holder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <variant>

#include "util/result.h"
#include "util/unique_fd.h"

namespace velkor {

// The step under every lock of this kind: opens `path` without following a
// link (creating it with `mode` when `create`), refuses what is not a
// regular file, and takes its flock without waiting. `locked` holds the
// descriptor the name still leads to: a file its holder removed (or
// replaced) between the open and the lock is opened again. `busy` keeps the
// descriptor of the file another holder locks, for a look at what it says.
struct OpenedLock {
  enum class Outcome { locked, absent, busy };
  Outcome outcome = Outcome::absent;
  UniqueFd fd;
};
Result<OpenedLock> open_and_lock(const std::filesystem::path& path, bool create,
                                 mode_t mode = 0600);

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Removes the file (while it is still the one locked) and lets go.
  void release();

 private:
  friend class FileLockTaker;
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

// The lock is held by another open file: by another process, or by another
// taker in this one. `holder` is the process id the holder wrote, when it
// names a live process.
struct LockHeld {
  std::optional<pid_t> holder;
};

using LockAttempt = std::variant<FileLock, LockHeld>;

// Lets go of the flock held through `fd` (if any) and closes it. An flock
// belongs to the open file, which a child that is being started shares from
// its fork until its exec closes its copies; the lock is let go explicitly,
// never by closing alone, so that it goes now and not when that child
// reaches its exec.
void unlock_and_close(UniqueFd& fd);

// Takes the lock of `path` without waiting, creating the file (with `mode`)
// when it is missing; its folder must exist. A path that is a link or not a
// regular file is refused. Errors: the system's words for what failed.
Result<LockAttempt> try_lock_file(const std::filesystem::path& path, mode_t mode = 0600);

}  // namespace velkor
