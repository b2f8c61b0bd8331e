// The work door's drops (work_door.h): the steps that reset, clean, move or
// delete a branch or ref, back out a merge, or add a worktree over an
// existing branch. Before a step, what it would drop is saved under a
// backup ref (work_backups.cpp): the tip of every ref it moves or deletes,
// unless another branch or backup ref already reaches it; a worktree's
// HEAD when nothing else reaches it; and the uncommitted changes
// (work_snapshot.cpp). Each saved ref is logged and told to the step's
// `KeptNotice`. When the save fails, nothing is dropped and the step
// answers `save_failed`. After the save and right before the step, the
// caller's `DropCheck` runs; its error refuses the step. The removal of a
// task worktree, which shares these steps, is in work_door_removal.cpp.
#include <string_view>
#include <system_error>
#include <utility>

#include "git/git_cmd.h"
#include "git/git_executor.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/text_lines.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

tl::unexpected<DoorError> door_fail(DoorError::Kind kind, std::string message) {
  return tl::unexpected<DoorError>(DoorError{kind, std::move(message)});
}

asio::awaitable<DoorResult<void>> run_check(DropStep step) {
  if (!step.check) co_return DoorResult<void>{};
  auto checking = step.check();
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return door_fail(DoorError::Kind::refused, checked.error());
  co_return DoorResult<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> ref_target(fs::path repo, std::string ref) {
  std::vector<std::string> args{"-C",       repo.string(), "rev-parse",
                                "--verify", "--quiet",     ref + "^{commit}"};
  auto running = run_git(std::move(args), local_git());
  auto run = co_await std::move(running);
  if (!run) co_return Err("git rev-parse could not be started: " + start_error_text(run.error()));
  if (run->status.success()) co_return std::optional<std::string>(trimmed_git_text(run->out));
  if (run->status.code == 1 && trimmed_git_text(run->err).empty()) {
    co_return std::optional<std::string>();
  }
  co_return Err("git rev-parse " + ref + " failed: " + trimmed_git_text(failure_words(*run)));
}

asio::awaitable<std::optional<std::string>> head_branch(fs::path dir) {
  auto asking = git_bytes(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"}, local_git());
  Result<std::string> name = co_await std::move(asking);
  if (!name) co_return std::nullopt;
  std::string branch = answer_lines(*name).front();
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
}

namespace {

// A branch name the door may hand to git.
asio::awaitable<DoorResult<void>> valid_branch(fs::path repo, std::string branch) {
  auto checking = check_branch_name(repo.string(), branch);
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return door_fail(DoorError::Kind::invalid, checked.error());
  co_return DoorResult<void>{};
}

// Whether a branch or backup ref other than `except` reaches `commit`.
asio::awaitable<Result<bool>> reached_elsewhere(fs::path repo, std::string commit,
                                                std::string except) {
  auto listing = git_bytes(repo,
                           {"for-each-ref", "--contains", commit, "--format=%(refname)",
                            "refs/heads/", "refs/velkor-backup/"},
                           local_git());
  Result<std::string> refs = co_await std::move(listing);
  if (!refs) co_return Err(refs.error());
  for (const auto& line : split_lines(*refs)) {
    if (!line.empty() && line != except) co_return true;
  }
  co_return false;
}

// A branch's tip, and whether a branch or backup ref other than the branch
// itself reaches it.
struct TipReach {
  std::string tip;
  bool reached = false;
};

// `TipReach` of the branch `ref` ("refs/heads/…") from one listing of the
// refs that contain its tip; none when git could not answer that way (the
// branch does not exist, say).
asio::awaitable<std::optional<TipReach>> branch_tip_and_reach(fs::path repo, std::string ref) {
  auto listing = git_bytes(repo,
                           {"for-each-ref", "--contains", ref, "--format=%(objectname) %(refname)",
                            "refs/heads/", "refs/velkor-backup/"},
                           local_git());
  Result<std::string> refs = co_await std::move(listing);
  if (!refs) co_return std::nullopt;
  std::optional<std::string> tip;
  bool reached = false;
  for (const auto& line : split_lines(*refs)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    if (line.substr(space + 1) == ref) {
      tip = std::string(line.substr(0, space));
    } else {
      reached = true;
    }
  }
  if (!tip) co_return std::nullopt;
  co_return TipReach{std::move(*tip), reached};
}

asio::awaitable<std::optional<TipReach>> no_tip_and_reach() { co_return std::nullopt; }

// Puts `commit` under refs/velkor-backup/<name>/… and records it in
// `report`; a save that fails is `save_failed`.
asio::awaitable<DoorResult<void>> save_commit(fs::path repo, std::string name, std::string commit,
                                              bool uncommitted, DropStep step, DoorReport& report) {
  std::string reason = "backup of " + name + " before " + step.reason;
  auto backing_up = keep_backup_ref(repo, name, commit, std::move(reason));
  Result<std::string> ref = co_await std::move(backing_up);
  if (!ref) {
    co_return door_fail(DoorError::Kind::save_failed, "Could not keep commit " + commit + " of " +
                                                          name + " before " + step.reason + ": " +
                                                          ref.error() + "; nothing was dropped");
  }
  git_log().warn("Kept {} of {}{} as {} before {}", commit, name,
                 uncommitted ? " (uncommitted changes included)" : "", *ref, step.reason);
  report.kept.push_back(KeptWork{name, *ref, commit, uncommitted});
  if (step.kept) step.kept(report.kept.back());
  co_return DoorResult<void>{};
}

// Whether a backup ref holds a commit with the same tree and parent as
// `commit` (a snapshot of the same changes, taken earlier).
asio::awaitable<bool> snapshot_kept_already(fs::path dir, std::string commit) {
  auto describing = git_output(dir, {"show", "-s", "--format=%T %P", commit}, local_git());
  Result<std::string> shape = co_await std::move(describing);
  if (!shape) co_return false;
  auto listing = git_output(
      dir, {"for-each-ref", "--format=%(tree) %(parent)", "refs/velkor-backup/"}, local_git());
  Result<std::string> kept = co_await std::move(listing);
  if (!kept) co_return false;
  for (const auto& line : split_lines(*kept)) {
    if (line == *shape) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<DoorResult<void>> save_tip(fs::path repo, std::string ref, std::string name,
                                           std::string commit, std::optional<std::string> start,
                                           DropStep step, DoorReport& report) {
  if (start) {
    auto asking_start = is_ancestor(repo, commit, *start);
    if (co_await std::move(asking_start)) co_return DoorResult<void>{};
  }
  auto asking = reached_elsewhere(repo, commit, ref);
  Result<bool> reached = co_await std::move(asking);
  if (!reached) {
    co_return door_fail(DoorError::Kind::save_failed, "Could not tell whether " + name +
                                                          " is kept elsewhere: " + reached.error() +
                                                          "; nothing was dropped");
  }
  if (*reached) co_return DoorResult<void>{};
  auto saving = save_commit(repo, name, commit, false, step, report);
  co_return co_await std::move(saving);
}

asio::awaitable<DoorResult<void>> save_worktree(fs::path dir, std::string detached_name,
                                                bool with_head, DropStep step, DoorReport& report,
                                                std::vector<std::string>& large,
                                                std::optional<OwnWorktree> known,
                                                std::vector<std::string>* repos,
                                                std::optional<std::vector<std::string>>* ignored) {
  std::optional<std::string> branch;
  if (known) {
    branch = known->branch;
  } else {
    auto naming = head_branch(dir);
    branch = co_await std::move(naming);
  }
  const std::string name = branch ? *branch : detached_name;
  if (step.saved) {
    // Kept by the caller a moment ago, under the same lock: one snapshot
    // of the same changes is enough, and its backup reaches HEAD too.
    large = step.saved->large;
    if (repos) *repos = step.saved->repos;
    if (step.saved->commit) co_return DoorResult<void>{};
  } else {
    auto snapshotting = snapshot_changes(
        dir, "chore: uncommitted work in " + path_text(dir) + ", kept before " + step.reason, large,
        step.cancel, known ? std::optional<std::string>(known->head) : std::nullopt, repos,
        ignored);
    Result<std::optional<std::string>> snapshot = co_await std::move(snapshotting);
    if (!snapshot) {
      co_return door_fail(DoorError::Kind::save_failed,
                          "Could not save the uncommitted changes in " + path_text(dir) + ": " +
                              snapshot.error() + "; nothing was dropped");
    }
    if (*snapshot) {
      auto looking = snapshot_kept_already(dir, **snapshot);
      if (co_await std::move(looking)) co_return DoorResult<void>{};
      auto saving = save_commit(dir, name, **snapshot, true, step, report);
      co_return co_await std::move(saving);
    }
  }
  // A branch HEAD is on stays, and it reaches HEAD: nothing to ask.
  if (!with_head || branch) co_return DoorResult<void>{};
  Result<std::optional<std::string>> head = std::optional<std::string>();
  if (known) {
    head = std::optional<std::string>(known->head);
  } else {
    auto heading = ref_target(dir, "HEAD");
    head = co_await std::move(heading);
  }
  if (!head) co_return door_fail(DoorError::Kind::save_failed, head.error());
  if (!*head) co_return DoorResult<void>{};  // an unborn branch holds no commit
  auto saving = save_tip(dir, "HEAD", name, **head, std::nullopt, step, report);
  co_return co_await std::move(saving);
}

asio::awaitable<DoorResult<void>> run_step(fs::path dir, std::vector<std::string> args,
                                           GitBound bound) {
  GitExecutor git(dir, {}, std::move(bound));
  auto running = git.execute(std::move(args));
  auto ran = co_await std::move(running);
  if (!ran) {
    // git's own words (or why the step was ended) go with the step.
    const WorktreeError& error = ran.error();
    DoorError failed{DoorError::Kind::step_failed,
                     error.cause() ? error.display() + ": " + *error.cause() : error.display()};
    failed.ended = error.ended_early();
    co_return tl::unexpected(std::move(failed));
  }
  co_return DoorResult<void>{};
}

GitBound step_bound(const DropStep& step) { return GitBound{step.limit, step.cancel}; }

asio::awaitable<DoorResult<void>> delete_tree(fs::path path) {
  auto remove = [path]() -> std::string {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec ? ec.message() : std::string();
  };
  std::string error = co_await run_blocking(std::move(remove));
  if (!error.empty()) {
    co_return door_fail(DoorError::Kind::step_failed,
                        "Could not remove " + path_text(path) + ": " + error);
  }
  co_return DoorResult<void>{};
}

asio::awaitable<void> prune_worktrees(fs::path repo) {
  auto pruning = run_step(repo, {"worktree", "prune"});
  if (auto pruned = co_await std::move(pruning); !pruned) {
    git_log().warn("Worktree prune failed: {}", pruned.error().message);
  }
}

namespace {

// Saves the tip of the local branch `branch`, when there is one, before
// the branch is set to `start` (`save_tip`).
asio::awaitable<DoorResult<void>> save_branch_tip(fs::path repo, std::string branch,
                                                  std::string start, DropStep step,
                                                  DoorReport& report) {
  const std::string ref = "refs/heads/" + branch;
  auto resolving = ref_target(repo, ref);
  Result<std::optional<std::string>> tip = co_await std::move(resolving);
  if (!tip) co_return door_fail(DoorError::Kind::save_failed, tip.error());
  if (!*tip) co_return DoorResult<void>{};
  auto saving = save_tip(repo, ref, branch, **tip, start, step, report);
  co_return co_await std::move(saving);
}

}  // namespace

// The start of a drop in a checkout: `dir` must be the top of one (git
// walking up from a folder that is no checkout of its own would drop
// another's work; the refusal begins with `refusal`), then what the step
// would drop is saved and the step's owner check runs. Hands back the large
// untracked files the save left out.
asio::awaitable<DoorResult<std::vector<std::string>>> check_top_and_save(fs::path dir,
                                                                         std::string refusal,
                                                                         DropStep step,
                                                                         DoorReport& report) {
  if (auto r = refuse_nul(dir.native(), "Path"); !r) {
    co_return door_fail(DoorError::Kind::invalid, r.error());
  }
  auto asking =
      git_bytes(dir, {"rev-parse", "--path-format=absolute", "--show-toplevel"}, local_git());
  Result<std::string> top = co_await std::move(asking);
  const fs::path top_dir = top ? fs::path(answer_lines(*top).front()) : fs::path();
  std::error_code ec;
  if (!top || !fs::equivalent(top_dir, dir, ec)) {
    co_return door_fail(
        DoorError::Kind::invalid,
        refusal + ": it is not the top of a checkout" +
            (top ? " (git would work in " + path_text(top_dir) + ")" : ": " + top.error()));
  }
  std::vector<std::string> large;
  auto saving =
      save_worktree(dir, sanitize_component(path_text(dir.filename())), false, step, report, large);
  if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  co_return large;
}

std::string DoorReport::describe() const {
  std::string out;
  for (const KeptWork& k : kept) {
    out += out.empty() ? "kept at " : ", ";
    out += k.backup_ref;
    if (!k.store.empty()) out += " in " + k.store;
  }
  if (moved_aside) {
    if (!out.empty()) out += "; ";
    out += "moved aside to " + path_text(*moved_aside);
  }
  for (const fs::path& file : files_aside) {
    if (!out.empty()) out += "; ";
    out += "large file moved aside to " + path_text(file);
  }
  return out;
}

asio::awaitable<DoorResult<DoorReport>> door_discard_changes(fs::path dir, bool clean_untracked,
                                                             DropStep step) {
  DoorReport report;
  auto preparing = check_top_and_save(dir, "Not resetting " + path_text(dir), step, report);
  DoorResult<std::vector<std::string>> large = co_await std::move(preparing);
  if (!large) co_return tl::unexpected(large.error());
  // `reset --hard` leaves untracked files; only the clean drops them.
  if (clean_untracked) {
    auto setting_aside = set_large_files_aside(dir, std::move(*large), step, report);
    if (auto set = co_await std::move(setting_aside); !set) co_return tl::unexpected(set.error());
  }
  auto resetting = run_step(dir, {"reset", "--hard", "HEAD"});
  if (auto reset = co_await std::move(resetting); !reset) co_return tl::unexpected(reset.error());
  if (clean_untracked) {
    auto cleaning = run_step(dir, {"clean", "-fd"});
    if (auto cleaned = co_await std::move(cleaning); !cleaned) {
      co_return tl::unexpected(cleaned.error());
    }
  }
  git_log().info("Reset {} for {}", path_text(dir), step.reason);
  co_return report;
}

asio::awaitable<DoorResult<DoorReport>> door_back_out_merge(fs::path dir, DropStep step) {
  DoorReport report;
  auto preparing =
      check_top_and_save(dir, "Not backing out a merge in " + path_text(dir), step, report);
  DoorResult<std::vector<std::string>> saved = co_await std::move(preparing);
  if (!saved) co_return tl::unexpected(saved.error());
  auto probing = ref_target(dir, "MERGE_HEAD");
  Result<std::optional<std::string>> merging = co_await std::move(probing);
  const bool in_progress = merging && merging->has_value();
  std::vector<std::string> args = in_progress ? std::vector<std::string>{"merge", "--abort"}
                                              : std::vector<std::string>{"reset", "--merge"};
  auto backing_out = run_step(dir, std::move(args));
  if (auto backed = co_await std::move(backing_out); !backed) {
    co_return tl::unexpected(backed.error());
  }
  git_log().info("Backed out the unfinished merge in {} for {}", path_text(dir), step.reason);
  co_return report;
}

asio::awaitable<DoorResult<DoorReport>> door_delete_ref(fs::path repo, std::string ref,
                                                        DropStep step) {
  if (!ref.starts_with("refs/") || ref.find('\0') != std::string::npos) {
    co_return door_fail(DoorError::Kind::invalid, "Not a full ref name: " + git_text(ref));
  }
  DoorReport report;
  const std::string name = ref.starts_with("refs/heads/") ? ref.substr(11) : ref.substr(5);
  // A branch's tip and whether another branch or backup reaches it, in one
  // question; anything else (no such branch, an odd answer) asks as below.
  auto asking =
      ref.starts_with("refs/heads/") ? branch_tip_and_reach(repo, ref) : no_tip_and_reach();
  std::optional<TipReach> known = co_await std::move(asking);
  Result<std::optional<std::string>> tip = std::optional<std::string>();
  if (known) {
    tip = std::optional<std::string>(known->tip);
    if (!known->reached) {
      auto saving = save_commit(repo, name, known->tip, false, step, report);
      if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
    }
  } else {
    auto resolving = ref_target(repo, ref);
    tip = co_await std::move(resolving);
    if (!tip) co_return door_fail(DoorError::Kind::save_failed, tip.error());
    if (!*tip) co_return report;  // gone already
    auto saving = save_tip(repo, ref, name, **tip, std::nullopt, step, report);
    if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
  }
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  std::vector<std::string> args;
  if (ref.starts_with("refs/heads/")) {
    args = {"branch", "-D", name};  // the branch's configuration goes with it
  } else {
    args = {"update-ref", "-d", ref, **tip};
  }
  auto deleting = run_step(repo, std::move(args), GitBound{step.limit, CancelToken::never()});
  if (auto deleted = co_await std::move(deleting); !deleted) {
    co_return tl::unexpected(deleted.error());
  }
  git_log().info("Deleted {} for {}", ref, step.reason);
  co_return report;
}

asio::awaitable<DoorResult<DoorReport>> door_delete_branch(fs::path repo, std::string branch,
                                                           DropStep step) {
  auto validating = valid_branch(repo, branch);
  if (auto valid = co_await std::move(validating); !valid) co_return tl::unexpected(valid.error());
  auto deleting = door_delete_ref(std::move(repo), "refs/heads/" + branch, std::move(step));
  co_return co_await std::move(deleting);
}

asio::awaitable<DoorResult<DoorReport>> door_move_branch(fs::path repo, std::string branch,
                                                         std::string start, DropStep step) {
  auto validating = valid_branch(repo, branch);
  if (auto valid = co_await std::move(validating); !valid) co_return tl::unexpected(valid.error());
  auto validating_start = valid_branch(repo, start);
  if (auto valid = co_await std::move(validating_start); !valid) {
    co_return tl::unexpected(valid.error());
  }
  DoorReport report;
  auto saving = save_branch_tip(repo, branch, start, step, report);
  if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  auto moving = run_step(repo, {"branch", "-f", branch, start});
  if (auto moved = co_await std::move(moving); !moved) co_return tl::unexpected(moved.error());
  git_log().info("Moved branch {} to {} for {}", branch, start, step.reason);
  co_return report;
}

asio::awaitable<DoorResult<DoorReport>> door_add_worktree(fs::path repo, fs::path path,
                                                          std::string branch,
                                                          std::optional<std::string> start,
                                                          DropStep step) {
  if (auto r = refuse_nul(path.native(), "Worktree path"); !r) {
    co_return door_fail(DoorError::Kind::invalid, r.error());
  }
  auto validating = valid_branch(repo, branch);
  if (auto valid = co_await std::move(validating); !valid) co_return tl::unexpected(valid.error());
  if (start) {
    auto validating_start = valid_branch(repo, *start);
    if (auto valid = co_await std::move(validating_start); !valid) {
      co_return tl::unexpected(valid.error());
    }
  }
  // The plan's folder is made beneath the repository through no link;
  // git makes only the worktree's own folder in it.
  auto placing = [repo, path] { return make_worktree_folder(repo, path); };
  if (VoidResult placed = co_await run_blocking(std::move(placing)); !placed) {
    co_return door_fail(DoorError::Kind::invalid, placed.error());
  }
  DoorReport report;
  // A branch that does not exist yet is made by the add itself: git
  // refuses -b for a branch that exists, before it makes anything, and
  // only then is the branch's tip asked for, saved and reset (-B).
  std::vector<std::string> fresh{"worktree", "add", path_argument(path), "-b", branch};
  if (start) fresh.push_back(*start);
  auto first_checking = run_check(step);
  if (auto checked = co_await std::move(first_checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  auto making = run_step(repo, std::move(fresh), step_bound(step));
  DoorResult<void> made = co_await std::move(making);
  if (made) co_return report;
  if (step.cancel.cancelled() || made.error().ended) co_return tl::unexpected(made.error());
  // The add failed after git made the worktree (the user's post-checkout
  // hook failed): -B would only be refused for the branch checked out
  // there, hiding the cause.
  auto finding = [path] { return entry_exists(path); };
  if (co_await run_blocking(std::move(finding))) co_return tl::unexpected(made.error());

  auto saving = save_branch_tip(repo, branch, start ? *start : std::string("HEAD"), step, report);
  if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
  auto checking = run_check(step);
  if (auto checked = co_await std::move(checking); !checked) {
    co_return tl::unexpected(checked.error());
  }
  std::vector<std::string> args{"worktree", "add", path_argument(path), "-B", branch};
  if (start) args.push_back(*start);
  auto adding = run_step(repo, args, step_bound(step));
  DoorResult<void> added = co_await std::move(adding);
  if (!added) {
    if (added.error().ended) co_return tl::unexpected(added.error());
    // git refuses a place it still has a record of (a worktree folder
    // deleted by hand): when the add made nothing, the stale records go
    // and it is tried once more.
    auto looking = [path] { return entry_exists(path); };
    if (co_await run_blocking(std::move(looking))) co_return tl::unexpected(added.error());
    // A first try may have set the branch to the start point already: its
    // earlier tip is saved above, and the same reset again drops nothing.
    co_await prune_worktrees(repo);
    auto retrying = run_step(repo, std::move(args), step_bound(step));
    if (auto again = co_await std::move(retrying); !again) co_return tl::unexpected(again.error());
  }
  co_return report;
}

}  // namespace velkor::git
