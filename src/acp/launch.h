// init_acp: turns the launch settings of one session key into a live agent
// session. Starts the agent program with three pipes, connects the protocol
// to it, runs the "initialize" handshake, creates the agent session with
// "session/new", sets the initial mode and the agent kind's settings, and
// returns what the session's command loop needs. The messages and the
// answers' readers are the protocol unit's (acp/protocol.h).
//
// Runs on the session thread, inside its single-threaded context; the
// stderr reader and the I/O loop it starts are tasks of that context. No
// step has a time limit.
#pragma once

#include <atomic>
#include <cstdint>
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

struct AcpLaunchSettings {
  std::string session_key;
  std::string cwd;
  std::optional<std::string> bin_name;  // absent: "claude-agent-acp"
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_mode;
  std::optional<std::string> web_search;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> auto_approve_tools;
};

// What a launched session shares with the rest of the process.
struct AcpLaunchContext {
  app::EventSink sink;
  AcpStreamSender stream_tx;
  PendingPermissions pending_permissions;
  Shared<std::vector<std::uint32_t>> child_pids;
  SharedChunkBuffer message_buffer;
  SharedChunkBuffer thought_buffer;
  std::shared_ptr<workflow::WorkflowUsageMap> usage_map;  // desktop only
  ClientTiming timing;
  std::uint64_t session_instance = 0;  // owner of the agent's permission questions
};

struct AcpLaunched {
  std::string session_id;
  nlohmann::json init_result;  // {"modes", "models", "configOptions"}
  std::shared_ptr<rpc::Connection> connection;
  SharedTurnData turn_data;
  std::uint32_t pid = 0;
  bool can_resume = false;
};

boost::asio::awaitable<Result<AcpLaunched>> init_acp(AcpLaunchSettings settings,
                                                     AcpLaunchContext context);

}  // namespace velkor::acp
