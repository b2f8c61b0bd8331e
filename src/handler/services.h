// Services: what the command handlers use of the process they run in: the
// registry of agent sessions, where events go, the workflow engine (when the
// process has one), the launcher of agent sessions, the predefined agents
// directory and the open terminals. Built once per process: the desktop's
// setup hook manages it as application state (handlers of a call find it
// with `services_of`), the daemon's `build_ctx` keeps it in the context all
// its connections share. Read-only afterwards; each member that changes
// carries its own locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "terminal/pty_state.h"
#include "util/result.h"
#include "workflow/orchestrator.h"

namespace velkor::handler {

inline constexpr const char* kNoOrchestrator = "The workflow orchestrator is not available";

// What a handler that drives the workflow engine takes in place of the
// services: the process's orchestrator, there for certain. The handler
// framework (handler/op_command.h) asks `Services::engine()` once before it runs
// such a handler and answers kNoOrchestrator when the process has none.
struct WorkflowEngine {
  workflow::WorkflowOrchestrator& orchestrator;
};

struct Services {
  // The registry of agent sessions.
  acp::AcpState sessions;
  // Where events go: the web view on the desktop, the broadcast in the daemon.
  base::EventSink sink;
  // The workflow engine; a command that needs it takes it from `engine()`.
  std::shared_ptr<workflow::WorkflowOrchestrator> orchestrator;
  // The launcher of agent sessions (the real one outside tests).
  std::shared_ptr<acp::AcpRunner> runner;
  // The predefined agents directory, asked at each use.
  std::function<std::filesystem::path()> predefined_agents_dir;
  // The open terminals: the desktop's `PtyState`, or the daemon's own map
  // shared by all its connections.
  std::shared_ptr<terminal::PtyState> terminals = std::make_shared<terminal::PtyState>();

  // The workflow engine, or kNoOrchestrator when this process has none.
  Result<WorkflowEngine> engine() const {
    if (!orchestrator) return Err(kNoOrchestrator);
    return WorkflowEngine{*orchestrator};
  }
};

}  // namespace velkor::handler
