// A process for the session-command tests: a runtime, the managed state the
// wrappers use (AcpState, ActiveProjectState, WsClient), calls through the
// session commands' dispatcher that wait for their reply, and a runnable
// command for a scripted node agent. HOME points at a temporary folder, so
// the ownership file and transcripts stay there.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "acp/session_commands.h"
#include "acp/state.h"
#include "app/command_registry.h"
#include "app/daemon_events.h"
#include "app/event_sink.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "shell/state.h"
#include "support/temp_dir.h"
#include "test_agents.h"
#include "util/runtime.h"

namespace velkor::test {

inline constexpr std::chrono::seconds kReplyLimit{120};

class SessionHarness {
 public:
  SessionHarness() : runtime_(RuntimeOptions{2, 0, 2}) {
    acp = std::make_shared<acp::AcpState>();
    state_->manage(acp);
    state_->manage(projects);
    state_->manage(client);
    acp::register_session_commands(registry_);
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
    runtime_.shutdown();
  }

  // Starts a call; the future holds its reply.
  std::shared_future<Result<nlohmann::json>> start(const std::string& command, nlohmann::json args,
                                                   const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto future = promise->get_future().share();
    app::CommandCall call;
    call.command = command;
    call.args = std::move(args);
    call.window = window;
    call.reply =
        app::CommandReply([promise](const Result<nlohmann::json>& r) { promise->set_value(r); });
    call.state = state_;
    call.executor = runtime_.executor();
    if (!registry_.dispatch(std::move(call))) throw std::runtime_error("unknown " + command);
    return future;
  }

  static Result<nlohmann::json> wait(const std::shared_future<Result<nlohmann::json>>& reply) {
    if (reply.wait_for(kReplyLimit) != std::future_status::ready) {
      throw std::runtime_error("no reply");
    }
    return reply.get();
  }

  Result<nlohmann::json> run(const std::string& command,
                             nlohmann::json args = nlohmann::json::object(),
                             const std::string& window = "main") {
    return wait(start(command, std::move(args), window));
  }

  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return run_awaitable(runtime_.executor(), std::move(task), kReplyLimit);
  }

  boost::asio::any_io_executor executor() { return runtime_.executor(); }

  // A runnable program that starts `script` under node.
  std::string agent(const std::string& script) {
    auto path = dir.path() / ("agent-" + script + ".sh");
    std::ofstream(path) << "#!/bin/sh\nexec '" << *node_path() << "' '"
                        << scripted_agent(script).string() << "' \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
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
  app::DaemonEventBroadcast events{100000};
  BroadcastReceiver<app::DaemonEvent> listener = events.subscribe();
  app::EventSink sink = app::EventSink::daemon(events);

 private:
  std::shared_ptr<shell::StateManager> state_ = std::make_shared<shell::StateManager>();
  Runtime runtime_;
  app::CommandRegistry registry_;
};

}  // namespace velkor::test
