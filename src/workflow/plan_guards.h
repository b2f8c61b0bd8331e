// Which plan execution stands in the way of a command that changes a plan's
// branch, worktrees or tasks.json: another one that is Running over the same
// plan folder, or over the same plan branch or the same folder of task
// worktrees in the same repository. Two executions of one plan (a resume or
// rerun beside the paused original), and two plans whose titles give one
// branch or one worktree folder ("Add login", "Add/login"), are caught alike.
//
// Free functions over the plan store; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/models.h"

namespace velkor::workflow {

class PlanExecutionStore;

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
PlanFootprint plan_footprint(const PlanExecution& plan,
                             std::optional<std::string> plan_branch = std::nullopt);

// Whether `a` and `b` share a plan folder, or a plan branch or a worktree
// folder in one repository.
bool footprints_overlap(const PlanFootprint& a, const PlanFootprint& b);

// A Running execution other than `except_id` whose footprint overlaps
// `footprint`; none when there is no such execution.
boost::asio::awaitable<std::optional<PlanExecution>> find_running_over(PlanExecutionStore& store,
                                                                       PlanFootprint footprint,
                                                                       std::string except_id);

// "Plan execution <id> is still running: pause or stop it first"
std::string still_running_error(std::string_view plan_execution_id);

// The footprint `plan` has once started: its recorded plan branch, or else
// the branch its title gives (a plan that is still in its start has not
// recorded one yet).
PlanFootprint start_footprint(const PlanExecution& plan);

// For the start of `plan`: a Running execution other than `plan` whose start
// footprint overlaps that of `plan`; none when there is no such execution.
boost::asio::awaitable<std::optional<PlanExecution>> find_running_over_start(
    PlanExecutionStore& store, PlanExecution plan);

// Why `starting` may not start while `running` runs: `still_running_error`
// when the two share the plan folder; otherwise the error names the running
// execution, its title and the plan branch or worktree folder they share.
std::string start_refusal_error(const PlanExecution& running, const PlanExecution& starting);

}  // namespace velkor::workflow
