#include "acp/session_commands.h"

#include "app/command_registry.h"

namespace velkor::acp {

void register_session_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "acp_answer_permission",
           "acp_can_resume",
           "acp_cancel",
           "acp_find_latest_session",
           "acp_get_any_session_modes",
           "acp_get_session_meta",
           "acp_get_session_modes",
           "acp_initialize",
           "acp_is_active",
           "acp_list_sessions",
           "acp_load_session",
           "acp_on_agent_updated",
           "acp_send_prompt",
           "acp_set_config",
           "acp_set_mode",
           "acp_set_mode_all",
           "acp_set_session_model",
           "acp_shutdown",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::acp
