#include "git/worktree_merge.h"

#include <algorithm>
#include "util/os_error.h"

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/git_executor.h"
#include "git/git_texts.h"
#include "git/gitlinks.h"
#include "git/libgit2_handle.h"
#include "git/recovery_files.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/work_on_branch.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

constexpr auto& worktree_log = log::component_logger<"Worktree">;

// The largest patch of a checkout's changes kept before they are
// discarded: one that does not fit leaves the changes in place.
constexpr std::size_t kRecoveryPatchBudget = 256ull * 1024 * 1024;

// The unmerged paths of `dir` as git stores them (raw bytes), read
// NUL-separated so that no path is quoted or cut at a line break. An error
// when git cannot say.
boost::asio::awaitable<Result<std::vector<std::string>>> unmerged_paths(const fs::path& dir) {
  auto args = in_dir(dir, {"diff", "--no-ext-diff", "--name-only", "--diff-filter=U", "-z"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git diff failed: " + start_error_text(run.error()));
  if (!run->status.success()) co_return Err("git diff failed: " + git_text(failure_words(*run)));
  std::vector<std::string> paths;
  std::string_view out = run->out;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    std::string_view path = out.substr(0, end);
    if (!path.empty()) paths.emplace_back(path);
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  co_return paths;
}

// Whether `dir` has a merge in progress (MERGE_HEAD).
boost::asio::awaitable<bool> merge_in_progress(const fs::path& dir) {
  auto args = in_dir(dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
  auto run = co_await run_git(std::move(args), local_git());
  co_return run && run->status.success();
}

// Undoes what a merge that was ended before its commit left in `dir`
// (what it staged, a merge in progress) through the door, which keeps it
// under a backup ref first; the user's other local changes stay (git
// refused the merge had the index differed from HEAD).
boost::asio::awaitable<void> back_out_ended_merge(const fs::path& dir, const std::string& branch,
                                                  const DropCheck& check, const KeptNotice& kept) {
  auto backing_out = door_back_out_merge(
      dir, DropStep{"the back out of the ended merge of " + branch, check, kept});
  DoorResult<DoorReport> backed = co_await std::move(backing_out);
  if (!backed) {
    worktree_log().warn("Could not back out the ended merge in {}: {}", path_text(dir),
                        backed.error().message);
  } else if (!backed->empty()) {
    worktree_log().warn("Backed out the ended merge of {} in {}; what it staged is {}", branch,
                        path_text(dir), backed->describe());
  }
}

// Moves the untracked files git named out of the merge's way (raw paths from
// git's message). Runs on the blocking pool.
void move_untracked_blockers(const fs::path& checkout, const std::vector<std::string>& paths) {
  const std::string ts = recovery_timestamp();
  const fs::path dest = recovery_root(checkout) / ts;
  for (const auto& raw : paths) {
    const std::string p = lossy_utf8(raw);
    auto source = contained_path(checkout, raw);
    if (!source) {
      worktree_log().warn("Could not move {} to recovery: {}", p, source.error());
      continue;
    }
    auto moved = move_to_recovery(*source, dest / raw);
    if (!moved) {
      worktree_log().warn("Could not move {} to recovery: {}", p, moved.error());
    } else if (moved->kind == MoveKind::renamed) {
      worktree_log().warn(
          "Untracked file '{}' was blocking the merge — moved to .velkordrom/recovery/{}/{} for "
          "safety",
          p, ts, lossy_utf8(moved->target.lexically_relative(dest).native()));
    } else {
      worktree_log().warn("Untracked file '{}' moved to recovery: {}", p, path_text(moved->target));
    }
  }
}

// Saves the checkout's uncommitted changes to tracked files as a binary
// patch in the recovery folder, checks that the patch holds them (it
// applies in reverse to the checkout as it is, so it applies to HEAD once
// the checkout is reset), then resets the checkout to HEAD through the
// door, which keeps them under a backup ref too. Nothing is reset when the
// patch could not be written or checked; the retry of the merge then fails
// on the changes.
boost::asio::awaitable<void> save_and_discard_changes(const fs::path& checkout,
                                                      const std::string& branch, DropStep step) {
  auto leave = [&](const std::string& why) {
    worktree_log().warn(
        "Could not save the uncommitted changes blocking the merge of {} ({}); "
        "leaving them in place",
        branch, why);
  };
  const std::string ts = recovery_timestamp();
  auto diff_args =
      in_dir(checkout, {"diff", "--no-ext-diff", "--no-textconv", "--binary", "HEAD", "--"});
  GitBound patch_bound = local_git();
  patch_bound.stdout_budget = kRecoveryPatchBudget;
  auto diff = co_await run_git(std::move(diff_args), patch_bound);
  if (!diff) co_return leave(start_error_text(diff.error()));
  if (!diff->status.success()) co_return leave(git_text(diff->err));
  if (diff->out.empty()) co_return leave("git diff gave no patch");
  auto write = [dir = recovery_root(checkout), name = "dirty-tree-" + ts + ".patch",
                bytes = std::move(diff->out)] { return write_recovery_file(dir, name, bytes); };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return leave(written.error());
  auto check_args =
      in_dir(checkout, {"apply", "--check", "--reverse", "--binary", written->string()});
  auto check = co_await run_git(std::move(check_args), local_git());
  if (!check) co_return leave(start_error_text(check.error()));
  if (!check->status.success()) {
    co_return leave("the patch " + path_text(*written) +
                    " does not apply: " + trimmed_git_text(check->err));
  }
  auto discarding = door_discard_changes(checkout, false, std::move(step));
  DoorResult<DoorReport> discarded = co_await std::move(discarding);
  if (!discarded) co_return leave(discarded.error().message);
  worktree_log().warn(
      "Target tree had uncommitted changes blocking merge of {} — saved recovery patch to {}{}{} "
      "and discarded them (git reset --hard)",
      branch, path_text(*written), discarded->empty() ? "" : ", ", discarded->describe());
}

// What a task's merge takes: the commit the worktree is on, wherever its
// HEAD points (the task branch, a detached commit, a branch of the agent's
// own), written as the task branch's name when HEAD is on it. A worktree
// folder that is gone leaves the task branch; one that is no worktree of
// its own is an error: its content is not in any commit.
boost::asio::awaitable<Result<std::string>> merge_source(const fs::path& worktree,
                                                         const std::string& branch,
                                                         std::optional<WorktreeHead> known) {
  Result<WorktreeHead> head = known ? Result<WorktreeHead>(std::move(*known)) : Err(std::string());
  if (!known) {
    auto heading = worktree_head(worktree);
    head = co_await std::move(heading);
  }
  if (!head) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(worktree, ec))) co_return branch;
    co_return Err("The work of " + branch + " cannot be merged: " + head.error());
  }
  if (head->branch && *head->branch == branch) co_return branch;
  worktree_log().warn(
      "The worktree {} is on {}, not on {}: merging the work from there", path_text(worktree),
      head->branch ? "branch " + *head->branch : "a detached HEAD at " + head->commit, branch);
  co_return head->commit;
}

