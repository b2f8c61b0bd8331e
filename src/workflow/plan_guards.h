// Which plan execution stands in the way of a command that changes a plan's
// branch, worktrees or tasks.json: another one that is Running over the same
// plan folder, or over the same plan branch or the same folder of task
// worktrees in the same repository. Two executions of one plan (a resume or
// rerun beside the paused original), and two plans whose titles give one
// branch or one worktree folder ("Add login", "Add/login"), are caught alike.
//
// And who owns what a plan execution made: its plan folder's tasks.json,
// its plan branch, its task worktrees and their branches belong to the
// execution over them whose start was accepted last (the order of starts,
// not of registration). An older one (the paused run that a resume took
// over, or one started before another over the same folder) leaves them
// alone, and the check runs at the door right before each drop; a start
// never takes over a plan branch that another plan's unmerged work holds.
// Starts, resumes, reruns and clean-ups of one plan folder take the
// folder's lock (`plan_folder_locks`), so they never interleave. Across
// processes, the one whose execution runs a plan folder holds its lock
// (plan_folder_lock.h) and every other process's command over it is
// refused.
//
// Free functions over the plan store; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acp/key_lock.h"
#include "git/checkout_merge.h"
#include "git/work_door.h"
#include "model/models.h"
#include "workflow/plan_folder_lock.h"

namespace velkor::workflow {

class EventRouter;
class PlanExecutionStore;
class WorkflowOrchestrator;

// What a plan execution occupies: its folder, its repository, its plan
// branch (none before the plan has one) and the folder of its task
// worktrees under <repo>/worktrees/, named after the sanitised plan title
// (empty for an empty title).
struct PlanFootprint {
  std::string folder_key;  // the plan folder, made absolute and normal
  std::string repo_key;    // `merge_lock_key` of the repository
  std::optional<std::string> plan_branch;
  std::string worktree_folder;
};

// The footprint of `plan`; `plan_branch` stands in for the plan's own
// recorded branch when given (a start that is about to choose one).
PlanFootprint plan_footprint(const model::PlanExecution& plan,
                             std::optional<std::string> plan_branch = std::nullopt);

// Whether `a` and `b` share a plan folder, or a plan branch or a worktree
// folder in one repository.
bool footprints_overlap(const PlanFootprint& a, const PlanFootprint& b);

// A Running execution other than `except_id` whose footprint overlaps
// `footprint`; none when there is no such execution.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_running_over(
    PlanExecutionStore& store, PlanFootprint footprint, std::string except_id);

// "Plan execution <id> is still running: pause or stop it first"
std::string still_running_error(std::string_view plan_execution_id);

// The footprint `plan` has once started: its recorded plan branch, or else
// the branch its title gives (a plan that is still in its start has not
// recorded one yet).
PlanFootprint start_footprint(const model::PlanExecution& plan);

// For the start of `plan`: a Running execution other than `plan` whose start
// footprint overlaps that of `plan`; none when there is no such execution.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_running_over_start(
    PlanExecutionStore& store, model::PlanExecution plan);

// Why `starting` may not start while `running` runs: `still_running_error`
// when the two share the plan folder; otherwise the error names the running
// execution, its title and the plan branch or worktree folder they share.
std::string start_refusal_error(const model::PlanExecution& running,
                                const model::PlanExecution& starting);

// The execution that owns what `plan` made and recorded when `plan` no
// longer does: the last execution whose start was accepted after that of
// `plan` (any started one when `plan` never started) and whose footprint
// overlaps that of `plan` (a resume or rerun over the same plan folder, or
// a plan over the same plan branch or worktree folder of the repository).
// None while `plan` owns them.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_newer_owner(
    PlanExecutionStore& store, model::PlanExecution plan);

// Plan folder key (`PlanFootprint::folder_key`) → the mutex that a start,
// a resume, a rerun and a clean-up of that folder hold, process-wide.
acp::KeyLocks& plan_folder_locks();

// A hold on the plan folder of `plan` and on what it occupies in its
// repository (plan_folder_lock.h) for a command over it: refused with
// `running_elsewhere_error` while another process runs that folder, with
// `occupied_elsewhere_error` while another process runs a plan on its plan
// branch or worktree folder.
Result<PlanFolderHold> hold_folder_of(const model::PlanExecution& plan);

// Lets go of the folder hold that the execution `plan_execution_id` took at
// its start once it has ended: it is no longer Running and no completion
// of its tasks is under way. Nothing while it still runs.
boost::asio::awaitable<void> release_folder_once_ended(WorkflowOrchestrator& orchestrator,
                                                       std::string plan_execution_id);

// "Plan execution <plan> no longer owns its plan branch, worktrees and
// tasks.json: plan execution <owner> ('<title>') took them over"
std::string no_longer_owner_text(const model::PlanExecution& plan,
                                 const model::PlanExecution& owner);

// For the start of `plan`: the newest execution over another plan folder
// that recorded the plan branch this start would take (in the same
// repository), has started, and whose work that branch still holds (the
// branch exists and its merge target does not contain it). None when the
// branch is free.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_unmerged_holder(
    PlanExecutionStore& store, model::PlanExecution plan);

// Why `starting` may not take the plan branch `holder` holds: names the
// branch and the holder, and what frees it.
std::string unmerged_holder_error(const model::PlanExecution& holder,
                                  const model::PlanExecution& starting);

// The owner check for a step of `plan` that drops work in its worktrees or
// on its branches (the door's `DropStep::check`), run right before the
// step: refused with `no_longer_owner_text` once a newer execution has
// taken them over.
git::DropCheck owner_drop_check(std::shared_ptr<PlanExecutionStore> store,
                                model::PlanExecution plan);

// Announces each backup ref the door saves for a step of `plan_execution_id`
// as TaskWorkKept of `task_id` (empty for the plan's branch or checkout).
git::KeptNotice announce_kept(std::shared_ptr<EventRouter> router, std::string plan_execution_id,
                              std::string task_id);

// The first step of a plan's work in the checkout `cwd` (a start, a task's
// merge): a merge that a process of the system left there unfinished is
// backed out (git::back_out_left_merge), each backup announced as
// TaskWorkKept of the plan and task that merge was for. An error, touching
// nothing, when a merge the user started (or another live process runs) is
// in progress there, or the back out failed. Otherwise the checkout's
// place as the look found it (where `branch`, or HEAD's branch, stands),
// for a merge into it that follows under the same lock; none when a merge
// was backed out.
boost::asio::awaitable<Result<std::optional<git::CheckoutPlace>>> clear_left_merge(
    std::shared_ptr<EventRouter> router, std::string cwd,
    std::optional<std::string> branch = std::nullopt);

}  // namespace velkor::workflow
