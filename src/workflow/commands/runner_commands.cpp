#include "workflow/commands/runner_commands.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "workflow/orchestrator.h"

namespace velkor::handler {

// start_workflow_execution: the execution's ready tasks start in the
// background; the reply comes as soon as they are spawned. Local calls and
// the daemon's serving run this same body.
boost::asio::awaitable<VoidResult> handle(WorkflowEngine engine,
                                          proto::ops::StartWorkflowExecution op) {
  return engine.orchestrator.start_execution(std::move(op.execution_id));
}

}  // namespace velkor::handler

namespace velkor::workflow {

void register_runner_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::StartWorkflowExecution>(registry);
}

}  // namespace velkor::workflow
