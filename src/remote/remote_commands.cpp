#include "remote/remote_commands.h"

#include "app/command_registry.h"
#include "remote/host_commands.h"
#include "remote/setup_commands.h"

namespace velkor::remote {

void register_remote_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "remote_disconnect",
           "remote_is_connected",
           "remote_ping",
           "remote_use_local",
           "remote_use_remote",
       }) {
    registry.add_unavailable(name);
  }
  register_setup_commands(registry);
  register_host_commands(registry);
}

}  // namespace velkor::remote
