#include "app/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/session_threads.h"
#include "acp/state.h"
#include "app/command_invocation.h"
#include "app/commands/all_commands.h"
#include "app/window_events.h"
#include "base/app_dirs.h"
#include "base/command_registry.h"
#include "base/event_sink.h"
#include "base/path_env.h"
#include "git/checkout_merge.h"
#include "handler/services.h"
#include "model/usage.h"
#include "remote/active_project.h"
#include "remote/local_session_hold.h"
#include "remote/remote_agent_sessions.h"
#include "remote/ws_client.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/display_loss.h"
#include "shell/plugins/plugins.h"
#include "terminal/pty_state.h"
#include "terminal/remote_pty_bridge.h"
#include "util/child_table.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::app {

namespace {

// How long the end waits for the daemon connection and its ssh forward to
// close (the client itself gives a host that does not take the close two
// seconds).
constexpr std::chrono::seconds kDisconnectLimit{3};
constexpr std::chrono::seconds kSessionThreadsEndLimit{2};

VoidResult setup(const shell::AppHandle& app) {
  base::migrate_legacy_files();
  if (auto added = app.add_plugin(shell::make_log_plugin(shell::LogLevel::Info)); !added) {
    return added;
  }
  // Every event of this process goes to the web view; the local chats'
  // wait while the window shows a host's project.
  base::EventSink webview_sink = base::EventSink::gated(base::EventSink::webview(app),
                                                        app.try_state<remote::LocalSessionHold>());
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

// The generated context, or the exit status of its failure (with its
// message written).
std::variant<shell::Context, int> generate_context_with_big_stack() {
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
  return std::move(*build.context);
}

// Plugins, managed state, the setup hook, the IPC dispatcher and the window
// events of the desktop application.
void assemble(shell::Builder& builder, Runtime& runtime,
              const std::shared_ptr<remote::WsClient>& ws_client) {
  builder.runtime(runtime)
      .plugin(shell::make_fs_plugin())
      .plugin(shell::make_dialog_plugin())
      .plugin(shell::make_store_plugin(
          [] { return std::filesystem::path(base::get_settings_store_path()); }))
      .plugin(shell::make_updater_plugin())
      .plugin(shell::make_process_plugin())
      .setup([](const shell::AppHandle& app) { return setup(app); });
  builder.manage(std::make_shared<model::WorkflowUsageMap>());
  builder.manage(std::make_shared<terminal::PtyState>());
  builder.manage(std::make_shared<remote::ActiveProjectState>());
  builder.manage(std::make_shared<remote::LocalSessionHold>());
  builder.manage(ws_client);
  // Remote terminals take their output from the daemon's events.
  auto pty_bridge = std::make_shared<terminal::RemotePtyBridge>();
  builder.manage(pty_bridge);
  terminal::attach_remote_pty_bridge(ws_client, pty_bridge);
  // Remote agent sessions are named again on each new link.
  auto agent_sessions = std::make_shared<remote::RemoteAgentSessions>();
  builder.manage(agent_sessions);
  remote::attach_remote_agent_sessions(ws_client, agent_sessions);

  auto registry = std::make_shared<base::CommandRegistry>(build_command_registry());
  builder.invoke_handler(
      [registry](shell::Invocation& inv) { return dispatch_invocation(*registry, inv); });
  builder.on_window_event(
      [](const shell::AppHandle& app, const std::string& label, shell::WindowEvent event) {
        if (auto handled = on_window_event(app, label, event); !handled) {
          log::error("window {}: {}", label, handled.error());
        }
      });
}

// However the app ends (its last window closed, SIGTERM, SIGINT, SIGHUP, an
// exit or restart asked for), a merge in a user's checkout is settled
// first (finished or backed out) while the runtime still runs it. Then the
// daemon connection is closed on purpose, over the ssh forward it runs
// through, so that the host ends the window's work at once rather than
// after a dropped link's grace. Then everything the app started ends with
// what that started: terminals' sessions, agents' groups, ssh, git runs in
// flight.
void say_goodbye_to_the_daemon(Runtime& runtime, remote::WsClient& ws_client) {
  auto closed =
      boost::asio::co_spawn(runtime.executor(), ws_client.disconnect(), boost::asio::use_future);
  closed.wait_for(kDisconnectLimit);
}

void end_what_we_started(Runtime& runtime, remote::WsClient& ws_client) {
  git::settle_checkout_merges(runtime.executor());
  say_goodbye_to_the_daemon(runtime, ws_client);
  end_all_children();
  // Agent sessions run on threads of their own, which see their agent end
  // and then tell their chat so; none may still run while the process
  // exits and destroys what they use.
  if (!acp::await_session_threads_end(kSessionThreadsEndLimit)) {
    log::warn("{} agent session threads had not ended when the app did",
              acp::running_session_threads());
  }
  runtime.shutdown();
}

// Starts over as a fresh copy of this program with the same arguments;
// returns only when that fails.
int restart_self() {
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

}  // namespace

int run() {
  become_child_subreaper();  // what our children leave comes back to be ended
  base::extend_path();

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(RuntimeOptions{0, kDesktopStackSize});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: failed to build the async runtime: %s\n", e.what());
    return 1;
  }

  shell::Builder builder;
  auto ws_client = std::make_shared<remote::WsClient>();
  assemble(builder, *runtime, ws_client);

  auto context = generate_context_with_big_stack();
  if (auto* failed = std::get_if<int>(&context)) return *failed;

  // A lost display ends the process from GDK's handler: the goodbye runs
  // there, before the children (the ssh forward among them) end.
  shell::before_children_end_on_display_loss(
      [&runtime, ws_client] { say_goodbye_to_the_daemon(*runtime, *ws_client); });
  auto outcome = builder.run(std::move(std::get<shell::Context>(context)));
  shell::before_children_end_on_display_loss(nullptr);
  end_what_we_started(*runtime, *ws_client);
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n", outcome.error().c_str());
    return 1;
  }
  if (outcome->restart) return restart_self();
  return outcome->exit_code;
}

}  // namespace velkor::app
