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
#include "workflow/commands/string_args.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_merge_to_base.h"
#include "workflow/plan_pr_state.h"

namespace velkor::handler {

// merge_plan_to_base_cmd: the squash of the plan branch into its base
// branch, on this process's orchestrator (the daemon's for a remote window).
boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::MergePlanToBaseCmd op) {
  return workflow::merge_plan_to_base_action(engine.orchestrator, std::move(op.plan_execution_id));
}

// persist_plan_pr_status: best effort, always succeeds.
boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::PersistPlanPrStatus op) {
  return workflow::persist_plan_pr_status_impl(std::move(op.plan_folder_path),
                                               std::move(op.pr_url));
}

}  // namespace velkor::handler

namespace velkor::workflow {

namespace {

// persist_phase_usage: desktop only (the usage figures live in the desktop's
// WorkflowUsageMap); a window in remote mode records nothing. Always null
// once its arguments are read.
boost::asio::awaitable<Result<nlohmann::json>> persist_phase_usage(const base::CommandCall& call) {
  std::string path, planning_key, splitting_key;
  VoidResult read = read_string_args(call, {{"tasksJsonPath", &path},
                                            {"planningSessionKey", &planning_key},
                                            {"splittingSessionKey", &splitting_key}});
  if (!read) co_return Err(read.error());

  // A window without an entry, or without the state at all, is local.
  auto projects = call.managed<remote::ActiveProjectState>("ActiveProjectState");
  if (projects && (*projects)->mode(call.window) == remote::Mode::Remote) {
    co_return nlohmann::json(nullptr);
  }
  auto usage = call.managed<model::WorkflowUsageMap>("WorkflowUsageMap");
  if (!usage) co_return nlohmann::json(nullptr);
  std::optional<model::UsageSnapshot> planning = (*usage)->snapshots.get(planning_key);
  std::optional<model::UsageSnapshot> splitting = (*usage)->snapshots.get(splitting_key);
  auto persisting =
      persist_plan_phase_usage(std::move(path), std::move(planning), std::move(splitting));
  co_await std::move(persisting);
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_plan_controller_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::MergePlanToBaseCmd>(registry);
  handler::add_op<proto::ops::PersistPlanPrStatus>(registry);
  registry.add_async("persist_phase_usage", base::AsyncCommand(persist_phase_usage));
  register_plan_shutdown_commands(registry);
}

}  // namespace velkor::workflow
