#include "app/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/state.h"
#include "app/command_invocation.h"
#include "app/commands/all_commands.h"
#include "app/window_events.h"
#include "base/app_dirs.h"
#include "base/command_registry.h"
#include "base/event_sink.h"
#include "base/path_env.h"
#include "handler/services.h"
#include "model/usage.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugins/plugins.h"
#include "terminal/commands/pty_commands.h"
#include "terminal/pty_state.h"
#include "terminal/remote_pty_bridge.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::app {

namespace {

// Terminals hang up, then are killed after their grace: this is ample.
constexpr std::chrono::seconds kTerminalsEndLimit{10};

VoidResult setup(const shell::AppHandle& app) {
  base::migrate_legacy_files();
  if (auto added = app.add_plugin(shell::make_log_plugin(shell::LogLevel::Info)); !added) {
    return added;
  }
  // Every event of this process goes to the web view.
  base::EventSink webview_sink = base::EventSink::webview(app);
  acp::AcpState acp_state;
  acp_state.usage_map = app.try_state<model::WorkflowUsageMap>();
  auto agents_dir = base::resolve_predefined_agents_dir(app);
  auto sessions = std::make_shared<workflow::SessionManager>();
  auto router = std::make_shared<workflow::EventRouter>(workflow::EventRouter{webview_sink});
  auto orchestrator = std::make_shared<workflow::WorkflowOrchestrator>(
      webview_sink, acp_state, agents_dir, router, sessions);
  app.manage(std::make_shared<acp::AcpState>(acp_state));
  app.manage(orchestrator);
  app.manage(std::make_shared<handler::Services>(handler::Services{
      acp_state, webview_sink, orchestrator, std::make_shared<acp::RealAcpRunner>(),
      [app] { return base::resolve_predefined_agents_dir(app); },
      app.try_state<terminal::PtyState>()}));
  return {};
}

// The context is built on its own thread with an 8 MiB stack.
struct ContextBuild {
  std::optional<shell::Context> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* out = static_cast<ContextBuild*>(arg);
  try {
    out->context = shell::generate_context();
  } catch (...) {
    out->failed = true;
  }
  return nullptr;
}

}  // namespace

int run() {
  base::extend_path();

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(RuntimeOptions{0, kDesktopStackSize});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: failed to build the async runtime: %s\n", e.what());
    return 1;
  }

  // The agent sessions' registry, once the setup hook has made it.
  auto agents = std::make_shared<std::shared_ptr<acp::AcpState>>();
  shell::Builder builder;
  builder.runtime(*runtime)
      .plugin(shell::make_fs_plugin())
      .plugin(shell::make_dialog_plugin())
      .plugin(shell::make_store_plugin(
          [] { return std::filesystem::path(base::get_settings_store_path()); }))
      .plugin(shell::make_updater_plugin())
      .plugin(shell::make_process_plugin())
      .setup([agents](const shell::AppHandle& app) {
        auto done = setup(app);
        if (done) *agents = app.try_state<acp::AcpState>();
        return done;
      });
  builder.manage(std::make_shared<model::WorkflowUsageMap>());
  auto terminals = std::make_shared<terminal::PtyState>();
  builder.manage(terminals);
  builder.manage(std::make_shared<remote::ActiveProjectState>());
  auto ws_client = std::make_shared<remote::WsClient>();
  builder.manage(ws_client);
  // Remote terminals take their output from the daemon's events.
  auto pty_bridge = std::make_shared<terminal::RemotePtyBridge>();
  builder.manage(pty_bridge);
  ws_client->set_event_observer([pty_bridge](std::string_view name, const nlohmann::json& payload) {
    pty_bridge->on_event(name, payload);
  });

  auto registry = std::make_shared<base::CommandRegistry>(build_command_registry());
  builder.invoke_handler(
      [registry](shell::Invocation& inv) { return dispatch_invocation(*registry, inv); });
  builder.on_window_event(
      [](const shell::AppHandle& app, const std::string& label, shell::WindowEvent event) {
        if (auto handled = on_window_event(app, label, event); !handled) {
          log::error("window {}: {}", label, handled.error());
        }
      });

  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kDesktopStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 1;
  }
  pthread_join(thread, nullptr);
  if (build.failed || !build.context) {
    std::fprintf(stderr, "error: the generated context panicked during creation\n");
    return 101;
  }

  auto outcome = builder.run(std::move(*build.context));
  // However the app ends (its last window closed, SIGTERM, SIGINT, an exit
  // or restart asked for), every terminal and every agent ends with what it
  // started, and is reaped, while the runtime still runs their tasks.
  auto terminals_ended = boost::asio::co_spawn(
      runtime->executor(), terminal::pty_kill_all(*terminals), boost::asio::use_future);
  if (terminals_ended.wait_for(kTerminalsEndLimit) != std::future_status::ready) {
    log::warn("terminals still ending at exit");
  }
  if (*agents) (*agents)->kill_all_children();
  // Close the daemon connection and its ssh forward while the runtime still
  // runs their tasks.
  auto closed =
      boost::asio::co_spawn(runtime->executor(), ws_client->disconnect(), boost::asio::use_future);
  closed.wait_for(std::chrono::seconds(5));
  runtime->shutdown();
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n", outcome.error().c_str());
    return 1;
  }
  if (outcome->restart) {
    // Start over as a fresh copy of this program with the same arguments.
    std::fflush(nullptr);
    std::vector<std::string> args;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      std::string arg;
      for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) {
          args.push_back(arg);
          arg.clear();
        } else {
          arg.push_back(static_cast<char>(c));
        }
      }
      std::fclose(f);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!args.empty()) ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "error: restart failed\n");
    return 1;
  }
  return outcome->exit_code;
}

}  // namespace velkor::app
