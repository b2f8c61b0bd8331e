#include "acp/coordinator_commands.h"

#include "app/command_registry.h"

namespace velkor::acp {

void register_coordinator_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "acp_init_coordinator",
           "acp_read_last_turn",
           "acp_reset_orchestration",
           "acp_route_next",
           "acp_stop_orchestration",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::acp
