// Submodules at the work door. The submodules checked out in a task
// worktree keep their objects in the worktree's own part of the
// repository, which goes with it: before the worktree is removed, each
// one's work is committed and fetched to where it outlives the worktree
// (`keep_submodule_work`), innermost first, and told as every save is. A
// clone staged as a gitlink that no .gitmodules registers is a repository
// of its own, kept whole with the others (nested_repos.h).
#include <algorithm>
#include <system_error>
#include <utility>

#include "git/git_cmd.h"
#include "git/gitlinks.h"
#include "git/nested_repos.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "git/work_on_branch.h"
#include "util/os_error.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<DoorResult<void>> keep_submodule_work(fs::path dir, const DropStep& step,
                                                      std::vector<KeptWork>& saved,
                                                      std::vector<std::string>& large,
                                                      std::vector<std::string>& repos,
                                                      std::string prefix, int depth,
                                                      fs::path common) {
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

}  // namespace velkor::git
