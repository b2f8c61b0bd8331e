// The work door's removal of a task worktree (`door_remove_worktree`,
// work_door.h): the folder the system made under <repo>/worktrees/. A
// worktree of its own that holds nothing uncommitted goes through git's own
// `worktree remove`, whose look for changes is the save check itself.
// Otherwise its submodules' work, its uncommitted changes and its HEAD are
// saved first, the repositories of their own in it are kept in the
// repository (nested_repos.h), its large untracked files are set aside,
// and it is removed with `git worktree remove --force` (or deleted when git
// cannot). A folder there whose content git cannot save (it lost its
// `.git` link, or holds a repository of its own) is never deleted: it is
// moved aside into <repo>/.velkordrom/recovery/<timestamp>/ and the answer
// names where (`DoorReport::moved_aside`). A worktree the user locked (`git
// worktree lock`) is theirs to keep: it is left as it is, nothing saved or
// dropped, and the answer names the lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "git/git_cmd.h"
#include "git/git_executor.h"
#include "git/nested_repos.h"
#include "git/recovery_files.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/utf8.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The reason a worktree was locked with (`git worktree lock`), read from its
// git folder's "locked" file; none when it is not locked. Runs on the
// blocking pool.
std::optional<std::string> worktree_lock_reason(const fs::path& git_dir) {
  const fs::path file = git_dir / "locked";
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Anything there but a file git can read still counts as a lock.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::string();
  }
  std::string reason;
  char buffer[512];
  for (ssize_t n; reason.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    reason.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return reason;
}

// The removal of the worktree of its own `target` (at `path`) when it holds
// nothing uncommitted: its HEAD is saved first when no branch keeps it,
// then git's own `worktree remove`, without --force, looks for changes and
// untracked files (whatever the user's status settings: the runner's
// override reaches the status git runs) and removes the worktree only when
// there are none, which is the save check itself. True when it is gone;
// false when git refused (it dropped nothing: the caller saves the changes
// and forces the removal).
asio::awaitable<DoorResult<bool>> remove_if_clean(fs::path repo, fs::path target, fs::path path,
                                                  OwnWorktree known, DropStep step,
                                                  DoorReport& report) {
  if (!known.branch) {
    auto saving = save_tip(target, "HEAD", task_branch_of_worktree(path), known.head, std::nullopt,
                           step, report);
    if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
  }
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  std::vector<std::string> args{"-C", repo.string(), "worktree", "remove", path_argument(target)};
  const GitBound bound = step_bound(step);
  auto removing = run_git(std::move(args), bound);
  auto removed = co_await std::move(removing);
  if (removed && removed->ended_early()) {
    // Its look for changes hung (in a filter of the user's, say): a save
    // would look the same way, so the step ends here, nothing dropped.
    co_return tl::unexpected(DoorError{DoorError::Kind::step_failed,
                                       ended_git_text("git worktree remove", *removed, bound),
                                       true});
  }
  if (!removed || !removed->status.success()) co_return false;
  git_log().info("Removed worktree {} for {}", path_text(path), step.reason);
  co_return true;
}

// What stands at a worktree's place, as the removal finds it.
struct RemovalTarget {
  fs::path target;
  bool link = false;
  bool own = false;
  std::optional<OwnWorktree> known;
};

asio::awaitable<RemovalTarget> inspect_removal_target(fs::path target, CancelToken cancel) {
  RemovalTarget found{target, false, false, std::nullopt};
  auto linking = [target] { return kept_work_is_link(target); };
  found.link = co_await run_blocking(std::move(linking));
  if (!found.link) {
    auto inspecting = own_worktree_with_head(target, cancel);
    Result<std::optional<OwnWorktree>> inspected = co_await std::move(inspecting);
    found.own = static_cast<bool>(inspected);
    if (inspected) found.known = std::move(*inspected);
  }
  co_return found;
}

// Saves an own worktree's work, runs the owner's check right before the
// drop, then sets its large files aside.
asio::awaitable<DoorResult<void>> save_before_removal(const RemovalTarget& at, fs::path path,
                                                      const DropStep& step, DoorReport& report) {
  std::vector<std::string> large;
  if (at.own) {
    std::vector<std::string> large_in_submodules;
    std::vector<std::string> repos;
    auto keeping = keep_submodule_work(at.target, step, report.kept, large_in_submodules, repos);
    if (auto kept = co_await std::move(keeping); !kept) co_return tl::unexpected(kept.error());
    std::vector<std::string> own_repos;
    // The save's look at the changes names the ignored folders too.
    std::optional<std::vector<std::string>> ignored_folders;
    auto saving = save_worktree(at.target, task_branch_of_worktree(path), true, step, report, large,
                                at.known, &own_repos, &ignored_folders);
    if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
    large.insert(large.end(), large_in_submodules.begin(), large_in_submodules.end());
    // The repositories of their own in it go with it: their work is kept
    // in the repository first.
    repos.insert(repos.end(), own_repos.begin(), own_repos.end());
    Result<std::vector<std::string>> ignored = std::vector<std::string>();
    if (ignored_folders) {
      auto walking = [target = at.target, folders = std::move(*ignored_folders)] {
        return repositories_in_folders(target, folders);
      };
      ignored = co_await run_blocking(std::move(walking));
    } else {
      // Saved by the caller a moment ago: no look of the save's own.
      auto looking = repositories_in_ignored_folders(at.target, step.cancel);
      ignored = co_await std::move(looking);
    }
    if (!ignored) {
      co_return door_fail(DoorError::Kind::save_failed,
                          "Could not keep the repositories in " + path_text(at.target) + ": " +
                              ignored.error() + "; nothing was dropped");
    }
    repos.insert(repos.end(), ignored->begin(), ignored->end());
    auto keeping_repos =
        keep_nested_repositories(at.target, std::move(repos), task_branch_of_worktree(path),
                                 step.reason, step.cancel, step.kept, report.kept, large);
    if (VoidResult kept = co_await std::move(keeping_repos); !kept) {
      co_return door_fail(DoorError::Kind::save_failed, kept.error() + "; nothing was dropped");
    }
  }
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  if (at.own) {
    auto setting_aside = set_large_files_aside(at.target, std::move(large), step, report);
    if (auto set = co_await std::move(setting_aside); !set) co_return tl::unexpected(set.error());
  }
  co_return DoorResult<void>{};
}

