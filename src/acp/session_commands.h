// The 18 IPC commands of agent sessions, as one list for the dispatcher.
// Each wrapper resolves the session key for the calling window (except
// `acp_initialize`, whose body resolves it, and `acp_get_session_meta`,
// which uses its key as given), asks the window's project mode, and either
// runs the body of session_ops.h / session_init.h on this process's
// `AcpState` or sends the matching request to the daemon, translating local
// paths ("cwd", "configMd") to the remote project's.
//
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::acp {

void register_session_commands(app::CommandRegistry& registry);

}  // namespace velkor::acp
