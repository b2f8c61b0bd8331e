// Services: what the command handlers use of the process they run in, built
// once per process (the desktop's setup hook; the daemon's `build_ctx`) and
// shared read-only afterwards. Each member carries its own locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "terminal/pty_state.h"
#include "workflow/orchestrator.h"

namespace velkor::app {

inline constexpr const char* kNoOrchestrator = "The workflow orchestrator is not available";

struct Services {
  // The registry of agent sessions.
  acp::AcpState sessions;
  // Where events go: the web view on the desktop, the broadcast in the daemon.
  EventSink sink;
  // The workflow engine; a command that needs it and finds none answers
  // kNoOrchestrator.
  std::shared_ptr<workflow::WorkflowOrchestrator> orchestrator;
  // The launcher of agent sessions (the real one outside tests).
  std::shared_ptr<acp::AcpRunner> runner;
  // The predefined agents directory, asked at each use.
  std::function<std::filesystem::path()> predefined_agents_dir;
  // The open terminals: the desktop's `PtyState`, or the daemon's own map
  // shared by all its connections.
  std::shared_ptr<terminal::PtyState> terminals = std::make_shared<terminal::PtyState>();
};

}  // namespace velkor::app
