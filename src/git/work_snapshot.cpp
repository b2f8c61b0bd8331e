// The work door's save of uncommitted changes: everything uncommitted in a
// checkout, untracked files included (ignored ones not), committed on top of
// its HEAD from a temporary index (`snapshot_worktree_changes`,
// `snapshot_checkout_changes`, work_door.h), so neither the checkout's own
// index, its files nor any branch moves. What the snapshot leaves out is
// named for the step that drops it to keep another way: a `node_modules`
// link (no work), untracked files too large for git (work_large_files.cpp)
// and repositories of their own inside (nested_repos.h), which would
// otherwise become a bare gitlink naming a commit that lives only in the
// folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "git/git_cmd.h"
#include "git/nested_repos.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/blocking.h"
#include "util/text_lines.h"

namespace velkor::git {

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

}  // namespace

bool kept_work_is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

asio::awaitable<Result<std::optional<std::string>>> snapshot_changes(
    fs::path worktree, std::string message, std::vector<std::string>& large, CancelToken cancel,
    std::optional<std::string> known_head, std::vector<std::string>* repos,
    std::optional<std::vector<std::string>>* ignored) {
  const bool linked_modules = kept_work_is_link(worktree / "node_modules");
  // A stat-based look first: a clean worktree (the common case at a
  // task's end) costs no hashing at all. Untracked files count whatever
  // the user's status settings say.
  std::vector<std::string> status_args{"--no-optional-locks",   "status",
                                       "--porcelain",           "-z",
                                       "--untracked-files=all", "--ignore-submodules=none"};
  // Ignored folders as git's ignore patterns name them, never walked into:
  // the untracked entries stay exactly those of the look without them.
  if (ignored) status_args.emplace_back("--ignored=matching");
  auto looking = git_bytes(worktree, std::move(status_args), local_git(cancel));
  Result<std::string> status = co_await std::move(looking);
  if (!status) co_return Err(status.error());
  if (ignored) {
    std::string rest;
    *ignored = ignored_folders_of(*status, &rest);
    *status = std::move(rest);
  }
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

std::string status_without_modules_link(std::string_view status, bool linked, bool& modules_link) {
  std::string listed;
  for (const std::string_view entry : split_nul_entries(status)) {
    if (linked && (entry == "?? node_modules" || entry == "?? node_modules/")) {
      modules_link = true;
      continue;
    }
    listed.append(entry);
    listed.push_back('\0');
  }
  return listed;
}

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

}  // namespace velkor::git
