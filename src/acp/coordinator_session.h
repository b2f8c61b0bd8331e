// A chat window's orchestration outside the routing step: its coordinator
// session (kept in `AcpState::sessions` under "<window>:co-ordinator"), the
// per-window memory (`AcpState::original_intents`, `AcpState::handoff_memory`)
// and the bodies of the commands that start, stop and reset them. The
// desktop runs these bodies for a local window; the daemon runs the same
// bodies for a remote one.
//
// Coroutines on the async runtime. Each registry map is locked alone, for a
// short section without any wait inside; no lock is held across a launch, a
// send or an event.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acp/state.h"
#include "base/event_sink.h"
#include "proto/ops.h"
#include "util/result.h"

namespace velkor::acp {

// "<window>:co-ordinator".
std::string coordinator_key(const std::string& window_label);

// "<window>:interactive-": the keys of the window's interactive run.
std::string interactive_key_prefix(const std::string& window_label);

// Launches the window's coordinator unless it is alive already, from
// <cwd>/.claude/agents/co-ordinator.md when that exists, else from the
// built-in definition; a blank `bin_name` or `model` counts as none. Fails
// with the launch's message; then nothing is stored or recorded.
boost::asio::awaitable<VoidResult> acp_init_coordinator_impl(
    AcpState state, base::EventSink sink, proto::ops::AcpInitCoordinator request);

// Stops the window's interactive run (it takes no further turn) and the
// starts in progress of the run and of the coordinator, cancels the turns of
// the window's other sessions (which stay), ends its coordinator, forgets
// the window's memory and emits "interactive:done" {"windowLabel"}. Never
// fails.
boost::asio::awaitable<VoidResult> acp_stop_orchestration_impl(AcpState state, base::EventSink sink,
                                                               std::string window_label);

// Forgets the window's memory; touches no session. Never fails.
boost::asio::awaitable<VoidResult> acp_reset_orchestration_impl(AcpState state,
                                                                std::string window_label);

// Removes the window's entry from the hand-off memory, then from the
// original intents.
void clear_window_memory(const AcpState& state, const std::string& window_label);

}  // namespace velkor::acp
