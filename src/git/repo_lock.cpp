/*
 * Takes a repository's lock file by trying it without blocking and sleeping on a timer between
 * tries, so no thread waits while another holder has it. Both public entry points run one loop,
 * `take_repo_mutation_lock`, which ends in a lock, an error, a cancellation or a timeout. Shared
 * callers first look in a process-wide map for a live hold to join; whoever gets the file itself
 * then enters its hold there. The map keeps weak references, so the returned locks alone decide
 * how long the file stays held.
 */
#include "git/repo_lock.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/blocking.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/project_file.h"
#include "util/timeout.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

// Whole seconds print as seconds, the rest as milliseconds: 600000 gives "600 s", 1500 gives "1500
// ms".
std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

// This process's shared holds, by lock file. An entry goes (under the
// mutex) as its last holder lets go, so a taker finds either a live hold or
// the file free of this process.
struct SharedRepoHolds {
  std::mutex mutex;
  std::map<fs::path, std::weak_ptr<FileLock>> holds;
};

SharedRepoHolds& shared_repo_holds() {
  static SharedRepoHolds* holds = new SharedRepoHolds();  // outlives every holder
  return *holds;
}

// The shared hold of `key`, when this process has one.
std::shared_ptr<FileLock> join_shared_hold(const fs::path& key) {
  SharedRepoHolds& all = shared_repo_holds();
  std::lock_guard lock(all.mutex);
  auto found = all.holds.find(key);
  if (found == all.holds.end()) return nullptr;
  // Gives null when the last holder has let go but its deleter has not yet erased the entry; the
  // caller then tries the file like any newcomer.
  return found->second.lock();
}

// Makes `taken` the shared hold of `key`: its file goes when the last
// holder lets go.
std::shared_ptr<FileLock> begin_shared_hold(const fs::path& key, FileLock taken) {
  // Runs as the last reference goes. Erasing the entry and deleting the FileLock happen under one
  // mutex hold, so no joiner can look between the two steps. Only an expired entry is erased,
  // which leaves a live hold under the same key alone.
  auto release = [key](FileLock* lock) {
    SharedRepoHolds& all = shared_repo_holds();
    std::lock_guard guard(all.mutex);
    auto found = all.holds.find(key);
    if (found != all.holds.end() && found->second.expired()) all.holds.erase(found);
    delete lock;
  };
  // Built before the mutex is taken, and declared before the guard: should construction or the map
  // insert throw, the deleter runs and locks this non-recursive mutex itself.
  std::shared_ptr<FileLock> hold(new FileLock(std::move(taken)), std::move(release));
  SharedRepoHolds& all = shared_repo_holds();
  std::lock_guard lock(all.mutex);
  all.holds[key] = hold;
  return hold;
}

// Resolves links and dots so that different spellings of one repository path meet at one map key.
// The lock file need not exist yet; if resolving fails, the path is only tidied as text.
fs::path shared_hold_key(const fs::path& lock) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(lock, ec);
  return ec ? lock.lexically_normal() : key;
}

}  // namespace

fs::path repo_lock_path(const fs::path& repo_root) {
  return repo_root / ".velkordrom" / "git-worktree.lock";
}

boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
    fs::path repo_root, RepoLockOptions options, CancelToken cancel) {
  // False bypasses the map both ways: this caller neither joins a shared hold nor offers its own
  // to later sharers.
  auto taking =
      take_repo_mutation_lock(std::move(repo_root), std::move(options), std::move(cancel), false);
  co_return co_await std::move(taking);
}

boost::asio::awaitable<Result<RepoMutationLock>> share_repo_mutation_lock(fs::path repo_root,
                                                                          RepoLockOptions options,
                                                                          CancelToken cancel) {
  auto taking =
      take_repo_mutation_lock(std::move(repo_root), std::move(options), std::move(cancel), true);
  co_return co_await std::move(taking);
}

boost::asio::awaitable<Result<RepoMutationLock>> take_repo_mutation_lock(fs::path repo_root,
                                                                         RepoLockOptions options,
                                                                         CancelToken cancel,
                                                                         bool shared) {
  const fs::path dir = repo_root / ".velkordrom";
  const fs::path lock = repo_lock_path(repo_root);
  // System calls read a path up to its first NUL, so such a name would reach a different, shorter
  // path.
  if (lock.native().find('\0') != std::string::npos) {
    co_return Err("Failed to create repo mutation lock: path contains a NUL byte");
  }
  // Made beneath the repository through no link: a repository that holds
  // a link at ".velkordrom" never has the lock made elsewhere.
  auto make_dir = [repo_root]() -> VoidResult {
    auto made = make_project_dirs(ProjectFile{repo_root, ".velkordrom"});
    if (!made) return Err(std::move(made.error().reason));
    return {};
  };
  auto made = co_await run_blocking(std::move(make_dir));
  if (!made) co_return Err("Failed to create " + path_text(dir) + ": " + made.error());

  // Computed after the directory is made, so that its real location can be resolved.
  const fs::path key = shared ? shared_hold_key(lock) : fs::path();
  const auto started = std::chrono::steady_clock::now();
  bool announced = false;
  for (;;) {
    // Tested before each try, so a token already triggered fails even when the file is free.
    if (cancel.cancelled()) {
      co_return Err("Stopped while waiting for the repository lock " + path_text(lock));
    }
    if (shared) {
      if (std::shared_ptr<FileLock> hold = join_shared_hold(key)) {
        co_return RepoMutationLock(std::move(hold));
      }
    }
    Result<LockAttempt> attempt = try_lock_file(lock, 0666);
    if (!attempt) {
      co_return Err("Failed to create repo mutation lock " + path_text(lock) + ": " +
                    attempt.error());
    }
    if (auto* taken = std::get_if<FileLock>(&*attempt)) {
      if (shared) co_return RepoMutationLock(begin_shared_hold(key, std::move(*taken)));
      co_return RepoMutationLock(std::make_shared<FileLock>(std::move(*taken)));
    }
    const LockHeld& held = std::get<LockHeld>(*attempt);
    // A holder in this process is not announced: it may be a sharer that has the file but has not
    // entered its hold in the map yet, which a later round can join. An unknown holder leaves
    // `announced` unset, so a later round may still report it.
    if (!announced && held.holder && *held.holder != ::getpid()) {
      announced = true;
      log::info("[Worktree] Waiting for the repository lock {}, held by process {}",
                path_text(lock), *held.holder);
      if (options.on_wait) options.on_wait(lock, *held.holder);
    }
    // Checked after the try, so a `max_wait` of zero still gets one attempt. With 120 ms and a 50
    // ms poll, tries fall at about 0, 50, 100 and 150 ms, and the last one times out.
    if (std::chrono::steady_clock::now() - started >= options.max_wait) {
      co_return Err(fmt::format(
          "Timed out after {} waiting for the repository lock {}: another worktree creation "
          "holds it{}",
          describe_wait(options.max_wait), path_text(lock),
          held.holder ? fmt::format(" (process {})", *held.holder) : std::string()));
    }
    co_await sleep_for(options.poll_interval);
  }
}

}  // namespace velkor::git
