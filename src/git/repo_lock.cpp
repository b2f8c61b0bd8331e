#include "git/repo_lock.h"

#include <unistd.h>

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

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

}  // namespace

fs::path repo_lock_path(const fs::path& repo_root) {
  return repo_root / ".velkordrom" / "git-worktree.lock";
}

boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
    fs::path repo_root, RepoLockOptions options, CancelToken cancel) {
  const fs::path dir = repo_root / ".velkordrom";
  const fs::path lock = repo_lock_path(repo_root);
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

  const auto started = std::chrono::steady_clock::now();
  bool announced = false;
  for (;;) {
    if (cancel.cancelled()) {
      co_return Err("Stopped while waiting for the repository lock " + path_text(lock));
    }
    Result<LockAttempt> attempt = try_lock_file(lock, 0666);
    if (!attempt) {
      co_return Err("Failed to create repo mutation lock " + path_text(lock) + ": " +
                    attempt.error());
    }
    if (auto* taken = std::get_if<FileLock>(&*attempt)) {
      co_return RepoMutationLock(std::move(*taken));
    }
    const LockHeld& held = std::get<LockHeld>(*attempt);
    if (!announced && held.holder && *held.holder != ::getpid()) {
      announced = true;
      log::info("[Worktree] Waiting for the repository lock {}, held by process {}",
                path_text(lock), *held.holder);
      if (options.on_wait) options.on_wait(lock, *held.holder);
    }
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
