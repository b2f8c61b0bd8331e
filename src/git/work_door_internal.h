// What the files of the work door (work_door.h) share among themselves and
// with no one else: the backups (work_backups.cpp), the check that a folder
// is a worktree of its own (own_worktree.cpp), the save of uncommitted
// changes (work_snapshot.cpp), large untracked files (work_large_files.cpp),
// submodules (work_submodules.cpp) and the steps of the drops
// (work_door.cpp) that the worktree's removal (work_door_removal.cpp) takes
// too. Same threading as the door: coroutines on any executor, file work on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/git_cmd.h"
#include "git/work_door.h"
#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// ---- backups (work_backups.cpp) ----

// The first backup ref that reaches `commit`, if any.
boost::asio::awaitable<std::optional<std::string>> backup_reaching(std::filesystem::path repo,
                                                                   std::string commit);

// ---- a worktree of its own (own_worktree.cpp) ----

// A worktree of its own and where its HEAD is, asked of git at once.
struct OwnWorktree {
  std::string head;                   // HEAD's commit
  std::optional<std::string> branch;  // the branch HEAD is on; none when detached
  std::filesystem::path git_dir;      // its own git folder (<common>/worktrees/<id>)
};

// `confirm_own_worktree` and `worktree_head` in one git run. Ok(none) when
// the worktree is its own but git could not answer the HEAD part in the
// same run (an unborn branch): the caller asks as before.
boost::asio::awaitable<Result<std::optional<OwnWorktree>>> own_worktree_with_head(
    std::filesystem::path worktree, CancelToken cancel);

// ---- the save of uncommitted changes (work_snapshot.cpp) ----

bool kept_work_is_link(const std::filesystem::path& path);

// `snapshot_worktree_changes`, leaving out the untracked files larger than
// `kLargeUntrackedBytes` and naming them in `large`, and the untracked
// repositories of their own, named in `repos` (when given). Its git steps
// run the user's filters and fsmonitor; `cancel` ends them early.
// With `ignored` given, the same look at the worktree also names its
// ignored folders there (`ignored_folders_of`, nested_repos.h), for a
// removal that keeps the repositories inside them.
boost::asio::awaitable<Result<std::optional<std::string>>> snapshot_changes(
    std::filesystem::path worktree, std::string message, std::vector<std::string>& large,
    CancelToken cancel, std::optional<std::string> known_head = std::nullopt,
    std::vector<std::string>* repos = nullptr,
    std::optional<std::vector<std::string>>* ignored = nullptr);

// ---- large untracked files (work_large_files.cpp) ----

// Untracked files larger than this are not copied into the object store
// for good: the step that would drop them moves them into the recovery
// folder instead.
inline constexpr std::uintmax_t kLargeUntrackedBytes = 64ull * 1024 * 1024;

// The untracked files in git's `status --porcelain -z` output `status`
// (paths relative to `worktree`) that are larger than
// `kLargeUntrackedBytes`.
std::vector<std::string> large_untracked(const std::filesystem::path& worktree,
                                         std::string_view status);

// Moves the large untracked files `large` of `dir` (left out of its
// snapshot) into the recovery folder of the repository's main checkout,
// before the step drops them; each is logged and put in `report`. One that
// cannot be moved fails the step.
boost::asio::awaitable<DoorResult<void>> set_large_files_aside(std::filesystem::path dir,
                                                               std::vector<std::string> large,
                                                               DropStep step, DoorReport& report);

// ---- submodules (work_submodules.cpp) ----

// The submodules checked out in the worktree `dir` keep their objects in
// the worktree's own part of the repository, which goes with it: each
// one's uncommitted changes are committed from a temporary index, and that
// commit (or the submodule's HEAD) is fetched to where it outlives the
// worktree. The outer snapshot records only the submodule's HEAD.
// Submodules nested in a submodule are kept first, depth-first, `depth`
// levels below the worktree. A submodule's untracked files too large for
// git are left out of its snapshot and named in `large`, and the
// repositories of their own in it in `repos`, relative to the worktree
// (`prefix` is `dir` relative to it), for the caller to set aside or keep.
// `common` is the worktree's common git folder (asked when empty): every
// level keeps its commits where the worktree's own submodules do.
boost::asio::awaitable<DoorResult<void>> keep_submodule_work(
    std::filesystem::path dir, const DropStep& step, std::vector<KeptWork>& saved,
    std::vector<std::string>& large, std::vector<std::string>& repos, std::string prefix = {},
    int depth = 0, std::filesystem::path common = {});

// ---- the steps of the drops (work_door.cpp) ----

tl::unexpected<DoorError> door_fail(DoorError::Kind kind, std::string message);

// Runs the caller's check, if any: an error refuses the step.
boost::asio::awaitable<DoorResult<void>> run_check(DropStep step);

// The commit `ref` names in `repo`, none when it does not exist. Any other
// failure is an error, never read as absent.
boost::asio::awaitable<Result<std::optional<std::string>>> ref_target(std::filesystem::path repo,
                                                                      std::string ref);

// The branch HEAD of `dir` is on, or none when it is detached.
boost::asio::awaitable<std::optional<std::string>> head_branch(std::filesystem::path dir);

// Saves the tip `commit` of `ref` (named `name` in the backup) unless
// `start` contains it or another branch or backup ref reaches it.
boost::asio::awaitable<DoorResult<void>> save_tip(std::filesystem::path repo, std::string ref,
                                                  std::string name, std::string commit,
                                                  std::optional<std::string> start, DropStep step,
                                                  DoorReport& report);

// Saves the uncommitted changes of `dir` and, when `with_head`, its HEAD
// when nothing else reaches it: the work `reset --hard`, `clean` or
// removing the folder would drop. The backup is named after HEAD's branch,
// or `detached_name` on a detached HEAD. `known` is where HEAD is when
// the caller asked git a moment ago. The repositories of their own that
// the snapshot leaves out are named in `repos` (when given).
// When it looks at the changes itself and `ignored` is given, its ignored
// folders are named there too (`snapshot_changes`).
boost::asio::awaitable<DoorResult<void>> save_worktree(
    std::filesystem::path dir, std::string detached_name, bool with_head, DropStep step,
    DoorReport& report, std::vector<std::string>& large,
    std::optional<OwnWorktree> known = std::nullopt, std::vector<std::string>* repos = nullptr,
    std::optional<std::vector<std::string>>* ignored = nullptr);

// Runs the step's git command in `dir` (with the engine's retries on a
// held lock) within `bound`; a failure is `step_failed`, and `ended` when
// the bound ended it.
boost::asio::awaitable<DoorResult<void>> run_step(std::filesystem::path dir,
                                                  std::vector<std::string> args,
                                                  GitBound bound = local_git());

// The bound of a door step's git run that runs the user's hooks.
GitBound step_bound(const DropStep& step);

// The start of a drop in the checkout `dir`: it must be the top of one
// (the refusal begins with `refusal`); then what the step would drop is
// saved and the step's owner check runs. Hands back the large untracked
// files the save left out.
boost::asio::awaitable<DoorResult<std::vector<std::string>>> check_top_and_save(
    std::filesystem::path dir, std::string refusal, DropStep step, DoorReport& report);

// Deletes the confined tree `path` (a link itself, never its target).
boost::asio::awaitable<DoorResult<void>> delete_tree(std::filesystem::path path);

boost::asio::awaitable<void> prune_worktrees(std::filesystem::path repo);

}  // namespace velkor::git
