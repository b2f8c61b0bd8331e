// The session runner: every agent session runs on an operating-system
// thread of its own with a single-threaded io_context. The agent process,
// the protocol connection, the client callbacks and the command handlers
// all live there; the rest of the system reaches the session only through
// its bounded command channel (`AcpCmd`, 32 entries) and the shared objects
// of `AcpHandle`.
//
// `spawn_acp_runner` starts the thread and waits (asynchronously, on the
// caller's executor) for the launch's outcome. The session then serves
// commands until `AcpCmd::Shutdown` or until its last command sender is
// dropped; the thread's teardown drops every task still running and kills
// the agent process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/launch.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "util/result.h"

namespace velkor::acp {

// Every field but the first two has a default, so callers name only the
// fields they set.
struct AcpRunnerInputs {
  app::EventSink sink;
  AcpStreamSender stream_tx;
  std::string cwd{};
  std::optional<std::string> model{};
  std::optional<std::string> system_prompt{};
  std::vector<std::string> allowed_tools{};
  std::vector<std::string> auto_approve_tools{};
  std::string session_key{};
  PendingPermissions pending_permissions{};
  std::optional<std::string> system_prompt_mode{};
  std::optional<std::string> bin_name{};
  std::optional<std::string> provider{};
  std::optional<std::string> web_search{};
  Shared<std::vector<std::uint32_t>> child_pids{};
  // Desktop only: where usage updates are recorded.
  std::shared_ptr<workflow::WorkflowUsageMap> usage_map{};
  ClientTiming timing{};
};

struct AcpSpawnResult {
  AcpCmdSender cmd_tx;
  std::string session_id;
  nlohmann::json init_result;
  SharedTurnData turn_data;
  std::uint32_t pid = 0;
  bool can_resume = false;
};

// Starts the session thread and waits for its launch. Fails with the
// launch's message, with "ACP runner thread exited before init" when the
// thread ended without an outcome, or "failed to spawn thread".
boost::asio::awaitable<Result<AcpSpawnResult>> spawn_acp_runner(AcpRunnerInputs inputs);

// The seam through which session creation starts sessions.
class AcpRunner {
 public:
  virtual ~AcpRunner() = default;
  virtual boost::asio::awaitable<Result<AcpSpawnResult>> spawn(AcpRunnerInputs inputs) = 0;
};

class RealAcpRunner : public AcpRunner {
 public:
  boost::asio::awaitable<Result<AcpSpawnResult>> spawn(AcpRunnerInputs inputs) override {
    return spawn_acp_runner(std::move(inputs));
  }
};

}  // namespace velkor::acp
