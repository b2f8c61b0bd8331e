// init_acp: turns the launch settings of one session key into a live agent
// session. Starts the agent program with three pipes, connects the protocol
// to it, runs the "initialize" handshake, creates the agent session with
// "session/new", sets the initial mode and the agent kind's settings, and
// returns what the session's command loop needs. The messages and the
// answers' readers are the protocol unit's (acp/protocol.h).
//
// Runs on the session thread, inside its single-threaded context; the
// stderr reader and the I/O loop it starts are tasks of that context. The
// agent's pid is in `child_pids` from its spawn until it is reaped. Every
// start-up request ("initialize", "session/new", the initial mode and the
// agent kind's settings) has the time limit `ClientTiming::initialize_timeout`;
// a launch that fails, times out or is called off (`AgentStart::stop`)
// kills the agent's process group and reaps it before it returns. The
// agent's standard error reaches the page within a budget
// (acp/stderr_budget.h): bursts past it go out merged, counting what was
// dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/client.h"
#include "acp/rpc/connection.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "util/result.h"

namespace velkor::acp {

// What a launch needs: the agent to start, its settings, and what the
// session shares with the rest of the process. Every field but the first two
// has a default, so callers name only the fields they set.
struct AcpRunnerInputs {
  base::EventSink sink;
  AcpStreamSender stream_tx;
  std::string cwd{};
  std::optional<std::string> model{};
  std::optional<std::string> system_prompt{};
  std::vector<std::string> allowed_tools{};
  std::vector<std::string> auto_approve_tools{};
  std::string session_key{};
  PendingPermissions pending_permissions{};
  std::optional<std::string> system_prompt_mode{};
  std::optional<std::string> bin_name{};  // absent: "claude-agent-acp"
  std::optional<std::string> provider{};
  std::optional<std::string> web_search{};
  Shared<std::vector<std::uint32_t>> child_pids{};
  // Desktop only: where usage updates are recorded.
  std::shared_ptr<model::WorkflowUsageMap> usage_map{};
  ClientTiming timing{};
  // Set when the launch may be called off while it runs.
  std::shared_ptr<AgentStart> start{};
};

// What a launch produced: the live agent session and the way to reach it.
struct AcpSpawnResult {
  AcpCmdSender cmd_tx;
  std::string session_id;
  nlohmann::json init_result;  // {"modes", "models", "configOptions"}
  SharedTurnData turn_data;
  std::uint32_t pid = 0;
  bool can_resume = false;
};

// The launch's result with the connection, which stays on the session thread.
struct AcpLaunched {
  AcpSpawnResult result;
  std::shared_ptr<rpc::Connection> connection;
};

// Emits "acp:disconnected" with the key and sends the stream's Disconnected
// notice, unless `gate` says they went out already.
void announce_disconnect(SessionGate& gate, const base::EventSink& sink,
                         const AcpStreamSender& stream_tx, const std::string& key);

// `locals` are the session thread's, shared with the client the launch makes;
// `cmd_tx` (the sender of the session's command channel) is handed back in
// the result. `agent_ended` is called on the session thread once the
// agent's output has ended, before "acp:disconnected" is emitted.
boost::asio::awaitable<Result<AcpLaunched>> init_acp(const AcpRunnerInputs& in,
                                                     AcpSessionLocals locals, AcpCmdSender cmd_tx,
                                                     std::function<void()> agent_ended);

}  // namespace velkor::acp
