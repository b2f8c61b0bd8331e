/*
 * Connects the execution commands to the registry. One op has a handler, which needs an
 * orchestrator in the services, hands it the op's fields and passes its result back unchanged. The
 * other names are registered without one, so that asking for them still gets an answer.
 */
#include "workflow/execution_commands.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/command_registry.h"
#include "app/op_command.h"
#include "app/services.h"
#include "workflow/orchestrator.h"

namespace velkor::app {

boost::asio::awaitable<VoidResult> handle(const Services& services,
                                          proto::ops::RunInteractiveWithCoordinator op) {
  if (!services.orchestrator) co_return Err("The workflow orchestrator is not available");
  // The fields go by position, so their order must follow the orchestrator's signature. The op is
  // this coroutine's own copy, which is why its strings can be moved out.
  auto run = services.orchestrator->run_interactive_with_coordinator(
      std::move(op.message), std::move(op.cwd), std::move(op.agent_slugs),
      std::move(op.window_label), std::move(op.source_agent_id), std::move(op.default_bin_name),
      std::move(op.default_model_id));
  // An asio awaitable is move-only and can be awaited once, so a named one has to be moved into
  // co_await.
  co_return co_await std::move(run);
}

}  // namespace velkor::app

namespace velkor::workflow {

void register_execution_commands(app::CommandRegistry& registry) {
  app::add_op<proto::ops::RunInteractiveWithCoordinator>(registry);
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "create_plan_execution",
           "create_workflow_execution",
           "pause_all_tasks",
           "pause_task",
           "pause_workflow_execution",
           "persist_plan_status_cmd",
           "rerun_plan_execution_from_start",
           "resume_all_tasks",
           "resume_plan_execution",
           "resume_task",
           "resume_workflow_execution",
           "retry_task",
           "save_langfuse_session_id",
           "save_langfuse_state",
           "save_plan_session_id",
           "start_plan_execution",
           "stop_task",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
