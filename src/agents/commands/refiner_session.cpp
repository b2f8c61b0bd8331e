/*
 * Runs the prompt refiner's session on a real agent runner. The launcher turns a RefinerLaunch
 * into runner inputs, spawn_acp_runner starts the session, and the adapter class translates
 * between the refiner's calls and the runner's command channel. Replies come back over a oneshot,
 * while the agent's text is read from turn data shared with the runner under its mutex.
 */
#include "agents/commands/refiner_session.h"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "util/oneshot.h"

namespace velkor::agents {

namespace {

namespace asio = boost::asio;
using Outcome = RefinerPromptOutcome;

// Owns the spawn result, and with it the command sender and a handle to the turn data, for as long
// as the refinement holds the session.
class AcpRefinerSession final : public RefinerSession {
 public:
  explicit AcpRefinerSession(acp::AcpSpawnResult spawned) : spawned_(std::move(spawned)) {}

  asio::awaitable<Outcome> prompt(std::string text) override {
    auto [reply_tx, reply_rx] = make_oneshot<VoidResult>();
    acp::AcpCmd command =
        acp::AcpCmdPrompt{spawned_.session_id, std::move(text), std::move(reply_tx)};
    // A failed send means nobody will answer, so the function returns here and does not wait on
    // reply_rx.
    bool sent = co_await spawned_.cmd_tx.async_send(std::move(command));
    Outcome outcome;
    if (!sent) {
      outcome.kind = Outcome::Kind::channel_closed;
      co_return outcome;
    }
    // Two results are nested: the outer one fails when no reply arrives, the inner one when the
    // turn itself reports an error. With both good, outcome keeps its default kind, replied.
    Result<VoidResult> reply = co_await reply_rx.recv();
    if (!reply) {
      outcome.kind = Outcome::Kind::reply_dropped;
    } else if (!*reply) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = reply->error();
    }
    co_return outcome;
  }

  asio::awaitable<std::string> agent_text() override {
    std::string text;
    {
      // The text is copied under the lock, and the block releases the mutex before the coroutine
      // finishes.
      std::lock_guard lock(spawned_.turn_data->mutex);
      text = spawned_.turn_data->value.assistant_text;
    }
    co_return text;
  }

  asio::awaitable<void> shutdown() override {
    acp::AcpCmd command = acp::AcpCmdShutdown{};
    // A session that is already gone needs no Shutdown.
    co_await spawned_.cmd_tx.async_send(std::move(command));
  }

 private:
  acp::AcpSpawnResult spawned_;
};

// Takes the inputs by value so that they live in the coroutine's own frame and stay valid after
// the launcher's call has returned.
asio::awaitable<Result<std::unique_ptr<RefinerSession>>> launch_session(
    acp::AcpRunnerInputs inputs) {
  Result<acp::AcpSpawnResult> spawned = co_await acp::spawn_acp_runner(std::move(inputs));
  if (!spawned) co_return Err(spawned.error());
  std::unique_ptr<RefinerSession> session =
      std::make_unique<AcpRefinerSession>(std::move(*spawned));
  co_return session;
}

}  // namespace

RefinerLauncher acp_refiner_launcher(const acp::AcpState& state, const base::EventSink& sink) {
  // Captures copies of the needed members, not references to state or sink, so the launcher can
  // outlive both arguments. The lambda is a plain function that fills the inputs at once; only
  // launch_session is a coroutine, so nothing reads the captures after a suspension.
  return [stream_tx = state.stream_tx, pending = state.pending_permissions, pids = state.child_pids,
          usage = state.usage_map, sink](RefinerLaunch launch) {
    acp::AcpRunnerInputs inputs{sink, stream_tx};
    inputs.cwd = std::move(launch.cwd);
    inputs.session_key = std::move(launch.session_key);
    inputs.system_prompt = std::move(launch.system_prompt);
    inputs.system_prompt_mode = std::move(launch.system_prompt_mode);
    inputs.pending_permissions = pending;
    inputs.child_pids = pids;
    inputs.usage_map = usage;  // the desktop records this session's usage too
    // Model, provider, executable and web search stay unset: the default
    // agent executable is started and given no model.
    return launch_session(std::move(inputs));
  };
}

asio::awaitable<Result<nlohmann::ordered_json>> acp_refine_prompt_impl(std::string input,
                                                                       std::string project_path,
                                                                       acp::AcpState state,
                                                                       base::EventSink sink) {
  RefinerLauncher launcher = acp_refiner_launcher(state, sink);
  co_return co_await refine_prompt(std::move(input), std::move(project_path), std::move(launcher));
}

}  // namespace velkor::agents
