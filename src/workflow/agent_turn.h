// Unattended agent turns: the task runner (and the merge and pull-request
// helpers) make an agent work with no person at the screen through these.
//
// `run_acp_turn` sends one prompt to the session registered under a session
// key, creating it through `initialize_acp_session` when there is none, and
// returns the text the agent wrote in answer. It first switches the session
// to the agent's bypass-permissions mode when the agent offers one. The
// answer is gathered from `AcpState::stream_tx` (the chunks of this key up
// to the one marked done), not from the prompt's own reply. Turns on one key
// run one after the other (`AcpState::turn_locks`), turns on different keys
// side by side. The session outlives the turn in every case.
//
// `cleanup_acp_session` ends the session of a key through `acp::end_session`
// (a start in progress is called off; the agent's process group is killed,
// our own unreaped child only; the session thread stops) and returns once
// the session has announced its end ("acp:disconnected" and the disconnect
// notice, which ends every turn still waiting on that session, queued ones
// included).
//
// Coroutines on any executor of the runtime; neither spawns a task. No
// registry lock is held across a wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "agents/agent_records.h"
#include "base/event_sink.h"
#include "proto/ops.h"
#include "util/result.h"

namespace velkor::workflow {

// One unattended turn: where it runs, what it asks, and the agent's
// configuration the session is created from when the key has none.
struct AcpTurnRequest {
  std::string session_key;
  std::string cwd;
  std::string prompt;
  agents::AgentFullConfig agent;
  // The longest the turn may take, session start included; past it the
  // key's session is ended and the turn fails. None: no limit of its own.
  std::optional<std::chrono::seconds> limit{};
};

// The session request for an agent's configuration: the key's window, the
// key, and the configuration's model, system prompt, program, provider and
// web search, in `cwd`.
proto::ops::AcpInitialize agent_session_request(const std::string& session_key, std::string cwd,
                                                const agents::AgentFullConfig& agent);

// The agent's answer text, exactly as streamed, or an error: the session
// command's own message, "ACP session vanished" (the key was not registered
// as given, e.g. a key the session command prefixes with the window label),
// "ACP runner channel closed", "ACP session '<key>' disconnected before turn
// completed", "ACP stream channel closed before turn completed" (only as the
// process ends), or, past the request's limit, "The agent's turn in session
// '<key>' ran past its limit of N s". A reader that falls behind the shared
// stream reads the turn's text back from the session's turn record. A
// prompt that the agent fails or cancels is not an error: its text so far is
// the answer. Writes "[ACP:agent_runner] ..." lines about the mode switch to
// standard error.
boost::asio::awaitable<Result<std::string>> run_acp_turn(AcpTurnRequest turn, acp::AcpState state,
                                                         base::EventSink sink,
                                                         std::shared_ptr<acp::AcpRunner> runner);

// The window a session key belongs to: the text before its first ':', or
// "main" for a key without one (every "workflow-…" key).
std::string session_window_label(const std::string& session_key);

// Ends the key's session; a key without a session is left alone (no event,
// no notice). Never fails.
boost::asio::awaitable<void> cleanup_acp_session(acp::AcpState state, base::EventSink sink,
                                                 std::string session_key);

// The mode to switch to among those of an initialisation result
// ("/modes/availableModes", an array of objects with a string "id"): the
// first of "yolo", "bypasspermissions", "fullaccess", "dontask",
// "acceptedits", "autoedit", "auto" that an offered id equals once
// lower-cased with '-' and '_' removed, spelled as offered. None when
// nothing matches or the value has another shape.
std::optional<std::string> pick_bypass_mode(const nlohmann::json& init_result);

}  // namespace velkor::workflow
