#include "remote/remote_commands.h"

#include "app/command_registry.h"
#include "remote/setup_commands.h"

namespace velkor::remote {

void register_remote_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "remote_clone_project",
           "remote_disconnect",
           "remote_is_connected",
           "remote_ping",
           "remote_set_github_pat",
           "remote_sync_credentials",
           "remote_use_local",
           "remote_use_remote",
       }) {
    registry.add_unavailable(name);
  }
  register_setup_commands(registry);
}

}  // namespace velkor::remote
