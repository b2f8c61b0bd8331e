/*
 * Connects three plan requests to the orchestrator: each handler moves the execution id out of the
 * request and returns the orchestrator's own awaitable, adding no checks or state. Stop and pause
 * share one summary type, so a single codec serves both replies. That codec has to stay above the
 * registration, which is where it is first needed.
 */
#include "workflow/commands/plan_shutdown_commands.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_shutdown.h"

namespace velkor::handler {

// The page receives the summary's keys in declared order; the daemon's reply
// carries it as a generic value and is read back with its reader.
template <>
struct ReplyCodec<workflow::StopPlanSummary>
    : RecordCodec<workflow::StopPlanSummary, workflow::stop_plan_summary_json,
                  workflow::read_stop_plan_summary> {};

boost::asio::awaitable<Result<workflow::StopPlanSummary>> handle(WorkflowEngine engine,
                                                                 proto::ops::StopPlanExecution op) {
  return engine.orchestrator.stop_plan_execution_action(std::move(op.plan_execution_id));
}

boost::asio::awaitable<Result<workflow::StopPlanSummary>> handle(
    WorkflowEngine engine, proto::ops::PausePlanExecution op) {
  return engine.orchestrator.pause_plan_execution_action(std::move(op.plan_execution_id));
}

// Success carries no value, so unlike stop and pause this needs no codec for a summary; a failure
// passes through as the orchestrator reports it.
boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine,
                                          proto::ops::CleanupPlanArtifacts op) {
  return engine.orchestrator.cleanup_plan_artifacts_action(std::move(op.plan_execution_id));
}

}  // namespace velkor::handler

namespace velkor::workflow {

void register_plan_shutdown_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::StopPlanExecution>(registry);
  handler::add_op<proto::ops::PausePlanExecution>(registry);
  handler::add_op<proto::ops::CleanupPlanArtifacts>(registry);
}

}  // namespace velkor::workflow
