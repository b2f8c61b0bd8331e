/*
 * Handles the page's commands for switching a window between a local and a remote project and for
 * managing the daemon connection. Each handler reads its arguments, fetches shared managed objects
 * from the call and answers with JSON or an error. The WsClient connection is shared by the
 * windows, while ActiveProjectState holds each window's own mode. The two switching commands send
 * their reply themselves, then let held chat events flow, so that order must be kept.
 */
#include "remote/commands/remote_commands.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "base/event_sink.h"
#include "proto/ws_request.h"
#include "remote/active_project.h"
#include "remote/commands/host_commands.h"
#include "remote/commands/setup_commands.h"
#include "remote/local_session_hold.h"
#include "remote/remote_agent_sessions.h"
#include "remote/ws_client.h"

namespace velkor::remote {

namespace {

namespace asio = boost::asio;
using base::CommandArgs;
using base::CommandCall;
using Json = nlohmann::json;
using Reply = asio::awaitable<Result<Json>>;

// Used when the page gives no remoteWsPort; it matters only for a tunneled connection.
constexpr std::uint16_t kDefaultRemoteWsPort = 9000;

struct UseRemoteArgs {
  std::string local_path;
  std::string ws_url;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::string remote_project_path;
  std::string github_url;
  bool tunnel = false;
  std::uint16_t remote_ws_port = kDefaultRemoteWsPort;
};

// Stops at the first argument that is missing or wrong, in the order read here, so the error names
// that one.
Result<UseRemoteArgs> read_use_remote_args(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) return Err(args.error());
  UseRemoteArgs out;
  // Each key is paired with a pointer into `out`, so one loop fills the six required strings.
  for (auto [key, target] :
       {std::pair{"localPath", &out.local_path}, std::pair{"wsUrl", &out.ws_url},
        std::pair{"host", &out.host}, std::pair{"user", &out.user},
        std::pair{"remoteProjectPath", &out.remote_project_path},
        std::pair{"githubUrl", &out.github_url}}) {
    auto text = args->string(key);
    if (!text) return Err(text.error());
    *target = std::move(*text);
  }
  auto port = args->u16("port");
  if (!port) return Err(port.error());
  out.port = *port;
  auto tunnel = args->optional_bool("tunnel");
  if (!tunnel) return Err(tunnel.error());
  // An absent flag means a direct connection to wsUrl.
  out.tunnel = tunnel->value_or(false);
  auto remote_port = args->optional_u16("remoteWsPort");
  if (!remote_port) return Err(remote_port.error());
  // The outer layer is the read result and the inner one the optional value, hence two
  // dereferences. The default stays when the argument is absent.
  if (*remote_port) out.remote_ws_port = **remote_port;
  return out;
}

Result<std::shared_ptr<WsClient>> client_of(const CommandCall& call) {
  return call.managed<WsClient>("WsClient");
}

// Arguments, project state and client are all obtained before connecting, so a failure in any of
// them opens no connection. `call` is held by reference across suspensions and must outlive the
// coroutine.
Reply remote_use_remote(const CommandCall& call) {
  auto args = read_use_remote_args(call);
  if (!args) co_return Err(args.error());
  auto projects = call.managed<ActiveProjectState>("ActiveProjectState");
  if (!projects) co_return Err(projects.error());
  auto client = client_of(call);
  if (!client) co_return Err(client.error());

  // Must be spelled as the client spells connected_target(), because the two are compared as text
  // below. A tunnel is named by its SSH coordinates and daemon port, a direct connection by its
  // URL.
  std::string wanted =
      args->tunnel ? WsClient::target_of(args->host, args->user, args->port, args->remote_ws_port)
                   : args->ws_url;
  base::EventSink sink = base::EventSink::webview(call.app);
  bool connected = co_await (*client)->is_connected();
  if (connected) {
    // One connection serves every window: a window must not silently land
    // on another daemon than the one it named.
    std::optional<std::string> current = co_await (*client)->connected_target();
    // A window naming the daemon already connected falls through and reuses the connection.
    if (current && *current != wanted) {
      co_return Err("already connected to " + *current + "; disconnect before connecting to " +
                    wanted);
    }
  } else {
    VoidResult opened;
    if (args->tunnel) {
      opened = co_await (*client)->connect_tunneled(sink, args->host, args->user, args->port,
                                                    args->remote_ws_port);
    } else {
      opened = co_await (*client)->connect(sink, args->ws_url);
    }
    // Leaves before the window's entry is written, so a failed connection keeps the window in its
    // previous mode.
    if (!opened) co_return Err(opened.error());
  }

  RemoteRef remote;
  remote.host = args->host;
  remote.user = args->user;
  remote.remote_project_path = args->remote_project_path;
  remote.github_url = args->github_url;
  remote.port = args->port;
  (*projects)->set(call.window, ActiveProject{args->local_path, std::move(remote), Mode::Remote});
  // From here on the local project's chats wait for the window's return.
  if (auto hold = call.managed<LocalSessionHold>("LocalSessionHold")) (*hold)->hold();
  // The page takes every event after the reply for the host's project: the
  // reply goes first, then the host's chats get what they missed while the
  // window was elsewhere.
  call.reply.send(Json(nullptr));
  // Optional: without this managed object the switch still succeeds and no sessions are shown.
  if (auto sessions = call.managed<RemoteAgentSessions>("RemoteAgentSessions")) {
    auto executor = co_await asio::this_coro::executor;
    show_remote_agent_sessions(executor, *client, *sessions, sink);
  }
  co_return Json(nullptr);
}

// Changes only this window's entry and the chat holds. It makes no call on the client, so other
// windows can go on using the connection.
Reply remote_use_local(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto local_path = args->string("localPath");
  if (!local_path) co_return Err(local_path.error());
  auto projects = call.managed<ActiveProjectState>("ActiveProjectState");
  if (!projects) co_return Err(projects.error());
  (*projects)->set_local(call.window, std::move(*local_path));
  // A host's chats wait in its daemon's backlog.
  if (auto sessions = call.managed<RemoteAgentSessions>("RemoteAgentSessions")) (*sessions)->hold();
  // The page takes every event after the reply for the local project's: the
  // reply goes first, then what the local chats said meanwhile.
  call.reply.send(Json(nullptr));
  // Ends the hold that remote_use_remote placed. Releasing before the reply would let the page
  // assign these events to the wrong project.
  if (auto hold = call.managed<LocalSessionHold>("LocalSessionHold"))
    (*hold)->release(base::EventSink::webview(call.app));
  co_return Json(nullptr);
}

// Has three outcomes: null when there is no connection, an error when the call fails, otherwise
// the round trip in milliseconds.
Reply remote_ping(const CommandCall& call) {
  auto client = client_of(call);
  if (!client) co_return Err(client.error());
  bool connected = co_await (*client)->is_connected();
  if (!connected) co_return Json(nullptr);
  // Started after the connection check, so that wait is not counted. The steady clock keeps the
  // result unaffected by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  proto::WsRequest ping = proto::ops::Ping{};
  Result<proto::WsResponse> reply = co_await (*client)->call(std::move(ping));
  if (!reply) co_return Err("ping failed: " + reply.error());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Fractions are cut off: 1.9 ms gives 1, and a reply in under a millisecond gives 0, which is
  // still distinct from the null for no connection.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return Json(static_cast<std::uint32_t>(millis));
}

// Window entries in ActiveProjectState are not changed here, so a remote window stays in remote
// mode after the connection ends.
Reply remote_disconnect(const CommandCall& call) {
  auto client = client_of(call);
  if (!client) co_return Err(client.error());
  // The daemon ends a window's sessions when it takes the goodbye; those of
  // a host that did not are kept for the window's return.
  if (auto sessions = call.managed<RemoteAgentSessions>("RemoteAgentSessions")) {
    // Takes the place of the plain disconnect when sessions are managed, since they have to be
    // settled along with the connection.
    co_await leave_host(*client, *sessions);
  } else {
    co_await (*client)->disconnect();
  }
  co_return Json(nullptr);
}

// No connection is an ordinary false; an error means the client itself could not be obtained.
Reply remote_is_connected(const CommandCall& call) {
  auto client = client_of(call);
  if (!client) co_return Err(client.error());
  bool connected = co_await (*client)->is_connected();
  co_return Json(connected);
}

}  // namespace

// The strings are the names by which the page calls these commands, so renaming one breaks its
// callers.
void register_remote_commands(base::CommandRegistry& registry) {
  registry.add_async("remote_use_remote", remote_use_remote);
  registry.add_async("remote_use_local", remote_use_local);
  registry.add_async("remote_ping", remote_ping);
  registry.add_async("remote_disconnect", remote_disconnect);
  registry.add_async("remote_is_connected", remote_is_connected);

  // The set-up and host commands are added here too, so a caller needs only this one registration.
  register_setup_commands(registry);
  register_host_commands(registry);
}

}  // namespace velkor::remote
