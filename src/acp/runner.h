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
// the agent process. However a launched session ends, it announces its end
// once ("acp:disconnected" and the stream's Disconnected notice). A turn's
// status is "cancelled" when the agent's stopReason says so or when it
// ended after a cancel of ours, "error: …" when the agent failed it, else
// "completed".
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
