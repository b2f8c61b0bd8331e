// The completion of a plan task whose workflow succeeded: what the agents
// left uncommitted in the task's worktree is committed, the task branch is
// merged into the plan's checkout under the repository's merge lock (an
// agent helps with conflicts, conflict_resolution.cpp), the task is recorded
// Completed or Failed in the plan store, tasks.json and the plan's graph,
// the tasks it unblocks are launched while the plan is Running, and the
// plan ends once none of its tasks can run any more.
//
// A completion marks its task as under way for its whole run, so a stop or
// pause of the plan leaves the task to it, and a second completion of the
// same task does nothing. A worktree is removed only once its branch is
// merged; a failed task's worktree stays with its work for the user. What
// the removal of a merged worktree still has to keep (written after the
// check) fails the task, kept on an announced backup ref.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "acp/key_lock.h"
#include "git/checkout_merge.h"
#include "git/work_on_branch.h"
#include "git/worktree_manager.h"
#include "git/worktree_merge.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_task_run.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

// Merges the task's worktree into the plan's checkout (the caller holds the
// repository's merge lock) from where its HEAD was found clean (`at`; asked
// again without it), with the resolver agent's help on conflicts
// (`resolved` is then set: the resolver may have worked in the worktree).
// Nothing when the task's work is merged; otherwise why not.
asio::awaitable<std::optional<RunFailure>> merge_task_worktree(
    WorkflowOrchestrator& self, const PlanTaskRun& run, const model::PlanExecution& plan,
    const std::string& worktree, std::optional<git::WorktreeHead> at, bool& resolved,
    CancelToken quit, FinishingGate::Hold& finishing) {
  // The merge's git steps end on the plan's stop and on a quit that waits
  // for them no longer.
  CancelSource ended;
  auto on_stop = self.plan_cancels->token(run.plan_execution_id).on_cancel([ended]() mutable {
    ended.cancel();
  });
  auto on_quit = quit.on_cancel([ended]() mutable { ended.cancel(); });
  auto merging = git::merge_worktree(
      plan.plan_branch, plan.cwd, worktree, owner_drop_check(self.plan_store, plan),
      announce_kept(self.event_router, run.plan_execution_id, run.task_id), ended.token(),
      std::move(at));
  git::MergeResult result = co_await std::move(merging);
  if (result.is_merged()) {
    self.event_router->emit(WorkflowEvent{
        WorkflowEvent::WorktreeMerged{run.plan_execution_id, run.task_id, false, {}}});
    co_return std::nullopt;
  }
  if (const git::MergeResult::Conflicts* conflicts = result.as_conflicts()) {
    std::vector<std::string> files = conflicts->paths;
    resolved = true;
    // The resolver's turn may be long: the plan's launches need not wait
    // for it.
    finishing.release();
    auto resolving =
        self.resolve_merge_conflicts(run.plan_execution_id, run.task_id, run.workflow_execution_id,
                                     plan.cwd, plan.plan_branch, worktree, std::move(files));
    VoidResult resolved = co_await std::move(resolving);
    if (resolved) co_return std::nullopt;
    co_return RunFailure{"", resolved.error()};
  }
  const std::string& message = result.as_failed()->message;
  log::warn("[Worktree] Merge error for task {}: {}", run.task_id, message);
  co_return RunFailure{"Merge of the task's work into " +
                           plan.plan_branch.value_or(std::string("the plan checkout")) + " failed",
                       message};
}

// What the removal of a merged worktree had to keep was written after the
// check that the plan branch holds the task's work (by a process the task
// left running): it is on a backup ref only, or set aside as a file too
// large for git, so the task is not Completed.
std::optional<RunFailure> late_work_failure(const git::DoorReport& late,
                                            const std::string& worktree) {
  if (late.kept.empty() && late.files_aside.empty()) return std::nullopt;
  const std::string where = late.describe();
  log::warn("[Worktree] Work appeared in {} after its merge; it is {}", worktree, where);
  return RunFailure{"Check that the plan branch holds the task's work",
                    "the task's worktree changed after its work was merged; what changed is " +
                        where + ", not on the plan branch"};
}

