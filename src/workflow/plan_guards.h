// Which plan execution stands in the way of a command that changes a plan's
// branch, worktrees or tasks.json: another one that is Running over the same
// plan folder, or over the same plan branch in the same repository. Two
// executions of one plan (a resume or rerun beside the paused original), and
// two plans whose titles give one branch, are caught alike.
//
// Free functions over the plan store; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "workflow/models.h"

namespace velkor::workflow {

class PlanExecutionStore;

// What a plan execution occupies: its folder, its repository and its plan
// branch (none before the plan has one).
struct PlanFootprint {
  std::string folder_key;  // the plan folder, made absolute and normal
  std::string repo_key;    // `merge_lock_key` of the repository
  std::optional<std::string> plan_branch;
};

// The footprint of `plan`; `plan_branch` stands in for the plan's own
// recorded branch when given (a start that is about to choose one).
PlanFootprint plan_footprint(const PlanExecution& plan,
                             std::optional<std::string> plan_branch = std::nullopt);

// Whether `a` and `b` share a plan folder, or a plan branch in one
// repository.
bool footprints_overlap(const PlanFootprint& a, const PlanFootprint& b);

// A Running execution other than `except_id` whose footprint overlaps
// `footprint`; none when there is no such execution.
boost::asio::awaitable<std::optional<PlanExecution>> find_running_over(
    PlanExecutionStore& store, PlanFootprint footprint, std::string except_id);

// "Plan execution <id> is still running: pause or stop it first"
std::string still_running_error(std::string_view plan_execution_id);

}  // namespace velkor::workflow
