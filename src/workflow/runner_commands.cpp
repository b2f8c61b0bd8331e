#include "workflow/runner_commands.h"

#include "app/command_registry.h"

namespace velkor::workflow {

void register_runner_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "start_workflow_execution",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::workflow
