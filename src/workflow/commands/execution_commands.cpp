#include "workflow/commands/execution_commands.h"

#include <concepts>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_records.h"

namespace velkor::handler {

template <>
struct ReplyCodec<workflow::ResumeOutcome>
    : RecordCodec<workflow::ResumeOutcome, workflow::resume_outcome_json,
                  workflow::read_resume_outcome> {};

boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine,
                                          proto::ops::RunInteractiveWithCoordinator op) {
  return engine.orchestrator.run_interactive_with_coordinator(
      std::move(op.message), std::move(op.cwd), std::move(op.agent_slugs),
      std::move(op.window_label), std::move(op.source_agent_id), std::move(op.default_bin_name),
      std::move(op.default_model_id));
}

// ---- plans ----

boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::CreatePlanExecution op) {
  return workflow::create_plan_execution_impl(engine.orchestrator, std::move(op.plan_path),
                                              std::move(op.tasks), std::move(op.cwd), op.limits,
                                              std::move(op.base_branch), std::move(op.start_point));
}

boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine,
                                          proto::ops::StartPlanExecution op) {
  return engine.orchestrator.start_plan_execution(std::move(op.plan_execution_id));
}

boost::asio::awaitable<Result<workflow::ResumeOutcome>> handle(WorkflowEngine engine,
                                                               proto::ops::ResumePlanExecution op) {
  return workflow::resume_plan_execution_impl(engine.orchestrator, std::move(op.plan_execution_id));
}

boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::RerunPlanExecutionFromStart op) {
  return workflow::rerun_plan_execution_from_start_impl(engine.orchestrator,
                                                        std::move(op.plan_execution_id));
}

// ---- plan-level records in tasks.json ----

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::PersistPlanStatusCmd op) {
  return workflow::persist_plan_status_cmd_impl(std::move(op.plan_folder_path),
                                                std::move(op.status));
}

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::SavePlanSessionId op) {
  return workflow::save_plan_session_id_impl(std::move(op.plan_folder), std::move(op.session_id));
}

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::SaveLangfuseSessionId op) {
  return workflow::save_langfuse_session_id_impl(std::move(op.plan_folder),
                                                 std::move(op.session_id));
}

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::SaveLangfuseState op) {
  return workflow::save_langfuse_state_impl(std::move(op.plan_folder),
                                            std::move(op.summary_trace_id), op.attempt_count,
                                            std::move(op.task_attempts));
}

// ---- workflow executions ----

boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::CreateWorkflowExecution op) {
  return workflow::create_workflow_execution_impl(engine.orchestrator, std::move(op.plan_path),
                                                  std::move(op.cwd), op.limits);
}

// ---- task and workflow controls: accepted, nothing changes ----

template <typename Op>
concept AcceptedControlOp =
    std::same_as<Op, proto::ops::PauseTask> || std::same_as<Op, proto::ops::RetryTask> ||
    std::same_as<Op, proto::ops::ResumeTask> || std::same_as<Op, proto::ops::StopTask> ||
    std::same_as<Op, proto::ops::PauseAllTasks> || std::same_as<Op, proto::ops::ResumeAllTasks> ||
    std::same_as<Op, proto::ops::PauseWorkflowExecution> ||
    std::same_as<Op, proto::ops::ResumeWorkflowExecution>;

boost::asio::awaitable<VoidResult> handle(const Services&, AcceptedControlOp auto) {
  co_return VoidResult{};
}

namespace {

// start_plan_execution: the desktop notes each call with the window's mode
// before it runs the start here or on the daemon.
boost::asio::awaitable<Result<OrderedJson>> start_plan_execution_command(
    const base::CommandCall& call) {
  Result<proto::ops::StartPlanExecution> op = read_op<proto::ops::StartPlanExecution>(call);
  if (!op) co_return Err(op.error());
  auto route = remote::route_for(call);
  log::info("[start_plan_execution] called: id={} mode={}", op->plan_execution_id,
            route && route->remote() ? "Remote" : "Local");
  auto running = run_op<proto::ops::StartPlanExecution>(call, std::move(*op));
  Result<OrderedJson> out = co_await std::move(running);
  co_return out;
}

}  // namespace

}  // namespace velkor::handler

namespace velkor::workflow {

void register_execution_commands(base::CommandRegistry& registry) {
  namespace ops = proto::ops;
  handler::add_op<ops::RunInteractiveWithCoordinator>(registry);
  handler::add_op<ops::CreatePlanExecution>(registry);
  handler::add_op<ops::StartPlanExecution>(registry, handler::start_plan_execution_command);
  handler::add_op<ops::ResumePlanExecution>(registry);
  handler::add_op<ops::RerunPlanExecutionFromStart>(registry);
  handler::add_op<ops::PersistPlanStatusCmd>(registry);
  handler::add_op<ops::SavePlanSessionId>(registry);
  handler::add_op<ops::SaveLangfuseSessionId>(registry);
  handler::add_op<ops::SaveLangfuseState>(registry);
  handler::add_op<ops::CreateWorkflowExecution>(registry);
  handler::add_op<ops::PauseTask>(registry);
  handler::add_op<ops::RetryTask>(registry);
  handler::add_op<ops::ResumeTask>(registry);
  handler::add_op<ops::StopTask>(registry);
  handler::add_op<ops::PauseAllTasks>(registry);
  handler::add_op<ops::ResumeAllTasks>(registry);
  handler::add_op<ops::PauseWorkflowExecution>(registry);
  handler::add_op<ops::ResumeWorkflowExecution>(registry);
}

}  // namespace velkor::workflow