// git -C `dir` `args`: its standard output, or an error "<what> failed:
// <git's words>" ("<what> was stopped (…)" when `bound` ended it). `what`
// is taken by value: callers build it in the call, and the coroutine reads
// it after its first wait.
boost::asio::awaitable<Result<std::string>> checked_git(std::vector<std::string> args,
                                                        std::string what,
                                                        GitBound bound = local_git()) {
  auto run = co_await run_git(std::move(args), bound);
  if (!run) co_return Err(what + " failed: " + start_error_text(run.error()));
  if (run->ended_early()) co_return Err(ended_git_text(what, *run, bound));
  if (!run->status.success())
    co_return Err(what + " failed: " + trimmed_git_text(failure_words(*run)));
  co_return std::move(run->out);
}

// The entries of a NUL-separated porcelain status that are work left
// outside a commit.
std::vector<std::string> uncommitted_entries(const std::string& status, const fs::path& worktree) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\0', at);
    if (end == std::string::npos) end = status.size();
    const std::string entry = status.substr(at, end - at);
    at = end + 1;
    if (entry.size() < 4) continue;
    const char x = entry[0];
    const std::string path = entry.substr(3);
    // A rename or copy names its source in the next field.
    if (x == 'R' || x == 'C') {
      const std::size_t next = status.find('\0', at);
      at = next == std::string::npos ? status.size() : next + 1;
    }
    std::error_code ec;
    if (entry.starts_with("?? ") && (path == "node_modules" || path == "node_modules/") &&
        fs::is_symlink(worktree / "node_modules", ec)) {
      continue;
    }
    // A clone the agent made in the worktree: the plan branch could only
    // record it as a bare gitlink to a commit that lives in the folder.
    if (entry.starts_with("?? ") && path.ends_with('/') &&
        fs::exists(fs::symlink_status(worktree / path / ".git", ec))) {
      out.push_back(lossy_utf8(path) + " (a git repository of its own, not a submodule)");
      continue;
    }
    out.push_back(lossy_utf8(path));
  }
  return out;
}

