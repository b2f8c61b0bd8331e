#include "agents/agent_commands.h"

#include "app/command_registry.h"

namespace velkor::agents {

void register_agent_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "acp_list_installed_binaries",
           "acp_parse_md_config",
           "acp_refine_prompt",
           "agent_create",
           "agent_delete",
           "agent_update",
           "ensure_velkordrom_config",
           "mcp_count",
           "read_agents",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::agents
