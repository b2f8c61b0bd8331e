/*
 * Wires the daemon's parts together: one event sink over the given broadcast and one session
 * registry go both to the orchestrator and to the handler services.
 */
#include "daemon/context.h"

#include <system_error>
#include <utility>

#include "workflow/event_router.h"
#include "workflow/session.h"

namespace velkor::daemon {

std::filesystem::path daemon_predefined_agents_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The link cannot be read when /proc is not mounted, for example; the fallback then depends on
  // the working directory.
  if (ec || !exe.has_parent_path()) return std::filesystem::path(".claude") / "agents";
  return exe.parent_path() / ".claude" / "agents";
}

std::shared_ptr<const DaemonCtx> build_ctx(base::DaemonEventBroadcast events) {
  acp::AcpState sessions;
  // Set before the registry is handed on, so that the orchestrator and the services both receive
  // it with backlogs kept.
  sessions.keeps_backlogs = true;
  base::EventSink sink = base::EventSink::daemon(std::move(events));
  auto router = std::make_shared<workflow::EventRouter>(workflow::EventRouter{sink});
  auto manager = std::make_shared<workflow::SessionManager>();
  auto orchestrator = std::make_shared<workflow::WorkflowOrchestrator>(
      sink, sessions, daemon_predefined_agents_dir(), router, manager);
  return std::make_shared<const DaemonCtx>(DaemonCtx{handler::Services{
      sessions, sink, std::move(orchestrator), std::make_shared<acp::RealAcpRunner>(),
      [] { return daemon_predefined_agents_dir(); }}});
}

}  // namespace velkor::daemon
