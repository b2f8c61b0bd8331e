#include "git/work_door.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "git/git_cmd.h"
#include "git/git_executor.h"
#include "git/gitlinks.h"
#include "git/nested_repos.h"
#include "git/recovery_files.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_on_branch.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/process.h"
#include "util/text_lines.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Untracked files larger than this are not copied into the object store
// for good: the step that would drop them moves them into the recovery
// folder instead.
constexpr std::uintmax_t kLargeUntrackedBytes = 64ull * 1024 * 1024;

// How many backup refs of one name (a task branch, a plan branch) are kept:
// older ones go when a newer one is made.
constexpr std::size_t kBackupsKeptPerName = 20;

// A private folder for a temporary index, gone with its scope.
class KeptWorkScratch {
 public:
  KeptWorkScratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "velkor-kept-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~KeptWorkScratch() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  KeptWorkScratch(const KeptWorkScratch&) = delete;
  KeptWorkScratch& operator=(const KeptWorkScratch&) = delete;

  bool ok() const { return !dir_.empty(); }
  fs::path index() const { return dir_ / "index"; }

 private:
  fs::path dir_;
};

asio::awaitable<Result<std::optional<std::string>>> ref_target(fs::path repo, std::string ref);

bool kept_work_is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The first backup ref that reaches `commit`, if any.
asio::awaitable<std::optional<std::string>> backup_reaching(fs::path repo, std::string commit) {
  auto listing = git_output(repo,
                            {"for-each-ref", "--count=1", "--contains", commit,
                             "--format=%(refname)", "refs/velkor-backup/"},
                            local_git());
  Result<std::string> found = co_await std::move(listing);
  if (!found || found->empty()) co_return std::nullopt;
  co_return *found;
}

// (timestamp, n) of a backup ref's last component "<timestamp>[-n]", for
// ordering them oldest first.
std::pair<std::string, int> backup_age(std::string_view leaf) {
  const std::size_t dash = leaf.find('-', leaf.find('-') + 1);
  if (dash == std::string_view::npos) return {std::string(leaf), 0};
  int n = 0;
  for (char c : leaf.substr(dash + 1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : n;
  return {std::string(leaf.substr(0, dash)), n};
}

// Keeps the newest `kBackupsKeptPerName` backup refs of `name`; older ones
// are deleted, each logged. A failure leaves them all.
asio::awaitable<void> prune_old_backups(fs::path repo, std::string name) {
  const std::string prefix = "refs/velkor-backup/" + name + "/";
  auto listing =
      git_bytes(repo, {"for-each-ref", "--format=%(refname) %(objectname)", prefix}, local_git());
  Result<std::string> found = co_await std::move(listing);
  if (!found) co_return;
  std::vector<std::pair<std::pair<std::string, int>, std::string>> refs;
  for (const auto& line : split_lines(*found)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !line.starts_with(prefix)) continue;
    const std::string_view leaf =
        std::string_view(line).substr(prefix.size(), space - prefix.size());
    if (leaf.find('/') != std::string_view::npos) continue;  // another name's backups
    refs.emplace_back(backup_age(leaf), std::string(line));
  }
  if (refs.size() <= kBackupsKeptPerName) co_return;
  std::sort(refs.begin(), refs.end());
  for (std::size_t i = 0; i + kBackupsKeptPerName < refs.size(); ++i) {
    const std::string& line = refs[i].second;
    const std::size_t space = line.find(' ');
    std::vector<std::string> args{"-C", repo.string(),         "update-ref",
                                  "-d", line.substr(0, space), line.substr(space + 1)};
    auto running = run_git(std::move(args), local_git());
    auto run = co_await std::move(running);
    if (run && run->status.success()) {
      git_log().info("Removed the old backup {} ({} newer backups of {} are kept)",
                     line.substr(0, space), kBackupsKeptPerName, name);
    }
  }
}

}  // namespace

