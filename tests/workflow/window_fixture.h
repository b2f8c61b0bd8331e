// What the tests of the window commands share: a command harness whose
// managed state holds the projects opened on a host (`projects`) and the
// client a remote window reaches the daemon through (`client`), in a HOME
// of their own; and the same over an orchestrator of this process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::workflow::test_support {

class WindowCommandTest : public ::testing::Test {
 protected:
  WindowCommandTest() {
    h.manage(projects);
    h.manage(client);
  }

  // A reply in one line: "ok <JSON>" or "error <message>".
  static std::string text(const Result<nlohmann::ordered_json>& reply) {
    return reply ? "ok " + reply->dump() : "error " + reply.error();
  }

  velkor::test::TempHome home;
  velkor::test::CommandHarness h;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
};

// The handlers' services hold `orchestrator` (no agent files), whose events
// go to `events`; agents start for real.
class OrchestratorWindowTest : public WindowCommandTest {
 protected:
  OrchestratorWindowTest() {
    h.manage(std::make_shared<handler::Services>(handler::Services{
        acp::AcpState{}, sink, orchestrator, std::make_shared<acp::RealAcpRunner>(),
        [] { return std::filesystem::path("/nonexistent"); }}));
  }

  base::DaemonEventBroadcast events{10000};
  base::EventSink sink = base::EventSink::daemon(events);
  std::shared_ptr<WorkflowOrchestrator> orchestrator = std::make_shared<WorkflowOrchestrator>(
      sink, acp::AcpState{}, "/nonexistent", std::make_shared<EventRouter>(EventRouter{sink}),
      std::make_shared<SessionManager>());
};

}  // namespace velkor::workflow::test_support
