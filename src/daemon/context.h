// DaemonCtx: the daemon's shared state, built once by `build_ctx` before the
// first connection is accepted and shared by every connection and request
// task through one shared handle. Read-only after construction; what changes
// lives behind the locks of its members.
#pragma once

#include <filesystem>
#include <memory>

#include "base/daemon_events.h"
#include "handler/services.h"

namespace velkor::daemon {

struct DaemonCtx {
  // The session registry, the event sink over the broadcast, the
  // orchestrator and the agent launcher, as every command handler takes them.
  handler::Services services;
};

// Cannot fail.
std::shared_ptr<const DaemonCtx> build_ctx(base::DaemonEventBroadcast events);

// The directory ".claude/agents" next to the running executable; the relative
// ".claude/agents" when the executable's path cannot be determined.
std::filesystem::path daemon_predefined_agents_dir();

}  // namespace velkor::daemon
