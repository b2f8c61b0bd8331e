// The IPC commands that prepare a remote host for a project:
// remote_set_github_pat, remote_sync_credentials and remote_clone_project.
// They are addressed by SSH coordinates and always run here on the desktop,
// never forwarded to a daemon; their bodies live in remote/host_setup.h.
// Registered once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::remote {

void register_host_commands(base::CommandRegistry& registry);

}  // namespace velkor::remote