// Whether git dropped its record of the worktree itself: no prune then.
asio::awaitable<DoorResult<bool>> drop_own_worktree(fs::path repo, fs::path target, fs::path path,
                                                    const DropStep& step) {
  bool record_gone = false;
  auto removing = run_step(repo, {"worktree", "remove", "--force", path_argument(target)});
  if (auto removed = co_await std::move(removing); removed) {
    record_gone = true;
  } else {
    // Its work is saved: the folder goes by hand.
    git_log().warn("git worktree remove failed for {}: {}; deleting the folder", path_text(target),
                   removed.error().message);
    auto deleting = delete_tree(target);
    if (auto deleted = co_await std::move(deleting); !deleted) {
      co_return tl::unexpected(deleted.error());
    }
  }
  git_log().info("Removed worktree {} for {}", path_text(path), step.reason);
  co_return record_gone;
}

// No worktree of its own (its .git link is gone, or it holds a repository
// of its own): git cannot save what it holds, so the folder is moved aside,
// never deleted.
asio::awaitable<DoorResult<void>> move_unsavable_aside(fs::path repo, fs::path target,
                                                       fs::path path, const DropStep& step,
                                                       DoorReport& report) {
  fs::path relative = target.lexically_relative(resolved_as_far_as_exists(repo));
  if (relative.empty() || relative.native().starts_with("..")) relative = target.filename();
  const fs::path aside = recovery_root(repo) / recovery_timestamp() / relative;
  auto moving = [source = target, aside] { return move_to_recovery(source, aside); };
  Result<Moved> moved = co_await run_blocking(std::move(moving));
  if (!moved) {
    co_return door_fail(DoorError::Kind::save_failed,
                        "Could not move " + path_text(path) +
                            " aside (it is no worktree git can save): " + moved.error() +
                            "; it is left in place");
  }
  report.moved_aside = moved->target;
  git_log().warn("{} is no worktree git can save; moved it aside to {} before {}", path_text(path),
                 path_text(moved->target), step.reason);
  co_return DoorResult<void>{};
}

}  // namespace

asio::awaitable<DoorResult<DoorReport>> door_remove_worktree(fs::path repo, fs::path path,
                                                             DropStep step) {
  if (auto r = refuse_nul(path.native(), "Worktree path"); !r) {
    co_return door_fail(DoorError::Kind::invalid, r.error());
  }
  DoorReport report;
  auto looking = [path] { return entry_exists(path); };
  if (!co_await run_blocking(std::move(looking))) {
    auto checking = run_check(step);
    if (auto checked = co_await std::move(checking); !checked) {
      co_return tl::unexpected(checked.error());
    }
    co_await prune_worktrees(repo);
    co_return report;
  }
  auto confining = [repo, path] { return confine_to_worktrees(repo, path); };
  Result<fs::path> target = co_await run_blocking(std::move(confining));
  if (!target) co_return door_fail(DoorError::Kind::invalid, target.error() + "; left in place");

  auto inspecting = inspect_removal_target(*target, step.cancel);
  const RemovalTarget at = co_await std::move(inspecting);
  if (at.own && at.known && !at.known->git_dir.empty()) {
    auto reading = [git_dir = at.known->git_dir] { return worktree_lock_reason(git_dir); };
    if (std::optional<std::string> reason = co_await run_blocking(std::move(reading))) {
      git_log().warn("Not removing the locked worktree {} for {}", path_text(path), step.reason);
      co_return door_fail(DoorError::Kind::invalid,
                          path_text(path) + " is locked (git worktree lock" +
                              (reason->empty() ? std::string() : ": " + lossy_utf8(*reason)) +
                              "): left as it is; run `git worktree unlock` on it to have it "
                              "removed");
    }
  }
  if (at.own && at.known && !step.saved) {
    auto trying = remove_if_clean(repo, at.target, path, *at.known, step, report);
    DoorResult<bool> removed = co_await std::move(trying);
    if (!removed) co_return tl::unexpected(removed.error());
    if (*removed) co_return report;
  }
  auto saving = save_before_removal(at, path, step, report);
  if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());

  bool record_gone = false;
  if (at.own) {
    auto dropping = drop_own_worktree(repo, at.target, path, step);
    DoorResult<bool> dropped = co_await std::move(dropping);
    if (!dropped) co_return tl::unexpected(dropped.error());
    record_gone = *dropped;
  } else if (at.link) {
    // Only the link goes, never what it leads to.
    auto deleting = delete_tree(at.target);
    if (auto deleted = co_await std::move(deleting); !deleted) {
      co_return tl::unexpected(deleted.error());
    }
  } else {
    auto moving = move_unsavable_aside(repo, at.target, path, step, report);
    if (auto moved = co_await std::move(moving); !moved) co_return tl::unexpected(moved.error());
  }
  if (!record_gone) co_await prune_worktrees(repo);
  co_return report;
}

}  // namespace velkor::git
