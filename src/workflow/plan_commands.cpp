// Creation of plan executions and of stand-alone workflow executions: the
// checks on what the user interface sent, then the orchestrator's
// registration.
#include "workflow/plan_commands.h"

#include <utility>

#include "git/ref_names.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/parser.h"
#include "workflow/plan_validation.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

model::TaskDefinition definition_of(model::YamlTask task) {
  model::TaskDefinition definition{.id = std::move(task.id),
                                   .agents = model::yaml_task_agents(task)};
  model::take_task_brief(task, definition);
  model::take_task_entry(std::move(task), definition);
  return definition;
}

}  // namespace

asio::awaitable<Result<std::string>> create_plan_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_path, std::vector<model::YamlTask> tasks,
    std::string cwd, model::ExecutionLimits limits, std::optional<std::string> base_branch,
    std::optional<std::string> start_point) {
  log::info("[create_plan_execution] called: plan_path={}, cwd={}, tasks={}", plan_path, cwd,
            tasks.size());
  if (auto ok = validate_plan_ref_path(plan_path); !ok) co_return Err(ok.error());
  if (auto ok = validate_cwd(cwd); !ok) co_return Err(ok.error());
  if (auto ok = validate_limits(limits); !ok) co_return Err(ok.error());
  if (tasks.empty()) co_return Err("No tasks provided");
  // Refs from the user interface are refused before anything is recorded
  // (the empty text means none).
  for (const std::optional<std::string>* ref : {&base_branch, &start_point}) {
    if (!*ref || (*ref)->empty()) continue;
    auto checking = git::check_branch_name(cwd, **ref);
    if (VoidResult valid = co_await std::move(checking); !valid) co_return Err(valid.error());
  }

  std::string title = plan_title_of(plan_path);
  // The title names the plan branch and the folder of the task worktrees;
  // an empty one leaves the worktrees nowhere to go.
  if (title.empty()) {
    co_return Err("The plan folder's name gives an empty plan title: rename the folder of " +
                  plan_path);
  }
  std::vector<model::TaskDefinition> definitions;
  definitions.reserve(tasks.size());
  for (model::YamlTask& task : tasks) definitions.push_back(definition_of(std::move(task)));

  auto registering = orchestrator.create_plan_execution(
      std::move(plan_path), std::move(title), std::move(cwd), std::move(definitions),
      std::move(base_branch), std::move(start_point));
  Result<std::string> id = co_await std::move(registering);
  if (id) {
    // Kept for the turns the plan's own runs take outside its tasks' loops
    // (the conflict resolver's).
    auto keeping = orchestrator.plan_store->set_plan_limits(*id, limits);
    co_await std::move(keeping);
  }
  co_return id;
}

asio::awaitable<Result<std::string>> create_workflow_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_path, std::string cwd,
    model::ExecutionLimits limits) {
  if (auto ok = validate_plan_path(plan_path); !ok) co_return Err(ok.error());
  if (auto ok = validate_cwd(cwd); !ok) co_return Err(ok.error());
  if (auto ok = validate_limits(limits); !ok) co_return Err(ok.error());
  auto parse = [plan_path] { return parse_plan_file(plan_path); };
  Result<model::Plan> plan = co_await run_blocking(std::move(parse));
  if (!plan) co_return Err("Failed to parse plan file " + plan_path + ": " + plan.error());
  auto creating = orchestrator.create_execution(std::move(*plan));
  Result<std::string> id = co_await std::move(creating);
  co_return id;
}

}  // namespace velkor::workflow