asio::awaitable<Result<std::string>> keep_backup_ref(fs::path repo, std::string name,
                                                     std::string commit, std::string reason) {
  const std::string base = "refs/velkor-backup/" + name + "/" + recovery_timestamp();
  std::string last_error;
  for (int n = 0; n < 100; ++n) {
    const std::string ref = n == 0 ? base : base + "-" + std::to_string(n);
    // The empty old value makes git refuse a ref that exists already.
    std::vector<std::string> args{"-C", repo.string(), "update-ref", "-m", reason, ref, commit, ""};
    auto running = run_git(std::move(args), local_git());
    auto run = co_await std::move(running);
    if (!run) co_return Err(start_error_text(run.error()));
    if (run->status.success()) {
      auto pruning = prune_old_backups(repo, name);
      co_await std::move(pruning);
      co_return ref;
    }
    last_error = trimmed_git_text(failure_words(*run));
  }
  co_return Err(last_error);
}

namespace {

// Whether git's top level, git folder and common folder (the first three
// of `lines`) make `worktree` a linked worktree of its own.
VoidResult own_worktree_shape(const fs::path& worktree, const std::vector<std::string>& lines) {
  const fs::path toplevel = resolved_as_far_as_exists(lines[0]);
  if (toplevel != resolved_as_far_as_exists(worktree)) {
    return Err(path_text(worktree) + " is not a worktree of its own: git would work in " +
               path_text(toplevel));
  }
  if (resolved_as_far_as_exists(lines[1]) == resolved_as_far_as_exists(lines[2])) {
    return Err(path_text(worktree) + " is a repository's main checkout, not a task worktree");
  }
  return {};
}

VoidResult real_directory(const fs::path& worktree) {
  if (auto r = refuse_nul(worktree.native(), "Worktree path"); !r) return Err(r.error());
  struct stat st {};
  if (::lstat(worktree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err(path_text(worktree) + " is not a directory");
  }
  return {};
}

// A worktree of its own and where its HEAD is, asked of git at once.
struct OwnWorktree {
  std::string head;                   // HEAD's commit
  std::optional<std::string> branch;  // the branch HEAD is on; none when detached
};

// `confirm_own_worktree` and `worktree_head` in one git run. Ok(none) when
// the worktree is its own but git could not answer the HEAD part in the
// same run (an unborn branch): the caller asks as before.
asio::awaitable<Result<std::optional<OwnWorktree>>> own_worktree_with_head(fs::path worktree,
                                                                           CancelToken cancel) {
  if (auto dir = real_directory(worktree); !dir) co_return Err(dir.error());
  // "--symbolic-full-name" names the HEAD that follows it: a branch's full
  // ref, or "HEAD" when detached.
  auto asking = git_bytes(worktree,
                          {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir",
                           "--git-common-dir", "HEAD^{commit}", "--symbolic-full-name", "HEAD"},
                          local_git(cancel));
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) {
    auto confirming = confirm_own_worktree(worktree);
    if (VoidResult own = co_await std::move(confirming); !own) co_return Err(own.error());
    co_return std::optional<OwnWorktree>();
  }
  const std::vector<std::string> lines = answer_lines(*answer);
  if (lines.size() != 5) {
    co_return Err("git rev-parse gave no top level, git folder, common folder and HEAD for " +
                  path_text(worktree));
  }
  if (auto shape = own_worktree_shape(worktree, lines); !shape) co_return Err(shape.error());
  OwnWorktree out{lines[3], std::nullopt};
  if (lines[4].starts_with("refs/heads/")) out.branch = lines[4].substr(11);
  co_return std::optional<OwnWorktree>(std::move(out));
}

}  // namespace

asio::awaitable<VoidResult> confirm_own_worktree(fs::path worktree) {
  if (auto dir = real_directory(worktree); !dir) co_return Err(dir.error());
  auto asking = git_bytes(
      worktree,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"},
      local_git());
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) co_return Err(path_text(worktree) + " is not a git worktree: " + answer.error());
  const std::vector<std::string> lines = answer_lines(*answer);
  if (lines.size() != 3) {
    co_return Err("git rev-parse gave no top level, git folder and common folder for " +
                  path_text(worktree));
  }
  if (auto shape = own_worktree_shape(worktree, lines); !shape) co_return Err(shape.error());
  co_return VoidResult{};
}

