// Registering a plan execution: its record with one plan task per task
// definition, its dependency graph and the owner entries of the workflow
// executions that ran its tasks before. Nothing outside the orchestrator's
// memory changes here.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "git/worktree_manager.h"
#include "util/ids.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "workflow/orchestrator.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

// A task whose tasks.json status says so needs no run (case matters).
bool is_done(const std::string& status) { return status == "completed" || status == "success"; }

// The texts that later become paths, git arguments or refs; the first one
// holding a NUL is refused by name.
VoidResult refuse_nul_inputs(const std::string& plan_path, const std::string& plan_title,
                             const std::string& cwd,
                             const std::vector<model::TaskDefinition>& tasks,
                             const std::optional<std::string>& base_branch,
                             const std::optional<std::string>& start_point) {
  if (auto ok = refuse_nul(plan_path, "plan path"); !ok) return ok;
  if (auto ok = refuse_nul(plan_title, "plan title"); !ok) return ok;
  if (auto ok = refuse_nul(cwd, "working directory"); !ok) return ok;
  if (base_branch) {
    if (auto ok = refuse_nul(*base_branch, "base branch"); !ok) return ok;
  }
  if (start_point) {
    if (auto ok = refuse_nul(*start_point, "start point"); !ok) return ok;
  }
  for (const model::TaskDefinition& task : tasks) {
    if (auto ok = refuse_nul(task.id, "task id"); !ok) return ok;
  }
  return {};
}

// Each task gets a worktree folder and a branch named after its id; two
// different ids that sanitise alike ("x.1" and "x-1") would share both, and
// one task would destroy the other's live worktree. A repeated id is one
// task (the later definition wins), not a collision.
VoidResult refuse_colliding_task_ids(const std::vector<model::TaskDefinition>& tasks) {
  std::map<std::string, std::string> by_name;
  for (const model::TaskDefinition& task : tasks) {
    std::string name = git::WorktreeManager::sanitize_name(task.id);
    auto [it, inserted] = by_name.emplace(name, task.id);
    if (inserted || it->second == task.id) continue;
    return Err("Task ids '" + it->second + "' and '" + task.id +
               "' would share the worktree and branch name '" + name +
               "': give one of them another id");
  }
  return {};
}

std::optional<std::string> unless_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

asio::awaitable<Result<std::string>> WorkflowOrchestrator::create_plan_execution(
    std::string plan_path, std::string plan_title, std::string cwd,
    std::vector<model::TaskDefinition> tasks, std::optional<std::string> base_branch,
    std::optional<std::string> start_point) {
  if (auto ok = refuse_nul_inputs(plan_path, plan_title, cwd, tasks, base_branch, start_point);
      !ok) {
    co_return Err(ok.error());
  }
  if (auto ok = refuse_colliding_task_ids(tasks); !ok) co_return Err(ok.error());

  const std::string id = new_id("plan-exec-");
  model::PlanExecution plan =
      model::PlanExecution::create(id, std::move(plan_path), plan_title, std::move(cwd));
  plan.base_branch = unless_empty(std::move(base_branch));
  plan.start_point = unless_empty(std::move(start_point));

  // A repeated id is one task: its later definition wins, and its own
  // status alone says whether it is done.
  std::map<std::string, const model::TaskDefinition*> winners;
  for (const model::TaskDefinition& definition : tasks) winners[definition.id] = &definition;
  std::set<std::string> done;
  for (const auto& [task_id, definition] : winners) {
    if (is_done(definition->status)) done.insert(task_id);
  }

  std::map<std::string, model::TaskExecution> graph_input;
  for (const model::TaskDefinition& definition : tasks) {
    const bool finished = is_done(definition.status);
    bool ready = true;
    for (const std::string& dep : definition.depends_on) ready = ready && done.contains(dep);
    model::PlanTask task{
        .task_id = definition.id,
        .agents = definition.agents,
        .depends_on = definition.depends_on,
        .status = finished
                      ? model::PlanTaskStatus::Completed
                      : (ready ? model::PlanTaskStatus::Ready : model::PlanTaskStatus::Waiting),
        // Only a finished task keeps the workflow execution that ran it; a
        // task that runs again gets an execution of its own at its launch.
        .workflow_execution_id = finished ? definition.workflow_execution_id : std::nullopt,
        .agent_model_overrides = definition.model_overrides,
        .sessions = definition.sessions,
        .created_at = now_utc()};
    model::take_task_brief(definition, task);
    plan.tasks.insert_or_assign(definition.id, std::move(task));
    graph_input.insert_or_assign(definition.id, model::TaskExecution::create(definition));
  }
  plan.calculate_statistics();

  DependencyGraph graph;
  if (auto built = graph.build_graph(graph_input); !built) co_return Err(built.error());
  for (const std::string& task_id : done)
    graph.update_status(task_id, model::TaskStatus::Completed);

  auto creating = plan_store->create_plan(std::move(plan));
  if (VoidResult created = co_await std::move(creating); !created) co_return Err(created.error());
  {
    auto guard = co_await plan_graphs->mutex.lock();
    plan_graphs->graphs.insert_or_assign(id, std::move(graph));
  }

  // A finished task's execution is linked to this plan only while no other
  // plan owns it: the plan that ran it keeps it, and this plan's stop and
  // pause leave it alone.
  for (const auto& [task_id, winner] : winners) {
    const model::TaskDefinition& definition = *winner;
    if (!done.contains(task_id)) continue;
    if (!definition.workflow_execution_id || definition.workflow_execution_id->empty()) continue;
    auto asking = plan_store->lookup_workflow_owner(*definition.workflow_execution_id);
    std::optional<std::pair<std::string, std::string>> owner = co_await std::move(asking);
    if (owner && owner->first != id) continue;
    auto linking =
        plan_store->set_workflow_for_task(id, definition.id, *definition.workflow_execution_id);
    (void)co_await std::move(linking);
  }

  log::info("[Plan Execution] Created plan {} ('{}') with {} tasks", id, plan_title, tasks.size());
  co_return id;
}

}  // namespace velkor::workflow
