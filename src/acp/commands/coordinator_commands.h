// The IPC commands of the interactive coordinator: acp_init_coordinator,
// acp_stop_orchestration, acp_reset_orchestration, acp_route_next and
// acp_read_last_turn. Each has one handler per request in
// coordinator_commands.cpp, which the desktop runs for a local window and
// the daemon for a remote one.
// Registered once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::acp {

void register_coordinator_commands(base::CommandRegistry& registry);

}  // namespace velkor::acp
