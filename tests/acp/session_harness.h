// A process for the session-command tests: the command harness over the
// session commands, the managed state the commands use (the services over
// `acp`, ActiveProjectState, WsClient), and a runnable
// command for a scripted node agent. HOME points at a temporary folder, so
// the ownership file and transcripts stay there.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "acp/commands/session_commands.h"
#include "acp/state.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"

namespace velkor::test {

inline constexpr std::chrono::seconds kReplyLimit{120};

class SessionHarness : public CommandHarness {
 public:
  SessionHarness() : CommandHarness({}, kReplyLimit) {
    acp = std::make_shared<acp::AcpState>();
    manage_services(*acp);
    manage(projects);
    manage(client);
    acp::register_session_commands(registry());
  }
  ~SessionHarness() {
    // Sessions end with their handles: no agent outlives the test.
    {
      std::lock_guard lock(acp->sessions->mutex);
      acp->sessions->value.clear();
    }
    // Each session thread forgets its agent's pid as it ends, then kills
    // and reaps the agent.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(acp->child_pids->mutex);
        if (acp->child_pids->value.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Before the temporary home and folders go.
    runtime().shutdown();
  }

  // A runnable program that starts `script` under node.
  std::string agent(const std::string& script) {
    return write_agent_program(dir.path() / ("agent-" + script + ".sh"), scripted_agent(script));
  }

  // A copy of the handle under `key` (throws when there is none).
  acp::AcpHandle handle(const std::string& key) {
    std::lock_guard lock(acp->sessions->mutex);
    return acp->sessions->value.at(key);
  }
  bool has_session(const std::string& key) {
    std::lock_guard lock(acp->sessions->mutex);
    return acp->sessions->value.contains(key);
  }

  TempHome home;
  TempDir dir;
  std::shared_ptr<acp::AcpState> acp;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  // Events of the sessions that tests create with a daemon sink.
  base::DaemonEventBroadcast events{100000};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  base::EventSink sink = base::EventSink::daemon(events);
};

}  // namespace velkor::test
