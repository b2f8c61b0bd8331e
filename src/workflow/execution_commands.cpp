#include "workflow/execution_commands.h"

#include "app/command_registry.h"

namespace velkor::workflow {

void register_execution_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "create_plan_execution",
           "create_workflow_execution",
           "pause_all_tasks",
           "pause_plan_execution",
           "pause_task",
           "pause_workflow_execution",
           "persist_plan_status_cmd",
           "rerun_plan_execution_from_start",
           "resume_all_tasks",
           "resume_plan_execution",
           "resume_task",
           "resume_workflow_execution",
           "retry_task",
           "run_interactive_with_coordinator",
           "save_langfuse_session_id",
           "save_langfuse_state",
           "save_plan_session_id",
           "start_plan_execution",
           "stop_plan_execution",
           "stop_task",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
