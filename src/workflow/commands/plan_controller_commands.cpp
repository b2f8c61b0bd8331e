#include "workflow/commands/plan_controller_commands.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "model/usage.h"
#include "proto/messages.h"
#include "remote/active_project.h"
#include "workflow/commands/plan_shutdown_commands.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_merge_to_base.h"
#include "workflow/plan_pr_state.h"

namespace velkor::app {

// merge_plan_to_base_cmd: the squash of the plan branch into its base
// branch, on this process's orchestrator (the daemon's for a remote window).
boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::MergePlanToBaseCmd op) {
  auto merging =
      workflow::merge_plan_to_base_action(engine.orchestrator, std::move(op.plan_execution_id));
  Result<std::string> merged = co_await std::move(merging);
  co_return merged;
}

// persist_plan_pr_status: best effort, always succeeds.
boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::PersistPlanPrStatus op) {
  auto persisting =
      workflow::persist_plan_pr_status_impl(std::move(op.plan_folder_path), std::move(op.pr_url));
  VoidResult persisted = co_await std::move(persisting);
  co_return persisted;
}

}  // namespace velkor::app

namespace velkor::workflow {

namespace {

// persist_phase_usage: desktop only (the usage figures live in the desktop's
// WorkflowUsageMap); a window in remote mode records nothing. Always null
// once its arguments are read.
boost::asio::awaitable<Result<nlohmann::json>> persist_phase_usage(const app::CommandCall& call) {
  auto args = app::CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("tasksJsonPath");
  if (!path) co_return Err(path.error());
  auto planning_key = args->string("planningSessionKey");
  if (!planning_key) co_return Err(planning_key.error());
  auto splitting_key = args->string("splittingSessionKey");
  if (!splitting_key) co_return Err(splitting_key.error());

  // A window without an entry, or without the state at all, is local.
  auto projects = call.managed<remote::ActiveProjectState>("ActiveProjectState");
  if (projects && (*projects)->mode(call.window) == remote::Mode::Remote) {
    co_return nlohmann::json(nullptr);
  }
  auto usage = call.managed<WorkflowUsageMap>("WorkflowUsageMap");
  if (!usage) co_return nlohmann::json(nullptr);
  std::optional<UsageSnapshot> planning = (*usage)->snapshots.get(*planning_key);
  std::optional<UsageSnapshot> splitting = (*usage)->snapshots.get(*splitting_key);
  auto persisting =
      persist_plan_phase_usage(std::move(*path), std::move(planning), std::move(splitting));
  co_await std::move(persisting);
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_plan_controller_commands(app::CommandRegistry& registry) {
  app::add_op<proto::ops::MergePlanToBaseCmd>(registry);
  app::add_op<proto::ops::PersistPlanPrStatus>(registry);
  registry.add_async("persist_phase_usage", app::AsyncCommand(persist_phase_usage));
  register_plan_shutdown_commands(registry);
}

}  // namespace velkor::workflow