// Brings the work of the task `task` of `plan` onto the plan branch: a task
// without a worktree ran in the plan's checkout; a worktree's leftovers are
// committed, then, under the repository's merge lock, its branch is merged
// and the worktree removed. Nothing when the work is on the plan branch;
// otherwise why it is not (the worktree then stays, with everything in it).
asio::awaitable<std::optional<RunFailure>> bring_task_work_to_plan(WorkflowOrchestrator& self,
                                                                   const PlanTaskRun& run,
                                                                   const model::PlanExecution& plan,
                                                                   const model::PlanTask& task,
                                                                   FinishingGate::Hold& finishing) {
  // The task ran in the plan's checkout: its work is there already.
  if (!task.worktree_path) co_return std::nullopt;
  const std::string& task_id = run.task_id;
  const std::string worktree = *task.worktree_path;
  auto committing = git::commit_task_worktree_changes(
      worktree, task_id, self.plan_cancels->token(run.plan_execution_id));
  Result<git::WorktreeCommit> committed = co_await std::move(committing);
  if (!committed) {
    // Merging now would leave the uncommitted work behind, and removing
    // the worktree after the merge would lose it: the task fails instead.
    log::warn("[Worktree] Auto-commit failed for task {}: {}", task_id, committed.error());
    log::warn("[Worktree] Keeping worktree {} for manual inspection after merge failure", worktree);
    co_return RunFailure{"Auto-commit of the task's changes failed", committed.error()};
  }
  auto not_held = [&](const std::string& why) {
    log::warn("[Worktree] The plan branch does not hold the work of task {}: {}", task_id, why);
    log::warn("[Worktree] Keeping worktree {} for manual inspection after merge failure", worktree);
    return RunFailure{"Check that the plan branch holds the task's work", why};
  };
  // Only what the plan branch holds may go with the worktree. The
  // worktree's half of that check runs before the merge lock is taken:
  // nothing works in the worktree until its merge is done, so the merges
  // of other tasks need not wait for it.
  const std::optional<git::WorktreeHead>& clean_at = committed->clean_at;
  auto checking_worktree = git::check_work_committed(
      plan.cwd, worktree, self.plan_cancels->token(run.plan_execution_id),
      clean_at ? std::optional<std::string>(clean_at->commit) : std::nullopt);
  Result<std::string> head = co_await std::move(checking_worktree);
  if (!head) co_return not_held(head.error());
  self.event_router->emit(
      WorkflowEvent{WorkflowEvent::TaskMerging{run.plan_execution_id, task_id}});

  {
    // Unlike the launches, the merges stay one at a time: each one merges
    // into the same plan checkout (its index, its files, HEAD and the plan
    // branch's tip), and a second merge there would work on a half-done
    // first one; a conflict's resolution also needs the checkout to itself.
    acp::KeyLock merge_lock(self.merge_locks, merge_lock_key(plan.cwd));
    co_await merge_lock.acquire();
    const std::string into = plan.plan_branch.value_or(std::string("the plan checkout"));
    // A merge a process of ours left here goes first; one of the user's
    // stops this one.
    // The look also reads where the plan branch stands, which the merge's
    // mark records.
    auto clearing = clear_left_merge(self.event_router, plan.cwd, plan.plan_branch);
    Result<std::optional<git::CheckoutPlace>> cleared = co_await std::move(clearing);
    if (!cleared) {
      co_return RunFailure{"Merge of the task's work into " + into + " failed", cleared.error()};
    }
    // Marked for its whole run in the user's checkout: a quit waits for it
    // or backs it out, and a crash leaves a mark the next step backs out.
    auto beginning = git::CheckoutMerge::begin(
        plan.cwd, plan.plan_branch, *head, run.plan_execution_id, task_id,
        owner_drop_check(self.plan_store, plan),
        announce_kept(self.event_router, run.plan_execution_id, task_id), std::move(*cleared));
    Result<git::CheckoutMerge> marked = co_await std::move(beginning);
    if (!marked) {
      co_return RunFailure{"Merge of the task's work into " + into + " failed", marked.error()};
    }
    bool resolved = false;
    auto merging = merge_task_worktree(self, run, plan, worktree, clean_at, resolved,
                                       marked->quit(), finishing);
    if (std::optional<RunFailure> failure = co_await std::move(merging)) {
      log::warn("[Worktree] Keeping worktree {} for manual inspection after merge failure",
                worktree);
      co_return failure;
    }
    // The resolver may have committed in the worktree, or left changes
    // there: its whole check runs again.
    auto checking = resolved
                        ? git::check_work_on_branch(plan.plan_branch, plan.cwd, worktree,
                                                    self.plan_cancels->token(run.plan_execution_id))
                        : git::check_commit_on_branch(plan.plan_branch, plan.cwd, *head);
    if (VoidResult held = co_await std::move(checking); !held) co_return not_held(held.error());
  }
  // The merged worktree and its branch go once the merge lock is free: the
  // next task's merge need not wait for them. Only while this execution
  // still owns them.
  auto late = std::make_shared<std::vector<git::KeptWork>>();
  git::KeptNotice announce = announce_kept(self.event_router, run.plan_execution_id, task_id);
  git::KeptNotice keep_late = [announce, late](const git::KeptWork& kept) {
    if (announce) announce(kept);
    late->push_back(kept);
  };
  git::DoorReport saved;
  auto removing =
      git::remove_worktree(plan.cwd, task_id, worktree, {}, owner_drop_check(self.plan_store, plan),
                           std::move(keep_late), &saved);
  (void)co_await std::move(removing);
  // The backup refs were announced as they were made; the files set aside
  // are announced here.
  for (const std::filesystem::path& file : saved.files_aside) {
    self.event_router->emit(WorkflowEvent{WorkflowEvent::TaskFolderMovedAside{
        run.plan_execution_id, task_id, worktree, file.string()}});
  }
  // The refs come from the notices, not the report: a removal that saved
  // and then failed hands back no report, but its saves count all the same.
  saved.kept = *late;
  co_return late_work_failure(saved, worktree);
}

