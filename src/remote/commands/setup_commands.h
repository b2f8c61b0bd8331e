// The IPC commands that probe and prepare a remote host by SSH coordinates
// (`remote_ssh_test`, `remote_verify_existing`, `remote_local_public_key`)
// and read the connected daemon's plan state (`remote_snapshot_plan_state`).
// They run on the desktop only and are never forwarded. Registered once at
// start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::remote {

void register_setup_commands(base::CommandRegistry& registry);

}  // namespace velkor::remote
