// The `daemon run` body (`run_server`, server.h): the daemon's
// standard-error logger, its state directory and pid lock, the access token,
// the runtime, the listeners (VELKOR_DROM_BIND, or the default address; the
// Unix socket always), the shared DaemonCtx, and the orderly end after
// SIGTERM, SIGINT or SIGHUP, which settles merges in users' checkouts and
// ends every child before the process exits. Once it accepts connections it
// tells a launching `daemon start` so (readiness.h). The server itself is
// used through its public interface only.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "acp/session_threads.h"
#include "acp/state.h"
#include "daemon/pid_lock.h"
#include "daemon/readiness.h"
#include "daemon/server.h"
#include "daemon/server_state.h"
#include "daemon/state_files.h"
#include "daemon/token.h"
#include "git/checkout_merge.h"
#include "util/child_table.h"
#include "util/free_memory.h"
#include "util/log_file.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace velkor::daemon {

namespace asio = boost::asio;

namespace {

// VELKOR_DROM_BIND, when it is set.
std::optional<std::string> bind_address_from_env() {
  const char* value = std::getenv("VELKOR_DROM_BIND");
  if (value && is_valid_utf8(value)) return std::string(value);
  return std::nullopt;
}

// The agents' session threads forget their agent once they have seen it
// end, and then still tell the session's end to its sink. The runtime, the
// server and the event broadcast are torn down only after both (or a short
// limit), so that no session thread still uses them, or the logger that
// the process's exit destroys.
void await_agent_sessions_end(const acp::AcpState& sessions) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      std::lock_guard lock(sessions.child_pids->mutex);
      if (sessions.child_pids->value.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!acp::await_session_threads_end(std::max(left, std::chrono::milliseconds(0)))) {
    server_log().warn("{} agent session threads had not ended when the daemon did",
                      acp::running_session_threads());
  }
}

// VELKOR_DROM_TERMINAL_GRACE_SECS: how long a window's terminals and agent
// sessions wait for it after its link dropped (whole seconds).
std::optional<std::chrono::milliseconds> terminal_grace_from_env() {
  const char* value = std::getenv("VELKOR_DROM_TERMINAL_GRACE_SECS");
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const unsigned long seconds = std::strtoul(value, &end, 10);
  if (*end != '\0' || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(seconds * 1000);
}

// Listens on the TCP address and on the Unix socket at `socket_path`, and
// says where on stderr. Only an address the user chose must be had.
VoidResult listen_and_announce(Server& server, const std::string& bind_address, bool chosen,
                               const std::filesystem::path& socket_path) {
  bool tcp_listening = true;
  if (auto bound = server.listen(bind_address); !bound) {
    if (chosen) return Err("cannot listen on " + bind_address + ": " + bound.error());
    // Any local user can take the default port first. The user's own
    // clients come through the Unix socket, so the daemon serves them
    // there rather than not at all.
    std::fprintf(stderr, "daemon cannot listen on ws://%s (%s); serving on the Unix socket only\n",
                 bind_address.c_str(), bound.error().c_str());
    tcp_listening = false;
  }
  if (auto bound = server.listen_local(socket_path); !bound) return bound;
  if (tcp_listening) std::fprintf(stderr, "daemon listening on ws://%s\n", bind_address.c_str());
  std::fprintf(stderr, "daemon listening on unix:%s\n", socket_path.c_str());
  std::fflush(stderr);
  return {};
}

// Said in the log and, for `daemon start`, over the readiness socket: the
// log may be what could not be written.
int fail(int ready_fd, const std::string& message) {
  std::fprintf(stderr, "daemon error: %s\n", message.c_str());
  std::fflush(stderr);
  signal_failure(ready_fd, message);
  return 1;
}

}  // namespace

int run_server() {
  // Taken first, so that no child of ours ever sees it; closed with the
  // process on every failure path, which tells `daemon start` we are gone.
  const int ready_fd = take_ready_fd();
  become_child_subreaper();  // what our children leave comes back to be ended
  log::init_daemon();
  log::cap_log_file(log_file_path(), kLogFileCap);
  keep_large_blocks_apart();

  if (auto dir = ensure_state_dir(); !dir) return fail(ready_fd, dir.error());
  // Held until we return: whoever holds it is this state directory's daemon.
  auto pid_lock = PidLock::acquire(pid_file_path());
  if (!pid_lock) return fail(ready_fd, pid_lock.error());
  auto token = ensure_daemon_token(token_file_path());
  if (!token) return fail(ready_fd, token.error());

  const std::optional<std::string> chosen_address = bind_address_from_env();
  const std::string bind_address = chosen_address.value_or(kDefaultBindAddress);
  std::optional<Runtime> built;
  try {
    built.emplace();
  } catch (const std::exception& e) {
    return fail(ready_fd, std::string("cannot build the daemon's runtime: ") + e.what());
  }
  Runtime& runtime = *built;
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  std::promise<std::string> outcome;
  {
    ServerOptions options;
    if (auto grace = terminal_grace_from_env()) options.terminal_grace = *grace;
    options.token_file = token_file_path();
    Server server(runtime.executor(), *token, events, std::move(options));
    // Installed before anything is announced: a stop signal that comes right
    // after the listening line must not take the default action. Handled on
    // a thread of its own, which no request can keep busy.
    asio::io_context signal_io(1);
    asio::signal_set signals(signal_io, SIGTERM, SIGINT, SIGHUP);
    const auto socket_path = socket_file_path();
    if (auto listening =
            listen_and_announce(server, bind_address, chosen_address.has_value(), socket_path);
        !listening) {
      runtime.shutdown();
      return fail(ready_fd, listening.error());
    }

    signals.async_wait([&server, &runtime](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      server_log().info("signal {} received, shutting down", signo);
      // While the windows are still connected: they hear of what a merge
      // in a user's checkout backed out.
      git::settle_checkout_merges(runtime.executor());
      server.stop();
    });
    // Built once, before the first connection is accepted.
    const auto ctx = build_ctx(events);
    server.start(ctx, [&outcome](std::string message) { outcome.set_value(std::move(message)); });
    std::thread signal_thread([&signal_io] { signal_io.run(); });
    signal_ready(ready_fd);

    std::string error = outcome.get_future().get();
    signal_io.stop();
    signal_thread.join();
    // Terminals' sessions, agents' groups and git runs end with the daemon,
    // within the few seconds `daemon stop` waits before its SIGKILL; a
    // merge in a user's checkout is settled first.
    git::settle_checkout_merges(runtime.executor());
    end_all_children();
    await_agent_sessions_end(ctx->services.sessions);
    runtime.shutdown();
    ::unlink(socket_path.c_str());               // still ours: the pid file's lock is held
    if (!error.empty()) return fail(-1, error);  // the readiness socket is closed by now
  }
  return 0;
}

}  // namespace velkor::daemon