// Launches the unblocked tasks while the plan is Running.
asio::awaitable<void> launch_unblocked(WorkflowOrchestrator& self,
                                       const std::string& plan_execution_id,
                                       std::vector<std::string> unblocked) {
  auto refreshing = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> now = co_await std::move(refreshing);
  if (now && now->status == model::ExecutionStatus::Running) {
    self.event_router->emit(
        WorkflowEvent{WorkflowEvent::PlanTasksUnblocked{plan_execution_id, unblocked}});
    auto executor = co_await asio::this_coro::executor;
    for (std::string& id : unblocked) {
      self.spawn_plan_task_launch(executor, plan_execution_id, std::move(id));
    }
  } else {
    log::info("[Plan Execution] Plan {} is no longer Running — skipping {} unblocked task(s)",
              plan_execution_id, unblocked.size());
  }
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::on_task_workflow_completed(
    std::string plan_execution_id, std::string plan_task_id, std::string workflow_execution_id) {
  // Background work holds the orchestrator for as long as it runs.
  auto self = shared_from_this();
  const std::string& P = plan_execution_id;
  const std::string& T = plan_task_id;

  {
    // Shared: the mark is ordered against a stop or pause of the plan, not
    // against its launches under way.
    acp::KeyRwLock lifecycle(plan_lifecycle_locks, P);
    co_await lifecycle.acquire_shared();
    if (!mark_task_completing(P, T)) {
      log::info("[Plan Execution] Task {} of plan {} is being completed already; nothing to do", T,
                P);
      co_return VoidResult{};
    }
  }
  auto executor = co_await asio::this_coro::executor;
  CompletingMark mark(self, executor, P, T);

  // Until its end is recorded, the plan's launches not yet begun wait for it.
  FinishingGate::Hold finishing = finishing_gate->hold(P);
  const PlanTaskRun run{P, T, workflow_execution_id};
  std::optional<RunFailure> failure;
  auto getting = plan_store->get_plan(P);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (plan) {
    if (auto found = plan->tasks.find(T); found != plan->tasks.end()) {
      auto bringing = bring_task_work_to_plan(*this, run, *plan, found->second, finishing);
      failure = co_await std::move(bringing);
    }
  }

  const std::uint32_t coordinator_turns = coordinator_turns_of(*this, run);
  if (failure) {
    auto recording = record_run_failed(*this, run, *failure, coordinator_turns);
    co_await std::move(recording);
    finishing.release();
    auto releasing = mark.release();
    co_await std::move(releasing);
    co_return VoidResult{};
  }

  auto recording = record_run_completed(*this, run, coordinator_turns);
  Result<std::vector<std::string>> unblocked = co_await std::move(recording);
  finishing.release();
  if (!unblocked) co_return Err(unblocked.error());
  if (!unblocked->empty()) {
    auto launching = launch_unblocked(*this, P, std::move(*unblocked));
    co_await std::move(launching);
  }

  auto releasing = mark.release();
  co_await std::move(releasing);
  co_return VoidResult{};
}

}  // namespace velkor::workflow
