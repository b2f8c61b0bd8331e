/*
 * Saves what a task's worktree and branch hold as refs under refs/velkor-backup/, so that both can
 * be replaced without losing commits or uncommitted files. `keep_task_work` drives it: it confirms
 * the worktree, turns uncommitted changes into a commit, adds the branch tip, and gives a ref to
 * each commit that nothing else it checks reaches. The snapshot works on a temporary index,
 * leaving the worktree's own index, its files and its branch as they were. A failure to save is
 * returned as an error, and the caller must then not go on to replace anything.
 */
#include "git/kept_work.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "git/git_cmd.h"
#include "git/recovery_files.h"
#include "git/repo_queries.h"
#include "git/worktree_paths.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/process.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A private folder for a temporary index, gone with its scope.
class KeptWorkScratch {
 public:
  KeptWorkScratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "velkor-kept-XXXXXX").string();
    // `mkdtemp` writes the chosen name into `pattern` itself. On failure `dir_` stays empty, which
    // is what `ok` reports and what keeps the destructor from removing anything.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~KeptWorkScratch() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the folder while the other object still used it.
  KeptWorkScratch(const KeptWorkScratch&) = delete;
  KeptWorkScratch& operator=(const KeptWorkScratch&) = delete;

  bool ok() const { return !dir_.empty(); }
  // Only a path: the file does not exist until git writes an index there.
  fs::path index() const { return dir_ / "index"; }

 private:
  fs::path dir_;
};

// Runs git -C `dir` `args` (with GIT_INDEX_FILE=`index` when given) and
// returns its trimmed standard output, or an error naming the command.
asio::awaitable<Result<std::string>> kept_work_git(const fs::path& dir,
                                                   std::vector<std::string> args,
                                                   const fs::path* index = nullptr) {
  ProcessSpec spec = git_cmd();
  if (index != nullptr) spec.env["GIT_INDEX_FILE"] = index->string();
  // Copied now because the loop below moves the arguments away, and the error texts still need the
  // command's name.
  const std::string command = args.empty() ? std::string() : args.front();
  spec.argv.push_back("-C");
  spec.argv.push_back(dir.string());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  auto executor = co_await asio::this_coro::executor;
  auto running = run_process(executor, std::move(spec));
  auto run = co_await std::move(running);
  if (!run)
    co_return Err("git " + command + " could not be started: " + start_error_text(run.error()));
  if (!run->status.success()) {
    co_return Err("git " + command + " failed: " + trimmed_git_text(run->err));
  }
  co_return trimmed_git_text(run->out);
}

// Resolves symbolic links in the part of the path that exists, so two spellings of one folder
// compare equal. If that fails, only "." and ".." are tidied away.
fs::path kept_work_resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// `lstat` looks at the link itself, so a link whose target is gone still counts; a missing path
// does not.
bool kept_work_is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The first backup ref that reaches `commit`, if any.
asio::awaitable<std::optional<std::string>> backup_reaching(const fs::path& repo,
                                                            const std::string& commit) {
  auto listing = kept_work_git(repo, {"for-each-ref", "--count=1", "--contains", commit,
                                      "--format=%(refname)", "refs/velkor-backup/"});
  Result<std::string> found = co_await std::move(listing);
  // A failed lookup counts as no backup: at worst a second ref is made, whereas the opposite guess
  // could lose the work.
  if (!found || found->empty()) co_return std::nullopt;
  co_return *found;
}

}  // namespace

asio::awaitable<Result<std::string>> keep_backup_ref(fs::path repo, std::string name,
                                                     std::string commit, std::string reason) {
  const std::string base = "refs/velkor-backup/" + name + "/" + recovery_timestamp();
  std::string last_error;
  // Names are tried as base, base-1 and so on to base-99, since two backups may get the same
  // timestamp. Any refusal by git moves on to the next name, so a lasting fault is reported only
  // after the hundredth try, with git's last words. A git that cannot start ends the loop at once.
  for (int n = 0; n < 100; ++n) {
    const std::string ref = n == 0 ? base : base + "-" + std::to_string(n);
    // The empty old value makes git refuse a ref that exists already.
    std::vector<std::string> args{"-C", repo.string(), "update-ref", "-m", reason, ref, commit, ""};
    auto running = run_git(std::move(args));
    auto run = co_await std::move(running);
    if (!run) co_return Err(start_error_text(run.error()));
    if (run->status.success()) co_return ref;
    last_error = trimmed_git_text(run->err);
  }
  co_return Err(last_error);
}

