#include "workflow/plan_controller_commands.h"

#include "app/command_registry.h"

namespace velkor::workflow {

void register_plan_controller_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "cleanup_plan_artifacts",
           "merge_plan_to_base_cmd",
           "persist_phase_usage",
           "persist_plan_pr_status",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
