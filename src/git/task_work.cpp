// Keeping a task's earlier work before its worktree and branch are
// replaced (`keep_task_work`, work_door.h). Before a task branch that holds
// commits its new start point lacks is reset, and before a task worktree
// holding changes is removed, that work is put under a backup ref,
// refs/velkor-backup/<branch>/<timestamp> (the form the plan branch's
// backups take): uncommitted changes are first committed on top of the
// worktree's HEAD from a temporary index (work_snapshot.cpp). Work that the
// start point or an earlier backup reaches already is not kept again.
#include <utility>

#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "git/worktree_paths.h"
#include "util/logging.h"
#include "util/os_error.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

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

}  // namespace velkor::git