asio::awaitable<VoidResult> confirm_own_worktree(fs::path worktree) {
  // Has to come before `lstat`, which reads a C string and would check a shorter path if a NUL
  // stood inside.
  if (auto r = refuse_nul(worktree.native(), "Worktree path"); !r) co_return Err(r.error());
  struct stat st {};
  // A symbolic link to a directory is refused too, because `lstat` does not follow it.
  if (::lstat(worktree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return Err(path_text(worktree) + " is not a directory");
  }
  auto asking = kept_work_git(worktree, {"rev-parse", "--path-format=absolute", "--show-toplevel",
                                         "--git-dir", "--git-common-dir"});
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) co_return Err(path_text(worktree) + " is not a git worktree: " + answer.error());
  std::vector<std::string> lines;
  std::size_t from = 0;
  // The answer is already trimmed, so three paths have two newlines between them and give three
  // lines. A path that holds a newline gives more and is refused by the count below.
  while (from <= answer->size()) {
    const std::size_t nl = answer->find('\n', from);
    lines.push_back(answer->substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  if (lines.size() != 3) {
    co_return Err("git rev-parse gave no top level, git folder and common folder for " +
                  path_text(worktree));
  }
  const fs::path toplevel = kept_work_resolved(lines[0]);
  // In a plain folder inside a repository git walks up to the enclosing one. For /r/wt/a without a
  // .git of its own the top level would be /r, and a snapshot would take in the wrong tree.
  if (toplevel != kept_work_resolved(worktree)) {
    co_return Err(path_text(worktree) + " is not a worktree of its own: git would work in " +
                  path_text(toplevel));
  }
  // A linked worktree has its own git folder under the common one's "worktrees" directory; in a
  // main checkout the two are the same.
  if (kept_work_resolved(lines[1]) == kept_work_resolved(lines[2])) {
    co_return Err(path_text(worktree) + " is a repository's main checkout, not a task worktree");
  }
  co_return VoidResult{};
}

// Returns the id of a new commit on top of HEAD, or an empty optional when there is nothing
// uncommitted. No ref points at that commit yet, so the caller must make one before git's garbage
// collection may drop it.
asio::awaitable<Result<std::optional<std::string>>> snapshot_worktree_changes(fs::path worktree,
                                                                              std::string message) {
  auto heading = kept_work_git(worktree, {"rev-parse", "--verify", "HEAD^{commit}"});
  Result<std::string> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());

  KeptWorkScratch scratch;
  if (!scratch.ok()) co_return Err("could not make a folder for a temporary index");
  const fs::path index = scratch.index();

  // Starts the temporary index from HEAD. From an empty index, `add -A` would skip tracked files
  // that match an ignore rule, and the snapshot would show them as deleted.
  auto reading = kept_work_git(worktree, {"read-tree", *head}, &index);
  if (Result<std::string> read = co_await std::move(reading); !read) co_return Err(read.error());
  std::vector<std::string> add_args{"add", "-A"};
  // An ignore rule written as "node_modules/" matches only directories, so a link of that name
  // would be added to the snapshot. A real directory is left to the ignore rules.
  if (kept_work_is_link(worktree / "node_modules")) {
    add_args.insert(add_args.end(), {"--", ":(exclude,top)node_modules"});
  }
  auto adding = kept_work_git(worktree, std::move(add_args), &index);
  if (Result<std::string> added = co_await std::move(adding); !added) co_return Err(added.error());
  auto writing = kept_work_git(worktree, {"write-tree"}, &index);
  Result<std::string> tree = co_await std::move(writing);
  if (!tree) co_return Err(tree.error());
  auto head_tree_reading = kept_work_git(worktree, {"rev-parse", *head + "^{tree}"});
  Result<std::string> head_tree = co_await std::move(head_tree_reading);
  if (!head_tree) co_return Err(head_tree.error());
  // Equal tree ids mean equal content, so a snapshot would add nothing to HEAD.
  if (*tree == *head_tree) co_return std::optional<std::string>();

  auto committing = kept_work_git(worktree, {"commit-tree", *tree, "-p", *head, "-m", message});
  Result<std::string> commit = co_await std::move(committing);
  if (!commit) co_return Err(commit.error());
  co_return std::optional<std::string>(std::move(*commit));
}

asio::awaitable<Result<std::vector<KeptWork>>> keep_task_work(fs::path repo, fs::path worktree,
                                                              std::string branch,
                                                              std::string task_id,
                                                              std::optional<std::string> start) {
  struct Candidate {
    std::string commit;
    bool uncommitted = false;
  };
  std::vector<Candidate> candidates;

  // A worktree of its own at the place (where the system puts them): what
  // it holds, committed or not.
  Result<fs::path> own = confine_to_worktrees(repo, worktree);
  // Failing either check is no error: the place is then not read at all, and only the branch tip
  // is considered.
  if (own) {
    auto confirming = confirm_own_worktree(*own);
    VoidResult confirmed = co_await std::move(confirming);
    if (!confirmed) own = Err(confirmed.error());
  }
  if (own) {
    std::string message =
        "chore: uncommitted work of task " + task_id + ", kept before its worktree was replaced";
    auto snapshotting = snapshot_worktree_changes(*own, std::move(message));
    Result<std::optional<std::string>> snapshot = co_await std::move(snapshotting);
    // Stops everything, since going on would let the caller replace changes that were not saved.
    if (!snapshot) {
      co_return Err("could not save the uncommitted changes in " + path_text(worktree) + ": " +
                    snapshot.error());
    }
    if (*snapshot) {
      // HEAD is this commit's parent, so the committed work comes along and needs no candidate of
      // its own.
      candidates.push_back({**snapshot, true});
    } else {
      // HEAD may be detached or on another branch, so it is taken besides the branch tip.
      auto heading = resolve_ref(*own, "HEAD^{commit}");
      std::optional<std::string> head = co_await std::move(heading);
      if (head) candidates.push_back({*head, false});
    }
  }
  auto tipping = resolve_ref(repo, "refs/heads/" + branch + "^{commit}");
  std::optional<std::string> tip = co_await std::move(tipping);
  if (tip) candidates.push_back({*tip, false});
  if (candidates.empty()) co_return std::vector<KeptWork>{};

  // When the start does not resolve, `base` stays empty and no candidate is passed over as already
  // contained in it.
  const std::string start_ref = (start ? *start : std::string("HEAD")) + "^{commit}";
  auto basing = resolve_ref(repo, start_ref);
  std::optional<std::string> base = co_await std::move(basing);

  std::vector<KeptWork> kept;
  // Order matters: the snapshot comes before the tip. With tip T and snapshot S made on T, S gets
  // a ref, T is then found to be an ancestor of S, and one ref holds both.
  for (const Candidate& candidate : candidates) {
    if (base) {
      auto on_base = is_ancestor(repo, candidate.commit, *base);
      if (co_await std::move(on_base)) continue;
    }
    bool covered = false;
    for (const KeptWork& done : kept) {
      auto within = is_ancestor(repo, candidate.commit, done.commit);
      if (co_await std::move(within)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    auto looking = backup_reaching(repo, candidate.commit);
    if (std::optional<std::string> earlier = co_await std::move(looking)) {
      log::info("[WorktreeManager] The earlier work {} of task {} is kept already as {}",
                candidate.commit, task_id, *earlier);
      // Such work is not added to `kept`, so an empty result can also mean that earlier backups
      // hold everything.
      continue;
    }
    auto backing_up = keep_backup_ref(repo, branch, candidate.commit,
                                      "backup of task branch " + branch + " before it is reset");
    Result<std::string> ref = co_await std::move(backing_up);
    if (!ref) {
      // Refs made for earlier candidates stay in place, and a later call finds them through
      // `backup_reaching`.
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

}  // namespace velkor::workflow
