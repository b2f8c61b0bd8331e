// The repository lock file (<repo>/.velkordrom/git-worktree.lock) that keeps
// task worktree creations of one repository apart, across processes too.
// Holding it is holding an flock on that file (util/file_lock.h): the
// kernel lets it go when its holder ends, however it ends, so a lock whose
// holder was killed (in the middle of a post-checkout hook, say) is free at
// once, whatever the file left behind says. Dropping the RepoMutationLock
// removes the file and lets go.
//
// The creations of this process share one hold of the file
// (`share_repo_mutation_lock`): git adds distinct worktrees side by side,
// and the file keeps only other processes' creations apart. The hold goes,
// and the file with it, when the last of them lets go.
//
// A creation waits for a lock that another creation holds, polling, for a
// bounded time; a stop of the work it serves (the cancel token) ends the
// wait at once. When the holder is another live process, the wait is
// announced once through `on_wait`, with the holder's process id.
//
// The acquisition is a coroutine that waits on timers, never blocking a
// thread; a RepoMutationLock may be dropped on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"
#include "util/file_lock.h"
#include "util/result.h"

namespace velkor::git {

struct RepoLockOptions {
  std::chrono::milliseconds poll_interval{50};
  // How long a creation waits for a lock that is held; then it fails with a
  // message naming the lock file.
  std::chrono::milliseconds max_wait{std::chrono::minutes(10)};
  // Told once that the creation waits for the lock, which the live process
  // `holder` (not this one) holds.
  std::function<void(const std::filesystem::path& lock, pid_t holder)> on_wait;
};

class RepoMutationLock {
 public:
  RepoMutationLock(RepoMutationLock&& other) noexcept = default;
  RepoMutationLock& operator=(RepoMutationLock&& other) noexcept = default;
  RepoMutationLock(const RepoMutationLock&) = delete;
  RepoMutationLock& operator=(const RepoMutationLock&) = delete;
  ~RepoMutationLock() = default;

  const std::filesystem::path& path() const { return lock_->path(); }

 private:
  friend boost::asio::awaitable<Result<RepoMutationLock>> take_repo_mutation_lock(
      std::filesystem::path repo_root, RepoLockOptions options, CancelToken cancel, bool shared);
  explicit RepoMutationLock(std::shared_ptr<FileLock> lock) : lock_(std::move(lock)) {}

  // Shared by this process's holders of a shared hold; never empty.
  std::shared_ptr<FileLock> lock_;
};

// The lock file of a repository: <repo>/.velkordrom/git-worktree.lock.
std::filesystem::path repo_lock_path(const std::filesystem::path& repo_root);

// Takes the lock of `repo_root`, waiting (polling) while another creation
// holds it. Errors: "Failed to create <dir>: …", "Failed to create repo
// mutation lock <file>: …", the end of the bounded wait, or "Stopped while
// waiting for the repository lock <file>" once `cancel` is triggered.
boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
    std::filesystem::path repo_root, RepoLockOptions options = {}, CancelToken cancel = {});

// The lock of `repo_root` as the creations of this process take it: a hold
// another creation of this process has already is shared with it at once;
// otherwise it is taken as `acquire_repo_mutation_lock_with_options` takes
// it, and this process's later creations share it until the last lets go.
// Same errors.
boost::asio::awaitable<Result<RepoMutationLock>> share_repo_mutation_lock(
    std::filesystem::path repo_root, RepoLockOptions options = {}, CancelToken cancel = {});

// Both, as one: shared when `shared`.
boost::asio::awaitable<Result<RepoMutationLock>> take_repo_mutation_lock(
    std::filesystem::path repo_root, RepoLockOptions options, CancelToken cancel, bool shared);

}  // namespace velkor::git
