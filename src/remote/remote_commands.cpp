#include "remote/remote_commands.h"

#include "app/command_registry.h"
#include "remote/host_commands.h"

namespace velkor::remote {

void register_remote_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "remote_disconnect",
           "remote_is_connected",
           "remote_local_public_key",
           "remote_ping",
           "remote_snapshot_plan_state",
           "remote_ssh_test",
           "remote_use_local",
           "remote_use_remote",
           "remote_verify_existing",
       }) {
    registry.add_unavailable(name);
  }
  register_host_commands(registry);
}

}  // namespace velkor::remote