// Whether the repository at git directory `git_dir` has `commit`.
boost::asio::awaitable<bool> store_has_commit(const fs::path& git_dir, const std::string& commit,
                                              CancelToken cancel) {
  std::vector<std::string> args{"--git-dir=" + git_dir.string(), "cat-file", "-e",
                                commit + "^{commit}"};
  auto run = co_await run_git(std::move(args), local_git(std::move(cancel)));
  co_return run && run->status.success();
}

}  // namespace

boost::asio::awaitable<Result<std::optional<KeptSubmoduleCommit>>> keep_submodule_commit(
    fs::path common_dir, fs::path source, std::string commit, CancelToken cancel) {
  auto asking = in_dir(source, {"rev-parse", "--absolute-git-dir"});
  auto locating = checked_git(std::move(asking), "git rev-parse in submodule " + path_text(source),
                              local_git(cancel));
  Result<std::string> located = co_await std::move(locating);
  if (!located) co_return Err(located.error());
  // A path as git wrote it: a submodule's name is bytes, and so is its
  // store's folder.
  const std::string source_git_dir = answer_lines(*located).front();
  // A worktree's submodule lives in <common>/worktrees/<id>/modules/<name>
  // (a nested one's name is "<outer>/modules/<inner>"); a repository added
  // as a gitlink keeps its own .git in the worktree. The name is looked for
  // past the common folder and the worktree's id, which may hold
  // "/modules/" too.
  const bool embedded = fs::path(source_git_dir) == source / ".git";
  const std::string common_prefix = common_dir.string() + "/";
  std::size_t from = 0;
  if (source_git_dir.starts_with(common_prefix + "worktrees/")) {
    from = source_git_dir.find('/', common_prefix.size() + 10);
  } else if (source_git_dir.starts_with(common_prefix)) {
    from = common_prefix.size() - 1;
  }
  const std::size_t modules = source_git_dir.find("/modules/", from);
  if (!embedded && modules == std::string::npos) {
    co_return Err("The submodule " + path_text(source) + " keeps its commits in " +
                  lossy_utf8(source_git_dir) + ", which the system does not know");
  }
  const std::string name =
      embedded ? source.filename().string() : source_git_dir.substr(modules + 9);
  fs::path store = common_dir / "modules" / name;
  std::string ref = "refs/velkor-backup/submodules/" + commit;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    store = common_dir;
    ref = "refs/velkor-backup/submodules/" + name + "/" + commit;
  }
  auto has = store_has_commit(store, commit, cancel);
  if (co_await std::move(has)) co_return std::optional<KeptSubmoduleCommit>();
  // The fetch runs the store's reference-transaction hook: a stop ends it.
  // It never follows submodules of its own accord (the user's
  // fetch.recurseSubmodules, or git's on-demand default): nested ones are
  // kept by the caller's walk, from the worktree, where their commits are.
  std::vector<std::string> args = local_commit_fetch(store, source);
  args.push_back(commit + ":" + ref);
  auto fetching =
      checked_git(std::move(args), "git fetch of submodule commit " + commit, local_git(cancel));
  Result<std::string> fetched = co_await std::move(fetching);
  if (!fetched) co_return Err(fetched.error());
  worktree_log().info("Kept submodule commit {} of {} as {} in {}", commit, path_text(source), ref,
                      path_text(store));
  co_return std::optional<KeptSubmoduleCommit>(KeptSubmoduleCommit{ref, store});
}

