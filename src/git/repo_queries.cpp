#include "git/repo_queries.h"

#include <optional>
#include <set>
#include <system_error>

#include <git2.h>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/git_texts.h"
#include "git/libgit2_handle.h"
#include "git/recovery_files.h"
#include "git/ref_names.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

// A checkout that was ended early (by `bound`) is an error naming the step
// and its hook.
boost::asio::awaitable<Result<ProcessOutput>> run_checkout(const fs::path& repo,
                                                           const std::string& branch,
                                                           const GitBound& bound) {
  auto args = in_dir(repo, {"checkout", branch, "--"});
  auto run = co_await run_git(std::move(args), bound);
  if (!run) co_return Err("Failed to run git checkout: " + start_error_text(run.error()));
  if (run->ended_early()) co_return Err(ended_git_text("git checkout " + branch, *run, bound));
  co_return std::move(*run);
}

// Takes a machine-local file out of the checkout's way: a copy goes to the
// recovery folder first, and only a file whose copy is safe is deleted.
// The copy of a file that was deleted, nothing otherwise. Runs on the
// blocking pool.
std::optional<fs::path> back_up_and_delete(const fs::path& repo, const fs::path& dest,
                                           const std::string& path) {
  auto file = contained_path(repo, path);
  if (!file) {
    git_log().warn("could not remove {}: {} (continuing)", path, file.error());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*file, ec))) return std::nullopt;
  auto copy = copy_to_recovery(*file, dest / path);
  if (!copy) {
    git_log().warn("could not back up {}: {}; leaving it in place", lossy_utf8(file->native()),
                   copy.error());
    return std::nullopt;
  }
  git_log().info("Kept a copy of {} in {}", path, lossy_utf8(copy->native()));
  if (!fs::remove(*file, ec) || ec) {
    git_log().warn("could not remove {}: {} (continuing)", lossy_utf8(file->native()),
                   ec ? ec.message() : "not removed");
    return std::nullopt;
  }
  return *copy;
}

// Of `paths`, those the index does not mark skip-worktree yet: the ones a
// switch may mark and must clear again. All of them when git cannot say.
boost::asio::awaitable<std::vector<std::string>> not_yet_skipped(
    const fs::path& repo, const std::vector<std::string>& paths) {
  auto args = in_dir(repo, {"ls-files", "-v", "-z", "--"});
  for (const auto& path : paths) args.push_back(path);
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return paths;
  std::set<std::string, std::less<>> skipped;
  for (std::string_view entry : split_nul_entries(run->out)) {
    // "<tag> <path>": S (or s, also assume-unchanged) marks skip-worktree.
    if (entry.size() > 2 && (entry[0] == 'S' || entry[0] == 's')) skipped.emplace(entry.substr(2));
  }
  std::vector<std::string> fresh;
  for (const auto& path : paths) {
    if (!skipped.contains(path)) fresh.push_back(path);
  }
  co_return fresh;
}

// The marks this switch set are cleared again however it ends, so edits of
// those files, and their absence, show in `git status`.
boost::asio::awaitable<void> clear_skip_marks(const fs::path& repo,
                                              std::vector<std::string> marked) {
  auto clearing = git_no_skip_worktree(repo, std::move(marked));
  VoidResult cleared = co_await std::move(clearing);
  if (!cleared) git_log().warn("could not clear the switch's marks: {}", cleared.error());
}

// A stage-0 index entry, as `git ls-files --stage` lists it.
struct IndexEntry {
  std::string mode;
  std::string id;
  std::string path;
};

// The stage-0 index entries of `paths`; none when git cannot say.
boost::asio::awaitable<std::vector<IndexEntry>> index_entries(
    const fs::path& repo, const std::vector<std::string>& paths) {
  std::vector<IndexEntry> entries;
  if (paths.empty()) co_return entries;
  auto args = in_dir(repo, {"ls-files", "--stage", "-z", "--"});
  for (const auto& path : paths) args.push_back(path);
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return entries;
  for (std::string_view entry : split_nul_entries(run->out)) {
    // "<mode> <id> <stage>\t<path>"
    const std::size_t tab = entry.find('\t');
    const std::size_t first = entry.find(' ');
    const std::size_t second = entry.find(' ', first + 1);
    if (tab == std::string_view::npos || second >= tab) continue;
    if (entry.substr(second + 1, tab - second - 1) != "0") continue;
    entries.push_back(IndexEntry{std::string(entry.substr(0, first)),
                                 std::string(entry.substr(first + 1, second - first - 1)),
                                 std::string(entry.substr(tab + 1))});
  }
  co_return entries;
}