namespace {

// The untracked files in git's `status --porcelain -z` output `status`
// (paths relative to `worktree`) that are larger than
// `kLargeUntrackedBytes`.
std::vector<std::string> large_untracked(const fs::path& worktree, std::string_view status) {
  std::vector<std::string> out;
  while (!status.empty()) {
    const std::size_t end = status.find('\0');
    const std::string_view entry = status.substr(0, end);
    if (entry.starts_with("?? ")) {
      const std::string path(entry.substr(3));
      struct stat st {};
      if (::lstat((worktree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uintmax_t>(st.st_size) > kLargeUntrackedBytes) {
        out.push_back(path);
      }
    }
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  return out;
}

// `snapshot_worktree_changes`, leaving out the untracked files larger than
// `kLargeUntrackedBytes` and naming them in `large`, and the untracked
// repositories of their own, named in `repos` (when given). Its git steps
// run the user's filters and fsmonitor; `cancel` ends them early.
asio::awaitable<Result<std::optional<std::string>>> snapshot_changes(
    fs::path worktree, std::string message, std::vector<std::string>& large, CancelToken cancel,
    std::optional<std::string> known_head = std::nullopt,
    std::vector<std::string>* repos = nullptr) {
  const bool linked_modules = kept_work_is_link(worktree / "node_modules");
  // A stat-based look first: a clean worktree (the common case at a
  // task's end) costs no hashing at all. Untracked files count whatever
  // the user's status settings say.
  std::vector<std::string> status_args{"--no-optional-locks",   "status",
                                       "--porcelain",           "-z",
                                       "--untracked-files=all", "--ignore-submodules=none"};
  auto looking = git_bytes(worktree, std::move(status_args), local_git(cancel));
  Result<std::string> status = co_await std::move(looking);
  if (!status) co_return Err(status.error());
  bool modules_link = false;
  const std::string listed = status_without_modules_link(*status, linked_modules, modules_link);
  if (listed.empty()) co_return std::optional<std::string>();
  auto sizing = [worktree, listed] {
    return std::pair(large_untracked(worktree, listed), untracked_repositories(worktree, listed));
  };
  auto [too_large, nested] = co_await run_blocking(std::move(sizing));
  large = std::move(too_large);
  if (repos) *repos = nested;

  Result<std::string> head = known_head ? Result<std::string>(*known_head) : Err(std::string());
  if (!known_head) {
    auto heading =
        git_output(worktree, {"rev-parse", "--verify", "HEAD^{commit}"}, local_git(cancel));
    head = co_await std::move(heading);
  }
  // An unborn branch (a folder an agent ran `git init` in): the snapshot
  // is a commit without a parent.
  bool unborn = false;
  if (!head) {
    auto probing = ref_target(worktree, "HEAD");
    Result<std::optional<std::string>> probed = co_await std::move(probing);
    if (!probed || *probed) co_return Err(head.error());
    unborn = true;
  }

  KeptWorkScratch scratch;
  if (!scratch.ok()) co_return Err("could not make a folder for a temporary index");
  const fs::path index = scratch.index();

  // The temporary index starts as a copy of the worktree's own, whose
  // stat data lets `add -A` skip every file that has not changed; without
  // one, it starts from HEAD's tree.
  auto locating = git_bytes(
      worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"}, local_git(cancel));
  Result<std::string> own_index = co_await std::move(locating);
  bool seeded = false;
  if (own_index) {
    // The copy keeps the original's time, which git compares with its
    // entries' to tell which of them it must hash after all.
    auto copy = [from = fs::path(answer_lines(*own_index).front()), to = index] {
      std::error_code ec;
      if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec) return false;
      const auto written = fs::last_write_time(from, ec);
      if (!ec) fs::last_write_time(to, written, ec);
      return !ec;
    };
    seeded = co_await run_blocking(std::move(copy));
  }
  if (!seeded) {
    std::vector<std::string> read_args{"read-tree", unborn ? std::string("--empty") : *head};
    auto reading = git_output(worktree, std::move(read_args), local_git(cancel), index);
    if (Result<std::string> read = co_await std::move(reading); !read) co_return Err(read.error());
  }
  std::vector<std::string> add_args{"add", "-A", "--", ":/"};
  if (modules_link) add_args.push_back(":(exclude,top)node_modules");
  for (const std::string& path : large) add_args.push_back(":(exclude,top,literal)" + path);
  // Kept by the step that drops them, whole: here they would be a bare
  // gitlink naming a commit that lives only in the folder.
  for (const std::string& path : nested) add_args.push_back(excluding_pathspec(path));
  auto adding = git_output(worktree, std::move(add_args), local_git(cancel), index);
  if (Result<std::string> added = co_await std::move(adding); !added) co_return Err(added.error());
  auto writing = git_output(worktree, {"write-tree"}, local_git(cancel), index);
  Result<std::string> tree = co_await std::move(writing);
  if (!tree) co_return Err(tree.error());
  // The empty tree (`mktree` of nothing) stands for an unborn HEAD's.
  std::vector<std::string> head_tree_args =
      unborn ? std::vector<std::string>{"mktree"}
             : std::vector<std::string>{"rev-parse", *head + "^{tree}"};
  auto head_tree_reading = git_output(worktree, std::move(head_tree_args), local_git(cancel));
  Result<std::string> head_tree = co_await std::move(head_tree_reading);
  if (!head_tree) co_return Err(head_tree.error());
  if (*tree == *head_tree) co_return std::optional<std::string>();

  std::vector<std::string> commit_args{"commit-tree", *tree};
  if (!unborn) commit_args.insert(commit_args.end(), {"-p", *head});
  commit_args.insert(commit_args.end(), {"-m", message});
  auto committing = git_output(worktree, std::move(commit_args), local_git(cancel));
  Result<std::string> commit = co_await std::move(committing);
  if (!commit) co_return Err(commit.error());
  co_return std::optional<std::string>(std::move(*commit));
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> snapshot_worktree_changes(fs::path worktree,
                                                                              std::string message) {
  std::vector<std::string> large;
  auto snapshotting =
      snapshot_changes(std::move(worktree), std::move(message), large, CancelToken::never());
  co_return co_await std::move(snapshotting);
}

asio::awaitable<Result<std::optional<std::string>>> snapshot_checkout_changes(
    fs::path dir, std::string message, std::vector<std::string>& large,
    std::vector<std::string>& repos, CancelToken cancel) {
  auto snapshotting = snapshot_changes(std::move(dir), std::move(message), large, std::move(cancel),
                                       std::nullopt, &repos);
  co_return co_await std::move(snapshotting);
}

namespace {

// A commit of the earlier work at a task's place, to keep unless the start
// point or an earlier backup reaches it already.
struct TaskWorkCandidate {
  std::string commit;
  bool uncommitted = false;
};

// A worktree of its own at the place (where the system puts them): what
// it holds, committed or not, as a candidate. No changes when there is no
// such worktree.
asio::awaitable<Result<std::optional<SavedChanges>>> snapshot_replaced_worktree(
    fs::path repo, fs::path worktree, std::string task_id,
    std::vector<TaskWorkCandidate>& candidates) {
  Result<fs::path> own = confine_to_worktrees(repo, worktree);
  if (own) {
    auto confirming = confirm_own_worktree(*own);
    VoidResult confirmed = co_await std::move(confirming);
    if (!confirmed) own = Err(confirmed.error());
  }
  if (!own) co_return std::optional<SavedChanges>();
  SavedChanges changes;
  std::string message =
      "chore: uncommitted work of task " + task_id + ", kept before its worktree was replaced";
  auto snapshotting = snapshot_changes(*own, std::move(message), changes.large,
                                       CancelToken::never(), std::nullopt, &changes.repos);
  Result<std::optional<std::string>> snapshot = co_await std::move(snapshotting);
  if (!snapshot) {
    co_return Err("could not save the uncommitted changes in " + path_text(worktree) + ": " +
                  snapshot.error());
  }
  changes.commit = *snapshot;
  if (*snapshot) {
    candidates.push_back({**snapshot, true});
  } else {
    auto heading = resolve_ref(*own, "HEAD^{commit}");
    std::optional<std::string> head = co_await std::move(heading);
    if (head) candidates.push_back({*head, false});
  }
  co_return std::optional<SavedChanges>(std::move(changes));
}

// Whether the start point, or work kept in this same run, reaches the
// candidate already.
asio::awaitable<bool> candidate_reached(fs::path repo, const TaskWorkCandidate& candidate,
                                        const std::optional<std::string>& base,
                                        const std::vector<KeptWork>& kept) {
  if (base) {
    auto on_base = is_ancestor(repo, candidate.commit, *base);
    if (co_await std::move(on_base)) co_return true;
  }
  for (const KeptWork& done : kept) {
    auto within = is_ancestor(repo, candidate.commit, done.commit);
    if (co_await std::move(within)) co_return true;
  }
  co_return false;
}

asio::awaitable<Result<std::vector<KeptWork>>> keep_task_work_candidates(
    fs::path repo, std::string branch, std::string task_id, std::optional<std::string> start,
    const std::vector<TaskWorkCandidate>& candidates) {
  const std::string start_ref = (start ? *start : std::string("HEAD")) + "^{commit}";
  auto basing = resolve_ref(repo, start_ref);
  std::optional<std::string> base = co_await std::move(basing);

  std::vector<KeptWork> kept;
  for (const TaskWorkCandidate& candidate : candidates) {
    auto reaching = candidate_reached(repo, candidate, base, kept);
    if (co_await std::move(reaching)) continue;
    auto looking = backup_reaching(repo, candidate.commit);
    if (std::optional<std::string> earlier = co_await std::move(looking)) {
      log::info("[WorktreeManager] The earlier work {} of task {} is kept already as {}",
                candidate.commit, task_id, *earlier);
      continue;
    }
    auto backing_up = keep_backup_ref(repo, branch, candidate.commit,
                                      "backup of task branch " + branch + " before it is reset");
    Result<std::string> ref = co_await std::move(backing_up);
    if (!ref) {
      co_return Err("could not keep commit " + candidate.commit + " of " + branch + ": " +
                    ref.error());
    }
    log::warn(
        "[WorktreeManager] Kept the earlier work of task {} ({}{}) as {} before replacing its "
        "worktree and branch",
        task_id, branch, candidate.uncommitted ? ", uncommitted changes included" : "", *ref);
    kept.push_back(KeptWork{branch, *ref, candidate.commit, candidate.uncommitted});
  }
  co_return kept;
}

}  // namespace

asio::awaitable<Result<std::vector<KeptWork>>> keep_task_work(fs::path repo, fs::path worktree,
                                                              std::string branch,
                                                              std::string task_id,
                                                              std::optional<std::string> start,
                                                              std::optional<SavedChanges>* saved) {
  std::vector<TaskWorkCandidate> candidates;
  auto snapshotting = snapshot_replaced_worktree(repo, worktree, task_id, candidates);
  Result<std::optional<SavedChanges>> changes = co_await std::move(snapshotting);
  if (!changes) co_return Err(changes.error());
  // The branch's own tip is not asked here: the step that resets it
  // (`door_add_worktree`) saves it, with the start point as here.
  // Every candidate is kept below (or reached already) unless this fails:
  // the snapshot is then the one the worktree's removal relies on.
  if (*changes && saved != nullptr) *saved = std::move(**changes);
  if (candidates.empty()) co_return std::vector<KeptWork>{};

  auto keeping = keep_task_work_candidates(repo, branch, task_id, start, candidates);
  co_return co_await std::move(keeping);
}

namespace {

tl::unexpected<DoorError> door_fail(DoorError::Kind kind, std::string message) {
  return tl::unexpected<DoorError>(DoorError{kind, std::move(message)});
}

// Runs the caller's check, if any: an error refuses the step.
asio::awaitable<DoorResult<void>> run_check(DropStep step) {
  if (!step.check) co_return DoorResult<void>{};
  auto checking = step.check();
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return door_fail(DoorError::Kind::refused, checked.error());
  co_return DoorResult<void>{};
}

// A branch name the door may hand to git.
asio::awaitable<DoorResult<void>> valid_branch(fs::path repo, std::string branch) {
  auto checking = check_branch_name(repo.string(), branch);
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return door_fail(DoorError::Kind::invalid, checked.error());
  co_return DoorResult<void>{};
}

// The commit `ref` names in `repo`, none when it does not exist. Any other
// failure is an error, never read as absent.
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

// Saves the tip `commit` of `ref` (named `name` in the backup) unless
// `start` contains it or another branch or backup ref reaches it.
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

// The branch HEAD of `dir` is on, or none when it is detached.
asio::awaitable<std::optional<std::string>> head_branch(fs::path dir) {
  auto asking = git_bytes(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"}, local_git());
  Result<std::string> name = co_await std::move(asking);
  if (!name) co_return std::nullopt;
  std::string branch = answer_lines(*name).front();
  if (branch.empty()) co_return std::nullopt;
  co_return branch;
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

// Saves the uncommitted changes of `dir` and, when `with_head`, its HEAD
// when nothing else reaches it: the work `reset --hard`, `clean` or
// removing the folder would drop. The backup is named after HEAD's branch,
// or `detached_name` on a detached HEAD. `known` is where HEAD is when
// the caller asked git a moment ago. The repositories of their own that
// the snapshot leaves out are named in `repos` (when given).
asio::awaitable<DoorResult<void>> save_worktree(fs::path dir, std::string detached_name,
                                                bool with_head, DropStep step, DoorReport& report,
                                                std::vector<std::string>& large,
                                                std::optional<OwnWorktree> known = std::nullopt,
                                                std::vector<std::string>* repos = nullptr) {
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
        step.cancel, known ? std::optional<std::string>(known->head) : std::nullopt, repos);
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

// Runs the step's git command in `dir` (with the engine's retries on a
// held lock) within `bound`; a failure is `step_failed`, and `ended` when
// the bound ended it.
asio::awaitable<DoorResult<void>> run_step(fs::path dir, std::vector<std::string> args,
                                           GitBound bound = local_git()) {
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

// The bound of a door step's git run that runs the user's hooks.
GitBound step_bound(const DropStep& step) { return GitBound{step.limit, step.cancel}; }

// Deletes the confined tree `path` (a link itself, never its target).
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

// Moves the large untracked files `large` of `dir` (left out of its
// snapshot) into the recovery folder of the repository's main checkout,
// before the step drops them; each is logged and put in `report`. One that
// cannot be moved fails the step.
asio::awaitable<DoorResult<void>> set_large_files_aside(fs::path dir,
                                                        std::vector<std::string> large,
                                                        DropStep step, DoorReport& report) {
  if (large.empty()) co_return DoorResult<void>{};
  auto locating =
      git_bytes(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, local_git());
  Result<std::string> common = co_await std::move(locating);
  if (!common) co_return door_fail(DoorError::Kind::save_failed, common.error());
  const fs::path common_dir(answer_lines(*common).front());
  const fs::path aside = recovery_root(common_dir.parent_path()) / recovery_timestamp();
  for (const std::string& path : large) {
    auto moving = [source = dir / path, target = aside / path] {
      return move_to_recovery(source, target);
    };
    Result<Moved> moved = co_await run_blocking(std::move(moving));
    if (!moved) {
      co_return door_fail(DoorError::Kind::save_failed,
                          "Could not move the large untracked file " + path_text(dir / path) +
                              " aside: " + moved.error() + "; nothing was dropped");
    }
    git_log().warn("{} is too large to keep in git: moved it aside to {} before {}",
                   path_text(dir / path), path_text(moved->target), step.reason);
    report.files_aside.push_back(moved->target);
  }
  co_return DoorResult<void>{};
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

}  // namespace

std::string status_without_modules_link(std::string_view status, bool linked, bool& modules_link) {
  std::string listed;
  while (!status.empty()) {
    const std::size_t end = status.find('\0');
    const std::string_view entry = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    if (linked && (entry == "?? node_modules" || entry == "?? node_modules/")) {
      modules_link = true;
      continue;
    }
    if (entry.empty()) continue;
    listed.append(entry);
    listed.push_back('\0');
  }
  return listed;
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

namespace {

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

}  // namespace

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

namespace {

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
asio::awaitable<DoorResult<void>> keep_submodule_work(fs::path dir, const DropStep& step,
                                                      std::vector<KeptWork>& saved,
                                                      std::vector<std::string>& large,
                                                      std::vector<std::string>& repos,
                                                      std::string prefix = {}, int depth = 0,
                                                      fs::path common = {}) {
  auto listing = git_bytes(dir, {"ls-files", "--stage", "-z"}, local_git(step.cancel));
  Result<std::string> listed = co_await std::move(listing);
  auto failed = [&](const std::string& what, const std::string& why) {
    return door_fail(DoorError::Kind::save_failed,
                     "Could not keep " + what + ": " + why + "; nothing was dropped");
  };
  if (!listed) co_return failed("the submodules of " + path_text(dir), listed.error());
  const std::vector<Gitlink> links = gitlinks_of(*listed, GitlinkListing::index);
  if (links.empty()) co_return DoorResult<void>{};
  if (common.empty()) {
    auto commoning = git_bytes(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                               local_git(step.cancel));
    Result<std::string> asked = co_await std::move(commoning);
    if (!asked) co_return failed("the submodule work in " + path_text(dir), asked.error());
    common = answer_lines(*asked).front();
  }
  std::optional<std::vector<std::string>> registered;
  for (const Gitlink& link : links) {
    const fs::path sub = dir / link.path;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(sub / ".git", ec))) continue;  // not checked out
    if (depth >= kSubmoduleDepthLimit) {
      co_return failed("the work of submodule " + path_text(sub),
                       "submodules are nested deeper than " + std::to_string(kSubmoduleDepthLimit) +
                           " levels there");
    }
    // A clone staged as a gitlink that no .gitmodules registers: its
    // repository lives in the folder and is kept whole, as an untracked one.
    if (fs::is_directory(fs::symlink_status(sub / ".git", ec))) {
      if (!registered) {
        auto reading = registered_submodule_paths(dir, step.cancel);
        Result<std::vector<std::string>> paths = co_await std::move(reading);
        if (!paths) co_return failed("the submodules of " + path_text(dir), paths.error());
        registered = std::move(*paths);
      }
      if (std::find(registered->begin(), registered->end(), link.path) == registered->end()) {
        repos.push_back(prefix + link.path);
        continue;
      }
    }
    // The inner ones first: their work is kept before this one's snapshot
    // records where they are.
    auto walking = keep_submodule_work(sub, step, saved, large, repos, prefix + link.path + "/",
                                       depth + 1, common);
    if (auto walked = co_await std::move(walking); !walked) co_return walked;
    std::vector<std::string> sub_large;
    std::vector<std::string> sub_repos;
    auto snapshotting = snapshot_changes(
        sub,
        "chore: uncommitted work in submodule " + path_text(sub) + ", kept before " + step.reason,
        sub_large, step.cancel, std::nullopt, &sub_repos);
    Result<std::optional<std::string>> snapshot = co_await std::move(snapshotting);
    if (!snapshot) co_return failed("the changes in submodule " + path_text(sub), snapshot.error());
    for (const std::string& file : sub_large) large.push_back(prefix + link.path + "/" + file);
    for (const std::string& repo : sub_repos) repos.push_back(prefix + link.path + "/" + repo);
    std::string commit;
    if (*snapshot) {
      commit = **snapshot;
    } else {
      auto heading = ref_target(sub, "HEAD");
      Result<std::optional<std::string>> head = co_await std::move(heading);
      if (!head) co_return failed("the HEAD of submodule " + path_text(sub), head.error());
      if (!*head) continue;  // an unborn branch holds no commit
      commit = **head;
    }
    auto keeping = keep_submodule_commit(common, sub, commit, step.cancel);
    Result<std::optional<KeptSubmoduleCommit>> kept = co_await std::move(keeping);
    if (!kept) co_return failed("the work of submodule " + path_text(sub), kept.error());
    // A commit the store lacked is work nothing else keeps: told as every
    // save is.
    if (*kept) {
      saved.push_back(KeptWork{"submodule " + prefix + link.path, (*kept)->ref, commit,
                               snapshot->has_value(), (*kept)->store.string()});
      if (step.kept) step.kept(saved.back());
    }
  }
  co_return DoorResult<void>{};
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
    auto saving = save_worktree(at.target, task_branch_of_worktree(path), true, step, report, large,
                                at.known, &own_repos);
    if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(saved.error());
    large.insert(large.end(), large_in_submodules.begin(), large_in_submodules.end());
    // The repositories of their own in it go with it: their work is kept
    // in the repository first.
    repos.insert(repos.end(), own_repos.begin(), own_repos.end());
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

asio::awaitable<Result<WorktreeHead>> worktree_head(fs::path worktree) {
  auto inspecting = own_worktree_with_head(worktree, CancelToken::never());
  Result<std::optional<OwnWorktree>> own = co_await std::move(inspecting);
  if (!own) co_return Err(own.error());
  if (*own) co_return WorktreeHead{std::move((*own)->head), std::move((*own)->branch)};
  auto heading = ref_target(worktree, "HEAD");
  Result<std::optional<std::string>> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());
  if (!*head) co_return Err(path_text(worktree) + " has no commit");
  auto naming = head_branch(worktree);
  std::optional<std::string> branch = co_await std::move(naming);
  co_return WorktreeHead{**head, std::move(branch)};
}

}  // namespace velkor::git