namespace {

// The common git folder of the main checkout `checkout`.
boost::asio::awaitable<Result<fs::path>> common_dir_of(fs::path checkout, CancelToken cancel) {
  auto args = in_dir(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  auto asking = checked_git(std::move(args), "git rev-parse --git-common-dir", local_git(cancel));
  Result<std::string> common = co_await std::move(asking);
  if (!common) co_return Err(common.error());
  co_return fs::path(answer_lines(*common).front());
}

// Keeps each submodule commit a gitlink of `treeish` in the checkout `dir`
// names, when the submodule is checked out there and holds it (a commit it
// lacks is none of the task's), then walks the gitlinks of that commit in
// the submodule, `depth` levels below the worktree. `common_dir` is the
// main checkout's common git folder, asked of `checkout` at the first
// gitlink.
// Whether the recursive listing `listing` of a commit's tree (`ls-tree -r
// -z`) holds a .gitmodules at its top; a folder of that name counts too
// (reading it then fails in git's words).
bool lists_gitmodules(std::string_view listing) {
  for (const std::string_view entry : split_nul_entries(listing)) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view path = entry.substr(tab + 1);
    if (path == ".gitmodules" || path.starts_with(".gitmodules/")) return true;
  }
  return false;
}

// The submodule paths the .gitmodules of `treeish` registers (bytes);
// none when it has no .gitmodules (`has_gitmodules`, from the listing of
// its tree the caller read).
boost::asio::awaitable<Result<std::vector<std::string>>> submodule_paths_of_commit(
    fs::path dir, std::string treeish, bool has_gitmodules, CancelToken cancel) {
  std::vector<std::string> paths;
  if (!has_gitmodules) co_return paths;
  const GitBound bound = local_git(std::move(cancel));
  auto reading = run_git(in_dir(dir, {"config", "--blob", treeish + ":.gitmodules", "-z",
                                      "--get-regexp", "^submodule\\..*\\.path$"}),
                         bound);
  auto listed = co_await std::move(reading);
  if (!listed) {
    co_return Err("git config could not be started: " + start_error_text(listed.error()));
  }
  if (listed->ended_early()) co_return Err(ended_git_text("git config --blob", *listed, bound));
  // 1 and nothing said: no path registered.
  if (listed->status.code == 1 && trimmed_git_text(listed->err).empty()) co_return paths;
  if (!listed->status.success()) {
    co_return Err("git config --blob " + git_text(treeish) +
                  ":.gitmodules failed: " + trimmed_git_text(failure_words(*listed)));
  }
  for (const std::string_view entry : split_nul_entries(listed->out)) {
    const std::size_t newline = entry.find('\n');
    if (newline != std::string_view::npos) paths.emplace_back(entry.substr(newline + 1));
  }
  co_return paths;
}

// Whether libgit2 reads the whole tree of the commit `commit` (40 hex
// digits) in the repository at `dir` and finds no gitlink in it: true only
// then. A gitlink, a repository libgit2 does not read as git does (a
// replaced object: git would read the replacement in its place) or any
// failure leaves the answer to git's own listing. Blocking.
bool libgit2_finds_no_gitlinks(const fs::path& dir, const std::string& commit) {
  git_oid id;
  if (commit.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, commit.c_str()) != 0) return false;
  auto opened = open_repository_at(dir.string());
  if (!opened || !reads_as_git(opened->get())) return false;
  git_repository* repo = opened->get();
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &id) != 0) return false;
  CommitPtr found(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, found.get()) != 0) return false;
  Git2Ptr<git_tree, git_tree_free> tree(raw_tree);
  bool gitlink = false;
  auto visit = [](const char*, const git_tree_entry* entry, void* seen) -> int {
    if (git_tree_entry_filemode(entry) != GIT_FILEMODE_COMMIT) return 0;
    *static_cast<bool*>(seen) = true;
    return -1;  // ends the walk
  };
  return git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &gitlink) == 0 && !gitlink;
}

