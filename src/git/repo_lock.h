// The repository lock file (<repo>/.velkordrom/git-worktree.lock) that keeps
// task worktree creations of one repository apart, across processes too.
// Holding it means having created the file exclusively; dropping the
// RepoMutationLock deletes it again. A lock file whose modification time is
// at least the stale age old belongs to a holder that crashed or hung: it is
// broken by renaming it to a name of its own and deleting it only once the
// renamed file is shown to be that same old file, so a fresh lock that
// another waiter made in the meantime is never deleted. The wait for a held
// lock is bounded.
//
// The acquisition is a coroutine that waits on timers, never blocking a
// thread; a RepoMutationLock may be dropped on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::git {

struct RepoLockOptions {
  std::chrono::seconds stale_age{600};
  std::chrono::milliseconds poll_interval{50};
  // How long a creation waits for a lock that is held; then it fails with a
  // message naming the lock file.
  std::chrono::milliseconds max_wait{std::chrono::minutes(10)};
};

class RepoMutationLock {
 public:
  RepoMutationLock(RepoMutationLock&& other) noexcept;
  RepoMutationLock& operator=(RepoMutationLock&& other) noexcept;
  RepoMutationLock(const RepoMutationLock&) = delete;
  RepoMutationLock& operator=(const RepoMutationLock&) = delete;
  // Deletes the lock file (only while it is still the file this lock
  // created) and closes it.
  ~RepoMutationLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
      std::filesystem::path repo_root, RepoLockOptions options);
  RepoMutationLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// The lock file of a repository: <repo>/.velkordrom/git-worktree.lock.
std::filesystem::path repo_lock_path(const std::filesystem::path& repo_root);

// Takes the lock of `repo_root`, waiting (polling) while another creation
// holds it and breaking a stale one. Errors: "Failed to create <dir>: …",
// "Failed to create repo mutation lock <file>: …", or the end of the bounded
// wait.
boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
    std::filesystem::path repo_root, RepoLockOptions options = {});

// Whether the file's modification time is at least `age` in the past. False
// when its metadata cannot be read or the time lies in the future.
bool lock_is_stale(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace velkor::git