// Puts index entries back as they were.
boost::asio::awaitable<VoidResult> restore_index_entries(const fs::path& repo,
                                                         const std::vector<IndexEntry>& entries) {
  if (entries.empty()) co_return VoidResult{};
  auto args = in_dir(repo, {"update-index", "--add"});
  for (const IndexEntry& entry : entries) {
    args.insert(args.end(), {"--cacheinfo", entry.mode, entry.id, entry.path});
  }
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git update-index spawn failed: " + start_error_text(run.error()));
  if (!run->status.success()) {
    co_return Err("git update-index --cacheinfo failed: " + trimmed_git_text(failure_words(*run)));
  }
  co_return VoidResult{};
}

// After a failed switch, puts each file it moved aside back where it was,
// unless something took its place meanwhile. Returns the files left in the
// recovery folder. Runs on the blocking pool.
std::vector<MovedAside> put_back(const fs::path& repo, std::vector<MovedAside> aside) {
  std::vector<MovedAside> left;
  for (MovedAside& file : aside) {
    auto place = contained_path(repo, file.path);
    VoidResult restored = place ? restore_from_recovery(file.kept_at, *place) : Err(place.error());
    if (restored) {
      git_log().info("Put {} back from {}", file.path, lossy_utf8(file.kept_at.native()));
    } else {
      git_log().warn("could not put {} back: {}; it stays in {}", file.path, restored.error(),
                     lossy_utf8(file.kept_at.native()));
      left.push_back(std::move(file));
    }
  }
  return left;
}

// Whether HEAD names refs/heads/<branch>, that branch exists, no operation
// is in progress and the index holds no conflicts. Blocking.
bool settled_on_branch(const fs::path& dir, const std::string& branch) {
  auto opened = open_repository_at(dir.string());
  if (!opened) return false;
  git_repository* repo = opened->get();
  bool settled = false;
  git_reference* head = nullptr;
  git_reference* target = nullptr;
  git_index* index = nullptr;
  const std::string name = "refs/heads/" + branch;
  if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE &&
      git_reference_lookup(&head, repo, "HEAD") == 0 &&
      git_reference_type(head) == GIT_REFERENCE_SYMBOLIC &&
      name == git_reference_symbolic_target(head) &&
      git_reference_lookup(&target, repo, name.c_str()) == 0 &&
      git_repository_index(&index, repo) == 0 && git_index_has_conflicts(index) == 0) {
    settled = true;
  }
  git_index_free(index);
  git_reference_free(target);
  git_reference_free(head);
  return settled;
}

}  // namespace

boost::asio::awaitable<bool> is_settled_on_branch(fs::path repo, std::string branch) {
  if (branch.find('\0') != std::string::npos) co_return false;
  auto query = [repo = std::move(repo), branch = std::move(branch)] {
    return settled_on_branch(repo, branch);
  };
  co_return co_await run_blocking(std::move(query));
}

