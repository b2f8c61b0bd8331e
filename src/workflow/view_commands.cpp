#include "workflow/view_commands.h"

#include "app/command_registry.h"

namespace velkor::workflow {

void register_view_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "get_compact_agent_cards",
           "get_detailed_agent_workflow",
           "get_execution_status",
           "get_plan_execution_status",
           "get_task_agent_session",
           "get_task_overview",
           "read_agent_session_jsonl",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
