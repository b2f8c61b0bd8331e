// The inputs for starting an agent session in the runner tests: events go
// to `events`, the session's shared tables are those of `state`.
#pragma once

#include <filesystem>
#include <string>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"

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

}  // namespace velkor::acp::test_support