namespace {

// The switch from `current` to `branch` that git refused because the
// machine-local files `local` (and nothing else) were in the way: first with
// the files hidden from git, then with them unstaged and moved aside (into
// `moved`, when it succeeds or the files stay aside).
boost::asio::awaitable<Result<std::string>> switch_past_local_files(
    fs::path repo, std::string branch, std::string current, std::vector<std::string> local,
    GitBound bound, std::vector<MovedAside>* moved) {
  const std::vector<std::string> marked = co_await not_yet_skipped(repo, local);
  auto skip = co_await git_skip_worktree(repo, local);
  if (!skip) co_return Err(skip.error());
  auto second = co_await run_checkout(repo, branch, bound);
  // The marks were for this attempt alone: the next step must see the
  // entries, and no way out may leave a file hidden from git status.
  co_await clear_skip_marks(repo, marked);
  if (!second) co_return Err(second.error());
  if (second->status.success()) {
    git_log().info("Switched from {} to {} after skip-worktree on {} local file(s)", current,
                   branch, local.size());
    co_return branch;
  }

  // The files go back to what HEAD holds in the index (a file HEAD lacks
  // leaves it), then out of the tree, a copy kept first. What the index
  // held is kept to put back should the switch still fail.
  const std::vector<IndexEntry> staged = co_await index_entries(repo, marked);
  auto reset_args = in_dir(repo, {"reset", "-q", "--"});
  reset_args.insert(reset_args.end(), local.begin(), local.end());
  auto reset = co_await run_git(std::move(reset_args), local_git());
  if (!reset || !reset->status.success()) {
    git_log().warn("could not unstage the machine-local files: {}",
                   reset ? trimmed_git_text(reset->err) : start_error_text(reset.error()));
  }
  const fs::path dest = recovery_root(repo) / recovery_timestamp();
  std::vector<MovedAside> aside;
  for (const auto& path : local) {
    auto remove = [repo, dest, path] { return back_up_and_delete(repo, dest, path); };
    std::optional<fs::path> kept = co_await run_blocking(std::move(remove));
    if (kept) aside.push_back(MovedAside{path, std::move(*kept)});
  }
  git_log().warn(
      "Unstaged + deleted {} machine-local file(s) to unblock checkout (app will "
      "rewrite)",
      local.size());

  auto third = co_await run_checkout(repo, branch, bound);
  if (third && third->status.success()) {
    git_log().info("Switched from {} to {} after resetting {} machine-local file(s)", current,
                   branch, local.size());
    if (moved != nullptr) moved->insert(moved->end(), aside.begin(), aside.end());
    co_return branch;
  }
  // Still on the old branch: the files and the index go back as they
  // were. Elsewhere (a hook failed after the checkout) they stay aside.
  std::vector<MovedAside> left = std::move(aside);
  auto now = co_await get_current_branch(repo);
  if (now && *now == current) {
    auto putting = [repo, left = std::move(left)]() mutable {
      return put_back(repo, std::move(left));
    };
    left = co_await run_blocking(std::move(putting));
    auto restoring = restore_index_entries(repo, staged);
    VoidResult restored = co_await std::move(restoring);
    if (!restored) git_log().warn("could not restore the index: {}", restored.error());
  }
  std::string message =
      third
          ? "git checkout " + branch +
                " failed even after resetting machine-local files: " + trimmed_git_text(third->err)
          : third.error();
  for (const MovedAside& file : left) {
    message += "; " + file.path + " was moved to " + lossy_utf8(file.kept_at.native());
  }
  if (moved != nullptr) moved->insert(moved->end(), left.begin(), left.end());
  co_return Err(std::move(message));
}

// The paths git names as in the way of a checkout (in `err`): whether all of
// them are machine-local files, and those.
std::optional<std::vector<std::string>> only_local_files_in_the_way(const std::string& err) {
  std::vector<std::string> local;
  for (auto& path : parse_obstructing_files(err)) {
    if (!is_known_local(path)) return std::nullopt;
    local.push_back(std::move(path));
  }
  if (local.empty()) return std::nullopt;
  return local;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> ensure_on_branch(fs::path repo, std::string branch,
                                                             std::vector<MovedAside>* moved,
                                                             CancelToken cancel) {
  const GitBound bound = local_git(std::move(cancel));
  auto valid = co_await check_branch_name(repo.string(), branch);
  if (!valid) co_return Err(valid.error());
  auto current = co_await get_current_branch(repo);
  if (!current) co_return Err(current.error());
  if (*current == branch) co_return *current;

  auto first = co_await run_checkout(repo, branch, bound);
  if (!first) co_return Err(first.error());
  if (first->status.success()) {
    git_log().info("Switched from {} to {}", *current, branch);
    co_return branch;
  }
  const std::string error = git_text(first->err);
  if (texts::files_in_the_way(error)) {
    if (auto local = only_local_files_in_the_way(first->err)) {
      auto switching =
          switch_past_local_files(repo, branch, *current, std::move(*local), bound, moved);
      co_return co_await std::move(switching);
    }
  }
  co_return Err("git checkout " + branch + " failed: " + std::string(trim_unicode(error)));
}

boost::asio::awaitable<Result<std::string>> get_current_branch(fs::path repo) {
  auto symbolic_args = in_dir(repo, {"symbolic-ref", "--short", "HEAD"});
  auto symbolic = co_await run_git(std::move(symbolic_args), local_git());
  if (!symbolic) {
    co_return Err("Failed to run git symbolic-ref: " + start_error_text(symbolic.error()));
  }
  if (symbolic->status.success()) co_return std::string(trim_unicode(lossy_utf8(symbolic->out)));

  auto sha_args = in_dir(repo, {"rev-parse", "--short", "HEAD"});
  auto sha = co_await run_git(std::move(sha_args), local_git());
  if (!sha) co_return Err("Failed to get HEAD sha: " + start_error_text(sha.error()));
  if (sha->status.success()) co_return std::string(trim_unicode(lossy_utf8(sha->out)));
  co_return Err("Could not determine current branch: " + git_text(sha->err));
}

boost::asio::awaitable<bool> is_git_repo(fs::path dir) {
  auto args = in_dir(dir, {"rev-parse", "--git-dir"});
  auto run = co_await run_git(std::move(args), local_git());
  co_return run && run->status.success();
}

boost::asio::awaitable<Result<bool>> find_repository(fs::path dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return false;
  const GitBound bound = local_git();
  auto args = in_dir(dir, {"rev-parse", "--git-dir"});
  auto run = co_await run_git(std::move(args), bound);
  if (!run) co_return Err(start_error_text(run.error()));
  if (run->ended_early()) co_return Err(ended_git_text("git rev-parse", *run, bound));
  if (run->status.success()) co_return true;
  const std::string words = trimmed_git_text(failure_words(*run));
  if (run->status.exited() && texts::no_repository_here(words)) co_return false;
  co_return Err("git rev-parse failed: " + (words.empty() ? run->status.describe() : words));
}

boost::asio::awaitable<std::optional<std::string>> resolve_ref(fs::path repo,
                                                               std::string reference) {
  if (reference.find('\0') != std::string::npos) co_return std::nullopt;
  // After --end-of-options a reference that starts with "-" is only ever
  // a revision, never an option.
  auto args = in_dir(repo, {"rev-parse", "--verify", "--end-of-options", reference});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return std::nullopt;
  std::string id(trim_unicode(lossy_utf8(run->out)));
  if (id.empty()) co_return std::nullopt;
  co_return id;
}

namespace {

// `flag`: --skip-worktree or --no-skip-worktree, for every one of `paths`.
boost::asio::awaitable<VoidResult> update_skip_worktree(fs::path repo,
                                                        std::vector<std::string> paths,
                                                        std::string flag) {
  auto args = in_dir(repo, {"update-index", flag, "--"});
  for (auto& path : paths) args.push_back(std::move(path));
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git update-index spawn failed: " + start_error_text(run.error()));
  if (!run->status.success()) {
    co_return Err("git update-index " + flag + " failed: " + trimmed_git_text(failure_words(*run)));
  }
  co_return VoidResult{};
}

}  // namespace

boost::asio::awaitable<VoidResult> git_skip_worktree(fs::path repo,
                                                     std::vector<std::string> paths) {
  if (paths.empty()) co_return VoidResult{};
  const std::size_t count = paths.size();
  auto updating = update_skip_worktree(repo, std::move(paths), "--skip-worktree");
  if (VoidResult updated = co_await std::move(updating); !updated) co_return updated;
  git_log().info("Marked {} machine-local file(s) skip-worktree", count);
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> git_no_skip_worktree(fs::path repo,
                                                        std::vector<std::string> paths) {
  if (paths.empty()) co_return VoidResult{};
  auto updating = update_skip_worktree(repo, std::move(paths), "--no-skip-worktree");
  co_return co_await std::move(updating);
}

std::vector<std::string> parse_obstructing_files(std::string_view text) {
  std::vector<std::string> paths;
  const std::size_t marker = text.find(texts::kWouldBeOverwrittenBy);
  if (marker == std::string_view::npos) return paths;
  const auto lines = split_lines(text.substr(marker));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view s = lines[i];
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    s = trim_unicode(s);
    if (s.empty() || texts::is_path_list_end(s)) break;
    paths.emplace_back(s);
  }
  return paths;
}

bool is_known_local(std::string_view path) {
  std::string p(trim_unicode(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p.starts_with(".claude/settings.local.json") || p.starts_with(".claude/settings.json") ||
         p.starts_with(".velkordrom/");
}

boost::asio::awaitable<bool> is_ancestor(std::filesystem::path repo, std::string ancestor,
                                         std::string commit) {
  auto args = in_dir(repo, {"merge-base", "--is-ancestor", ancestor, commit});
  auto run = co_await run_git(std::move(args), local_git());
  co_return run && run->status.success();
}

}  // namespace velkor::git
