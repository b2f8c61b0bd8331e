// The inputs for starting an agent session in the runner tests: events go
// to `events`, the session's shared tables are those of `state`.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "support/temp_dir.h"

namespace velkor::acp::test_support {

inline AcpRunnerInputs runner_inputs(base::DaemonEventBroadcast& events, AcpState& state,
                                     const std::filesystem::path& cwd, const std::string& key,
                                     const std::string& bin) {
  AcpRunnerInputs in{base::EventSink::daemon(events), state.stream_tx};
  in.cwd = cwd.string();
  in.session_key = key;
  in.pending_permissions = state.pending_permissions;
  in.bin_name = bin;
  in.child_pids = state.child_pids;
  return in;
}

// What a runner test starts its sessions on: a home of its own, a folder,
// the event broadcast with a listener on it, and the shared tables.
struct AgentRunStage {
  velkor::test::TempHome home;
  velkor::test::TempDir dir;
  base::DaemonEventBroadcast events{100000};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  AcpState state;

  // A session `key` running `bin` in `dir`.
  AcpRunnerInputs inputs(const std::string& key, const std::string& bin) {
    return runner_inputs(events, state, dir.path(), key, bin);
  }

  // Whether no agent process is in the table of the sessions' children.
  bool no_child_recorded() {
    std::lock_guard lock(state.child_pids->mutex);
    return state.child_pids->value.empty();
  }

  // The next event, waiting as long as it takes (the test's guard limits).
  boost::asio::awaitable<base::DaemonEvent> next_event() {
    for (;;) {
      auto r = co_await listener.recv();
      if (auto* e = std::get_if<base::DaemonEvent>(&r)) co_return *e;
    }
  }
};

}  // namespace velkor::acp::test_support
