#include "workflow/plan_guards.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

PlanFootprint plan_footprint(const PlanExecution& plan, std::optional<std::string> plan_branch) {
  PlanFootprint footprint;
  std::optional<fs::path> file = tasks_json_path(plan.plan_path);
  if (file) {
    footprint.folder_key =
        merge_lock_key(file->parent_path().empty() ? fs::path(".") : file->parent_path());
  }
  footprint.repo_key = merge_lock_key(plan.cwd);
  footprint.plan_branch = plan_branch ? std::move(plan_branch) : plan.plan_branch;
  return footprint;
}

bool footprints_overlap(const PlanFootprint& a, const PlanFootprint& b) {
  if (!a.folder_key.empty() && a.folder_key == b.folder_key) return true;
  return a.plan_branch && b.plan_branch && *a.plan_branch == *b.plan_branch &&
         a.repo_key == b.repo_key;
}

boost::asio::awaitable<std::optional<PlanExecution>> find_running_over(
    PlanExecutionStore& store, PlanFootprint footprint, std::string except_id) {
  auto listing = store.get_all_plans();
  std::vector<PlanExecution> plans = co_await std::move(listing);
  for (PlanExecution& plan : plans) {
    if (plan.id == except_id || plan.status != ExecutionStatus::Running) continue;
    if (footprints_overlap(footprint, plan_footprint(plan))) co_return std::move(plan);
  }
  co_return std::nullopt;
}

std::string still_running_error(std::string_view plan_execution_id) {
  return "Plan execution " + std::string(plan_execution_id) +
         " is still running: pause or stop it first";
}

}  // namespace velkor::workflow