boost::asio::awaitable<VoidResult> keep_gitlinked_commits(fs::path checkout,
                                                          std::optional<fs::path>& common_dir,
                                                          fs::path dir, std::string treeish,
                                                          int depth, CancelToken cancel) {
  // Most commits hold no gitlink: the walk in this process says so without
  // a git run; any other answer is git's.
  auto walking = [dir, treeish] { return libgit2_finds_no_gitlinks(dir, treeish); };
  if (co_await run_blocking(std::move(walking))) co_return VoidResult{};
  auto args = in_dir(dir, {"ls-tree", "-r", "-z", treeish});
  auto listing = checked_git(std::move(args), "git ls-tree " + treeish + " in " + path_text(dir),
                             local_git(cancel));
  Result<std::string> listed = co_await std::move(listing);
  if (!listed) co_return Err(listed.error());
  std::optional<std::vector<std::string>> registered;
  for (const Gitlink& link : gitlinks_of(*listed, GitlinkListing::tree)) {
    const fs::path source = dir / link.path;
    std::error_code ec;
    // A submodule the task never checked out holds no commit of the task's.
    if (!fs::exists(source / ".git", ec)) continue;
    // A repository of the task's own committed as a bare gitlink (its .git
    // folder in place, no entry in the commit's .gitmodules): no other
    // checkout could ever fetch that commit, so the work is not taken as
    // done.
    if (depth == 0 && fs::is_directory(source / ".git", ec)) {
      if (!registered) {
        auto reading = submodule_paths_of_commit(dir, treeish, lists_gitmodules(*listed), cancel);
        Result<std::vector<std::string>> paths = co_await std::move(reading);
        if (!paths) co_return Err(paths.error());
        registered = std::move(*paths);
      }
      if (std::find(registered->begin(), registered->end(), link.path) == registered->end()) {
        co_return Err("The task's commit holds the repository " + lossy_utf8(link.path) +
                      " as a bare gitlink, with no entry in .gitmodules, so no other checkout "
                      "could get its commit: leave it out of the commit (git rm --cached " +
                      lossy_utf8(link.path) + ") or add it as a submodule");
      }
    }
    if (depth >= kSubmoduleDepthLimit) {
      co_return Err("The submodule " + path_text(source) + " is nested deeper than " +
                    std::to_string(kSubmoduleDepthLimit) + " levels: its commits are not kept");
    }
    auto owning = in_dir(source, {"cat-file", "-e", link.commit + "^{commit}"});
    auto owned = co_await run_git(std::move(owning), local_git(cancel));
    if (owned && owned->ended_early()) {
      co_return Err(ended_git_text("git cat-file in submodule " + path_text(source), *owned,
                                   local_git(cancel)));
    }
    if (!owned || !owned->status.success()) continue;
    if (!common_dir) {
      auto asking = common_dir_of(checkout, cancel);
      Result<fs::path> common = co_await std::move(asking);
      if (!common) co_return Err(common.error());
      common_dir = std::move(*common);
    }
    auto keeping = keep_submodule_commit(*common_dir, source, link.commit, cancel);
    auto kept = co_await std::move(keeping);
    if (!kept) co_return Err(kept.error());
    auto walking =
        keep_gitlinked_commits(checkout, common_dir, source, link.commit, depth + 1, cancel);
    if (VoidResult walked = co_await std::move(walking); !walked) co_return walked;
  }
  co_return VoidResult{};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> check_work_committed(
    fs::path checkout, fs::path worktree, CancelToken cancel, std::optional<std::string> clean_at) {
  std::string head;
  if (clean_at) {
    head = std::move(*clean_at);
  } else {
    auto status_args = in_dir(worktree, {"status", "--porcelain", "-z", "--untracked-files=all",
                                         "--ignore-submodules=none"});
    auto reading =
        checked_git(std::move(status_args), "git status in the task's worktree", local_git(cancel));
    Result<std::string> status = co_await std::move(reading);
    if (!status) co_return Err(status.error());
    if (auto left = uncommitted_entries(*status, worktree); !left.empty()) {
      std::string list;
      for (const std::string& path : left) list += (list.empty() ? "" : ", ") + path;
      co_return Err("Changes in the task's worktree are on no commit: " + list);
    }

    auto head_args = in_dir(worktree, {"rev-parse", "--verify", "HEAD^{commit}"});
    auto heading = checked_git(std::move(head_args), "git rev-parse HEAD in the task's worktree",
                               local_git(cancel));
    Result<std::string> head_out = co_await std::move(heading);
    if (!head_out) co_return Err(head_out.error());
    head = std::string(trim_unicode(lossy_utf8(*head_out)));
  }

  std::optional<fs::path> common_dir;
  auto keeping = keep_gitlinked_commits(checkout, common_dir, worktree, head, 0, cancel);
  if (VoidResult kept = co_await std::move(keeping); !kept) co_return Err(kept.error());
  co_return head;
}

namespace {

// Whether libgit2 finds the commit `head` on the history of the branch
// `target` (HEAD's without one) of the repository at `checkout`: false
// when it does not, or cannot say (a history it does not read as git does:
// replace refs, grafts, a shallow edge; an extension it does not know; a
// failed read). Blocking.
bool libgit2_finds_on_branch(const fs::path& checkout, const std::optional<std::string>& target,
                             const std::string& head) {
  git_oid commit;
  if (head.size() != GIT_OID_HEXSZ || git_oid_fromstr(&commit, head.c_str()) != 0) return false;
  auto opened = open_repository_at(checkout.string());
  if (!opened || !reads_as_git(opened->get())) return false;
  const std::optional<git_oid> tip =
      commit_named(opened->get(), target ? "refs/heads/" + *target : std::string("HEAD"));
  if (!tip) return false;
  return git_oid_equal(&*tip, &commit) ||
         git_graph_descendant_of(opened->get(), &*tip, &commit) == 1;
}

}  // namespace

boost::asio::awaitable<VoidResult> check_commit_on_branch(std::optional<std::string> target,
                                                          fs::path checkout, std::string head) {
  // Asked right after each task's merge: no git process when the walk in
  // this process finds it.
  auto finding = [checkout, target, head] {
    return libgit2_finds_on_branch(checkout, target, head);
  };
  if (co_await run_blocking(std::move(finding))) co_return VoidResult{};
  const std::string into = target ? *target : std::string("HEAD");
  auto contained_args = in_dir(checkout, {"merge-base", "--is-ancestor", head, into});
  auto run = co_await run_git(std::move(contained_args), local_git());
  if (!run) co_return Err("git merge-base failed: " + start_error_text(run.error()));
  if (run->status.code == 1) {
    co_return Err("The task's commit " + head + " is not on " + into + " after its merge");
  }
  if (!run->status.success())
    co_return Err("git merge-base failed: " + trimmed_git_text(failure_words(*run)));
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> check_work_on_branch(std::optional<std::string> target,
                                                        fs::path checkout, fs::path worktree,
                                                        CancelToken cancel) {
  auto checking = check_work_committed(checkout, worktree, std::move(cancel));
  Result<std::string> head = co_await std::move(checking);
  if (!head) co_return Err(head.error());
  auto containing = check_commit_on_branch(std::move(target), std::move(checkout), *head);
  co_return co_await std::move(containing);
}

std::string describe(const MergeResult& result) {
  if (result.is_merged()) return "Merged";
  if (const auto* failed = result.as_failed()) return "Failed: " + failed->message;
  std::string out = "Conflicts:";
  for (const auto& path : result.as_conflicts()->paths) out += " " + path;
  return out;
}

namespace {

boost::asio::awaitable<VoidResult> check_merge_branch_names(
    const fs::path& checkout, const std::optional<std::string>& target, const std::string& branch) {
  if (target) {
    auto target_ok = co_await check_branch_name(checkout.string(), *target);
    if (!target_ok) co_return Err(target_ok.error());
  }
  auto branch_ok = co_await check_branch_name(checkout.string(), branch);
  if (!branch_ok) co_return Err(branch_ok.error());
  co_return VoidResult{};
}

// Already on the target with nothing in progress, the checkout would be
// a no-op: it is only run when it can change or refuse something. One
// that fails or is ended is put back (`switch_checkout`).
boost::asio::awaitable<VoidResult> checkout_merge_target(const fs::path& checkout,
                                                         const std::string& target,
                                                         const GitBound& bound) {
  if (co_await is_settled_on_branch(checkout, target)) co_return VoidResult{};
  auto switching = switch_checkout(checkout, target, false, bound);
  CheckoutSwitch switched = co_await std::move(switching);
  const auto& run = switched.run;
  if (!run) co_return Err("checkout command failed: " + start_error_text(run.error()));
  if (run->ended_early()) {
    const std::string error =
        ended_git_text("git checkout " + target, *run, bound) + switched.left_text();
    worktree_log().warn("{}", error);
    co_return Err(error);
  }
  if (!run->status.success()) {
    co_return Err("checkout " + target + " failed: " + git_text(failure_words(*run)) +
                  switched.left_text());
  }
  co_return VoidResult{};
}

// After a first refused merge: moves the untracked files in its way aside,
// or saves and discards the local changes it would overwrite. True when
// the merge is worth one more try.
boost::asio::awaitable<bool> clear_merge_blockers(const fs::path& checkout,
                                                  const std::string& branch,
                                                  const std::string& git_err,
                                                  const std::string& error, const DropCheck& check,
                                                  const KeptNotice& kept) {
  auto blockers = parse_untracked_overwrite_files(git_err);
  if (!blockers.empty()) {
    auto move = [checkout, blockers = std::move(blockers)] {
      move_untracked_blockers(checkout, blockers);
      return 0;
    };
    (void)co_await run_blocking(std::move(move));
    co_return true;
  }
  if (texts::local_changes_block_merge(error)) {
    co_await save_and_discard_changes(checkout, branch,
                                      DropStep{"the merge of " + branch, check, kept});
    co_return true;
  }
  co_return false;
}

// The names of a merge and what it may do to clear its way.
struct WorktreeMergeRun {
  const fs::path& checkout;
  const std::string& source;
  const std::string& branch;
  const std::string& message;
  const GitBound& bound;
  const DropCheck& check;
  const KeptNotice& kept;
};

// One `git merge --no-ff`; no result when a first try cleared its way and
// the merge is to run again.
boost::asio::awaitable<std::optional<MergeResult>> try_worktree_merge(const WorktreeMergeRun& merge,
                                                                      bool first_try) {
  const fs::path& checkout = merge.checkout;
  const std::string& branch = merge.branch;
  auto args = in_dir(checkout, {"merge", "--no-ff", merge.source, "-m", merge.message});
  auto run = co_await run_git(std::move(args), merge.bound);
  if (!run) {
    const std::string error = start_error_text(run.error());
    worktree_log().warn("git merge command failed: {}", error);
    co_return MergeResult::failed(error);
  }
  if (run->ended_early()) {
    // Ended before its commit (in a hook, as a rule): what it staged is
    // backed out, so the checkout is as it was before the merge.
    const std::string error = ended_git_text("git merge --no-ff " + branch, *run, merge.bound);
    worktree_log().warn("{}", error);
    co_await back_out_ended_merge(checkout, branch, merge.check, merge.kept);
    co_return MergeResult::failed(error);
  }
  if (run->status.success()) {
    worktree_log().info("Merged {} successfully", branch);
    co_return MergeResult::merged();
  }
  auto files = co_await get_conflicted_files(checkout);
  if (!files.empty()) {
    worktree_log().warn("Merge of {} has {} conflict(s)", branch, files.size());
    co_return MergeResult::conflicts(std::move(files));
  }
  const std::string error = git_text(failure_words(*run));
  if (first_try) {
    auto clearing =
        clear_merge_blockers(checkout, branch, run->err, error, merge.check, merge.kept);
    if (co_await std::move(clearing)) co_return std::nullopt;
  }
  worktree_log().warn("Merge of {} failed: {}", branch, error);
  co_await abort_merge(checkout);
  co_return MergeResult::failed(error);
}

}  // namespace

boost::asio::awaitable<MergeResult> merge_worktree(std::optional<std::string> target,
                                                   fs::path checkout, fs::path worktree,
                                                   DropCheck check, KeptNotice kept,
                                                   CancelToken cancel,
                                                   std::optional<WorktreeHead> known) {
  const GitBound bound = local_git(std::move(cancel));
  const std::string branch = task_branch_of_worktree(worktree);
  const std::string message = "chore: merge worktree branch " + branch;

  auto naming = check_merge_branch_names(checkout, target, branch);
  if (VoidResult named = co_await std::move(naming); !named) {
    co_return MergeResult::failed(named.error());
  }

  auto sourcing = merge_source(worktree, branch, std::move(known));
  Result<std::string> source = co_await std::move(sourcing);
  if (!source) co_return MergeResult::failed(source.error());

  if (target) {
    auto checking_out = checkout_merge_target(checkout, *target, bound);
    if (VoidResult on_target = co_await std::move(checking_out); !on_target) {
      co_return MergeResult::failed(on_target.error());
    }
  }

  const WorktreeMergeRun merge{checkout, *source, branch, message, bound, check, kept};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto trying = try_worktree_merge(merge, attempt == 0);
    if (std::optional<MergeResult> result = co_await std::move(trying))
      co_return std::move(*result);
  }
  co_return MergeResult::failed("merge of " + branch + " failed");  // not reached
}

boost::asio::awaitable<void> abort_merge(fs::path dir) {
  if (co_await merge_in_progress(dir)) {
    auto args = in_dir(dir, {"merge", "--abort"});
    (void)co_await run_git(std::move(args), local_git());
  } else {
    // No MERGE_HEAD: a squash (which leaves none) is undone with reset
    // --merge, which keeps the user's unrelated local changes. A checkout
    // with nothing unmerged and no squash in progress is not touched, so
    // the user's staged work survives.
    auto unmerged = co_await unmerged_paths(dir);
    const bool conflicted = unmerged && !unmerged->empty();
    if (conflicted || co_await squash_in_progress(dir)) {
      auto args = in_dir(dir, {"reset", "--merge"});
      (void)co_await run_git(std::move(args), local_git());
    }
  }
  git_log().info("Aborted in-progress merge");
}

boost::asio::awaitable<std::optional<fs::path>> squash_msg_path(fs::path dir) {
  auto args = in_dir(dir, {"rev-parse", "--git-path", "SQUASH_MSG"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return std::nullopt;
  std::string_view out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  if (out.empty()) co_return std::nullopt;
  fs::path path{std::string(out)};
  if (path.is_relative()) path = dir / path;
  co_return path;
}

boost::asio::awaitable<bool> squash_in_progress(fs::path dir) {
  auto path = co_await squash_msg_path(dir);
  if (!path) co_return false;
  std::error_code ec;
  co_return fs::exists(fs::symlink_status(*path, ec));
}

boost::asio::awaitable<std::vector<std::string>> get_conflicted_files(fs::path dir) {
  auto paths = co_await unmerged_paths(dir);
  std::vector<std::string> out;
  if (!paths) co_return out;
  out.reserve(paths->size());
  for (const auto& path : *paths) out.push_back(lossy_utf8(path));
  co_return out;
}

std::vector<std::string> parse_untracked_overwrite_files(std::string_view text) {
  std::vector<std::string> paths;
  if (!texts::untracked_files_block_merge(text)) return paths;
  for (const auto& line : split_lines(text)) {
    const std::string_view s = trim_unicode(line);
    if (s.empty() || texts::is_path_list_end(s) || texts::is_merge_strategy_line(s)) continue;
    paths.emplace_back(s);
  }
  return paths;
}

boost::asio::awaitable<VoidResult> complete_merge(fs::path dir, std::string message,
                                                  CancelToken cancel) {
  const GitBound bound = local_git(std::move(cancel));
  // Only what was still in conflict is staged: the merge's other changes
  // are in the index already, and anything else in the user's checkout
  // (untracked files, unrelated edits) stays out of the merge commit.
  auto conflicted = co_await unmerged_paths(dir);
  if (!conflicted) co_return Err("git add failed: " + conflicted.error());
  if (!conflicted->empty()) {
    std::vector<std::string> args{"--literal-pathspecs", "-C", dir.string(), "add", "-A", "--"};
    for (auto& path : *conflicted) args.push_back(std::move(path));
    auto add = co_await run_git(std::move(args), bound);
    if (!add) co_return Err("git add failed: " + start_error_text(add.error()));
    if (add->ended_early()) co_return Err(ended_git_text("git add", *add, bound));
    if (!add->status.success()) co_return Err("git add failed: " + git_text(add->err));
  }
  auto commit_args = in_dir(dir, {"commit", "-m", message});
  auto commit = co_await run_git(std::move(commit_args), bound);
  if (!commit) co_return Err("git commit failed: " + start_error_text(commit.error()));
  if (commit->ended_early()) {
    const std::string error = ended_git_text("git commit", *commit, bound);
    git_log().warn("{}", error);
    co_return Err(error);
  }
  if (!commit->status.success()) co_return Err("git commit failed: " + git_text(commit->err));
  git_log().info("Completed merge: {}", message);
  co_return VoidResult{};
}

}  // namespace velkor::git
