/*
 * Answers the requests that create, start, resume and rerun plan executions, record plan status
 * and session ids, create workflow executions, and control tasks. Each request type has a handle
 * overload that moves the request's fields into the orchestrator or a workflow function and
 * replies with what that returns. The pause, resume, retry and stop requests share two constrained
 * templates, which look the ids up in the orchestrator's task store and go no further.
 * register_execution_commands ties the request types to these overloads, and gives the plan start
 * a wrapper that logs first.
 */
#include "workflow/commands/execution_commands.h"

#include <concepts>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/logging.h"
#include "util/project_folder.h"
#include "util/utf8.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_records.h"
#include "workflow/task_execution_store.h"

namespace velkor::handler {

// Has to stand above register_execution_commands: a template specialization must be declared
// before the first use that would instantiate the primary template. Pairs the writer and the
// reader of the one reply here that is a record, not a string or an empty result.
template <>
struct ReplyCodec<workflow::ResumeOutcome>
    : RecordCodec<workflow::ResumeOutcome, workflow::resume_outcome_json,
                  workflow::read_resume_outcome> {};

boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine,
                                          proto::ops::RunInteractiveWithCoordinator op) {
  // A plain function, not a coroutine: it hands on the orchestrator's awaitable, and op may be
  // gone before that awaitable runs. The fields are therefore moved into the call; a callee that
  // kept references to them would dangle.
  return engine.orchestrator.run_interactive_with_coordinator(
      std::move(op.message), std::move(op.cwd), std::move(op.agent_slugs),
      std::move(op.window_label), std::move(op.source_agent_id), std::move(op.default_bin_name),
      std::move(op.default_model_id));
}

// ---- plans ----

boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::CreatePlanExecution op) {
  // limits is passed as it is while the strings and the task list are moved, since op is not used
  // again.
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
  // Replies with a string on success, where starting a plan gives an empty result and resuming one
  // gives a ResumeOutcome.
  return workflow::rerun_plan_execution_from_start_impl(engine.orchestrator,
                                                        std::move(op.plan_execution_id));
}

// ---- plan-level records in tasks.json ----

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::PersistPlanStatusCmd op) {
  // An empty folder is the body's no-op; any other must already be there.
  if (!op.plan_folder_path.empty()) {
    // The check reads the path, so it has to come before the move below. A failed check is
    // returned unchanged and nothing is persisted.
    if (auto folder = require_project_folder(op.plan_folder_path, "Plan folder"); !folder)
      co_return folder;
  }
  auto persisting =
      workflow::persist_plan_status_cmd_impl(std::move(op.plan_folder_path), std::move(op.status));
  co_return co_await std::move(persisting);
}

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::SavePlanSessionId op) {
  // The folder is passed on as given, even when empty; the reply is whatever the save returns.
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

// ---- task and workflow controls: accepted for known ids, nothing changes ----

namespace {

// The error naming an execution, or a task of it, that the engine does not
// know; none when it does.
boost::asio::awaitable<VoidResult> require_known(workflow::WorkflowOrchestrator& orchestrator,
                                                 const std::string& execution_id,
                                                 const std::string* task_id) {
  // The callback ignores the record, because only whether the read finds one matters here.
  auto execution_found =
      orchestrator.task_store->read_execution(execution_id, [](const model::WorkflowExecution&) {});
  if (!co_await std::move(execution_found))
    co_return Err(fmt::format("Execution not found: {}", lossy_utf8(execution_id)));
  // A null task_id means the request names a whole execution, so finding that is enough.
  if (!task_id) co_return VoidResult();
  // Looked up second, so an unknown execution is reported as such whatever the task id. With
  // execution "e1" known and task "t9" not, the error reads "Task not found: t9 in execution e1".
  auto task_found = orchestrator.task_store->read_task(execution_id, *task_id,
                                                       [](const model::TaskExecution&) {});
  if (!co_await std::move(task_found))
    co_return Err(fmt::format("Task not found: {} in execution {}", lossy_utf8(*task_id),
                              lossy_utf8(execution_id)));
  co_return VoidResult();
}

}  // namespace

// Keeps the handler template below to requests that carry both execution_id and task_id. No type
// is in both this list and the next, so overload resolution never has two candidates to choose
// from.
template <typename Op>
concept TaskControlOp =
    std::same_as<Op, proto::ops::PauseTask> || std::same_as<Op, proto::ops::RetryTask> ||
    std::same_as<Op, proto::ops::ResumeTask> || std::same_as<Op, proto::ops::StopTask>;

template <typename Op>
concept ExecutionControlOp =
    std::same_as<Op, proto::ops::PauseAllTasks> || std::same_as<Op, proto::ops::ResumeAllTasks> ||
    std::same_as<Op, proto::ops::PauseWorkflowExecution> ||
    std::same_as<Op, proto::ops::ResumeWorkflowExecution>;

boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine, TaskControlOp auto op) {
  // require_known takes the ids by reference and pointer. This handler is a coroutine that awaits
  // it, so op stays alive in its frame until the check ends; returning the awaitable directly
  // would lose that.
  auto checking = require_known(engine.orchestrator, op.execution_id, &op.task_id);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine, ExecutionControlOp auto op) {
  auto checking = require_known(engine.orchestrator, op.execution_id, nullptr);
  co_return co_await std::move(checking);
}

namespace {

// start_plan_execution: the desktop notes each call with the window's mode
// before it runs the start here or on the daemon.
boost::asio::awaitable<Result<OrderedJson>> start_plan_execution_command(
    const base::CommandCall& call) {
  // Arguments that cannot be read end the call here, before anything is logged.
  Result<proto::ops::StartPlanExecution> op = read_op<proto::ops::StartPlanExecution>(call);
  if (!op) co_return Err(op.error());
  auto route = remote::route_for(call);
  // A route error is not returned at this point: the line says "Local" and the call still goes to
  // run_op. The id is logged before op is moved away below.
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
  // The extra argument makes start_plan_execution_command the entry point, which itself ends in
  // run_op for the same request type.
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
