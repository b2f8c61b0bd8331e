// The WebSocket client: connecting (directly or through its ssh forward),
// calls, events, and losing and regaining the link. The WebSocket link itself
// (and all of Beast) is in ws_transport.cpp; the calls waiting for their
// replies are in pending_calls.cpp.
//
// A caller sends its request itself, from its own thread, so a call costs one
// hop: its reply coming back. While only a few calls wait on a connection,
// each holds QuickWaits (util/runtime.h) on the I/O thread and on its own
// executor: the I/O thread is awake when the reply arrives, and the caller's
// worker when its completion is posted, so a round trip wakes no sleeping
// thread of ours. The reader hands the replies that arrived in one read of the
// socket to their calls together. The link's clock answers calls whose limit
// has passed, from the list of deadlines kept in arrival order.
#include "remote/ws_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/frame_id.h"
#include "remote/daemon_listener_check.h"
#include "remote/pending_calls.h"
#include "remote/ssh.h"
#include "remote/ws_transport.h"
#include "util/async_mutex.h"
#include "util/ids.h"
#include "util/listener_owner.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/timeout.h"

namespace velkor::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proto::ClientMsg;
using proto::WsRequest;
using proto::WsResponse;

namespace {

constexpr const char* kTokenVariable = "VELKOR_DROM_DAEMON_TOKEN";
constexpr const char* kAttemptDropped = "connection attempt dropped";
// At most this many calls waiting on a connection (the new one included):
// its threads stay awake for the reply.
constexpr std::size_t kQuickCalls = 4;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct ParsedUrl {
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_ws_url(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return Err("unsupported URL (expected ws://host:port): " + url);
  std::string rest = url.substr(scheme.size());
  ParsedUrl out;
  auto slash = rest.find('/');
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string::npos) return Err("invalid URL host: " + url);
    out.host = authority.substr(1, close - 1);
    std::string tail = authority.substr(close + 1);
    out.port = tail.starts_with(':') ? tail.substr(1) : "80";
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (out.host.empty() || out.port.empty()) return Err("invalid URL: " + url);
  return out;
}

}  // namespace

bool has_no_call_limit(const WsRequest& request) {
  return proto::op_table()[request.index()].limit == proto::CallLimit::unlimited;
}

SshOps SshOps::system() {
  SshOps ops;
  ops.spawn_tunnel = [](const asio::any_io_executor& executor, const std::string& host,
                        const std::string& user, std::uint16_t ssh_port, std::uint16_t local_port,
                        const std::string& remote_socket) {
    return remote::spawn_tunnel(executor, host, user, ssh_port, local_port, remote_socket);
  };
  ops.ssh_exec = [](std::string host, std::string user, std::uint16_t port, std::string command) {
    return remote::ssh_exec(std::move(host), std::move(user), port, std::move(command));
  };
  return ops;
}

// ---- state ----

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  struct Connection {
    std::shared_ptr<LiveConnection> live;
    std::uint64_t tunnel_child = 0;  // the ssh child it runs over; 0: direct
    std::uint64_t epoch = 0;         // of the connect it belongs to
    // Told once the link is closed: true when the daemon answered our
    // close, false (or dropped) when the link was gone or the host did not.
    std::shared_ptr<OneshotReceiver<bool>> close_answered;
  };

  // What an attempt needs of the tunnel once the slot is released.
  struct TunnelRoute {
    std::string host;
    std::string user;
    std::uint16_t ssh_port = 0;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;  // the daemon's port on the host, for `target_of`
    std::string remote_socket;      // what the running forward leads to
    std::uint64_t child_id = 0;
  };

  // The route and the ssh child serving it.
  struct Tunnel : TunnelRoute {
    std::optional<Process> child;
    // The last words of the running child on its standard error.
    std::shared_ptr<const SshErrorOutput> errors;

    TunnelRoute route() const { return *this; }

    // Kills the running ssh child; it is reaped when the returned value goes.
    std::optional<Process> kill_child() {
      child->kill();
      std::optional<Process> dead = std::move(child);
      child.reset();
      return dead;
    }
  };

  AsyncMutex conn_mutex;
  std::optional<Connection> conn;
  // The stored connection's LiveConnection, for calls: they take it without waiting
  // for `conn_mutex`. Changed only together with `conn`, under it.
  std::mutex live_mutex;
  std::shared_ptr<LiveConnection> live_now;

  void publish(std::shared_ptr<LiveConnection> next) {
    std::lock_guard lock(live_mutex);
    live_now.swap(next);
  }  // the previous one is let go here, outside the lock
  std::shared_ptr<LiveConnection> current_live() {
    std::lock_guard lock(live_mutex);
    return live_now;
  }

  AsyncMutex tunnel_mutex;
  std::optional<Tunnel> tunnel;

  std::mutex slots_mutex;  // URL, sink, executor, settings, loop timers
  std::optional<std::string> url;
  std::optional<std::string> target;  // what `url` leads to, for the commands
  std::optional<base::EventSink> sink;
  std::optional<asio::any_io_executor> executor;
  WsTimings timings;
  SshOps ssh = SshOps::system();
  CallHandler handler;
  std::vector<EventObserver> observers;
  // The only roads of the events whose names start with their prefix
  // (`add_event_road`): each sees those events alone and emits them itself.
  struct Road {
    std::string prefix;
    EventObserver observer;
  };
  std::vector<Road> roads;
  std::vector<LinkObserver> link_observers;
  std::vector<LeaveObserver> leave_observers;
  std::vector<std::weak_ptr<asio::steady_timer>> loop_timers;

  // Names this client's links to the daemon as one window's, across
  // reconnects: its close on purpose ends what the window held there,
  // whatever graces its earlier drops started.
  const std::string window = new_uuid();
  std::atomic<bool> stop{false};
  // Bumped by every connect and by disconnect, before either touches the
  // tunnel: an attempt that started under an older value touches neither
  // the tunnel nor the connection.
  std::atomic<std::uint64_t> epoch{0};
  // An attempt begun under `attempt_epoch` that `disconnect` or a newer
  // connect has overtaken.
  bool overtaken(std::uint64_t attempt_epoch) const { return stop || epoch != attempt_epoch; }
  // A connect or `disconnect` begun after the one of `own_epoch`.
  bool overtaken_by_newer(std::uint64_t own_epoch) const { return epoch != own_epoch; }
  std::atomic<std::uint64_t> generations{0};
  std::atomic<std::uint64_t> children{0};

  // Sets one of the slots above.
  template <typename T>
  void set_slot(T Impl::*slot, T value) {
    std::lock_guard lock(slots_mutex);
    this->*slot = std::move(value);
  }

  WsTimings settings() {
    std::lock_guard lock(slots_mutex);
    return timings;
  }
  SshOps ssh_ops() {
    std::lock_guard lock(slots_mutex);
    return ssh;
  }

  void emit_stored(std::string_view name, nlohmann::ordered_json payload) {
    std::optional<base::EventSink> target;
    {
      std::lock_guard lock(slots_mutex);
      target = sink;
    }
    if (target) target->emit_json(name, std::move(payload));
  }

  asio::awaitable<VoidResult> connect_core(base::EventSink new_sink, std::string new_url,
                                           std::string new_target, std::uint64_t mine);
  asio::awaitable<VoidResult> try_connect_once(base::EventSink attempt_sink,
                                               std::string attempt_url,
                                               std::uint64_t attempt_epoch);
  // The running forward to `remote_socket`, started (again) when needed;
  // none for a direct connection. Touches nothing once the attempt is
  // overtaken.
  asio::awaitable<Result<std::optional<TunnelRoute>>> ensure_tunnel(
      const asio::any_io_executor& ex, const std::string& remote_socket,
      std::uint64_t attempt_epoch);
  asio::awaitable<std::optional<TunnelRoute>> tunnel_route();
  // Until the forward's local port answers, ssh gives up, the limit passes,
  // or the attempt is dropped (`disconnect`, a newer connect).
  asio::awaitable<VoidResult> wait_for_local_port(const TunnelRoute& route,
                                                  std::uint64_t attempt_epoch);
  // The connect's error once the tunnel child `child_id` has ended, with
  // ssh's own words (or how it ended, when it said nothing); nothing while
  // it runs.
  asio::awaitable<std::optional<std::string>> tunnel_ended(std::uint64_t child_id);
  // `failed`, or the tunnel's end when that is what made it fail.
  asio::awaitable<VoidResult> unless_tunnel_ended(std::uint64_t child_id, VoidResult failed);
  // Kills the ssh of a first connect that failed: no reconnect will use it.
  asio::awaitable<void> end_failed_tunnel(std::uint16_t local_port);
  asio::awaitable<VoidResult> confirm_tunnel_listener(std::uint64_t child_id, std::uint16_t port);
  // What tunnel child `child_id` writes to its standard error; none when it
  // is no longer the tunnel.
  asio::awaitable<std::shared_ptr<const SshErrorOutput>> tunnel_errors(std::uint64_t child_id);
  asio::awaitable<bool> is_connected();
  // Stores `next` as the tunnel (none: a direct connection) and kills the
  // ssh of the one it replaces, unless a newer connect or `disconnect` has
  // moved the epoch past `owner_epoch`: the tunnel is then the newer one's,
  // and false comes back.
  asio::awaitable<bool> replace_tunnel(std::optional<Tunnel> next, std::uint64_t owner_epoch);
  asio::awaitable<void> on_reader_exit(std::uint64_t generation);
  // `lost`, when given, is set when the request went out and its link was
  // lost before the reply came.
  // Holds `self` for as long as the call runs.
  // `turn` is done once the request is queued on the link.
  static asio::awaitable<Result<WsResponse>> call_body(std::shared_ptr<Impl> self,
                                                       WsRequest request, bool* lost = nullptr,
                                                       StreamTurn turn = {});
  // Reconnects for the connect `loop_epoch` until connected, or until
  // `disconnect` or a newer connect overtakes it.
  void spawn_reconnect_loop(std::uint64_t loop_epoch);
  asio::awaitable<void> reconnect_loop(std::uint64_t loop_epoch);
  struct Access {
    std::string token;
    std::string socket;      // the daemon's socket on the host; empty for a direct URL
    bool listening = false;  // the host's kernel listed the daemon listening there
  };
  asio::awaitable<Result<Access>> read_access(const std::optional<TunnelRoute>& route);
  void start_connection(std::shared_ptr<WsLink> link, const asio::any_io_executor& net,
                        base::EventSink attempt_sink, std::uint64_t child_id,
                        std::uint64_t attempt_epoch, const WsTimings& t);
  // The connection's reader on the I/O thread. It may outlive its client
  // (dropped without `disconnect`) until the link closes, so it holds it
  // weakly.
  // True when the link ended by the closing handshake.
  static asio::awaitable<bool> reader_task(std::weak_ptr<Impl> owner, std::shared_ptr<WsLink> link,
                                           base::EventSink reader_sink,
                                           std::shared_ptr<PendingCalls> pending,
                                           std::uint64_t generation);
};

// ---- connecting ----

asio::awaitable<VoidResult> WsClient::Impl::connect_core(base::EventSink new_sink,
                                                         std::string new_url,
                                                         std::string new_target,
                                                         std::uint64_t mine) {
  auto ex = co_await asio::this_coro::executor;
  {
    // A newer connect may have set these already: an older one leaves them.
    std::lock_guard lock(slots_mutex);
    if (overtaken_by_newer(mine)) co_return Err(kAttemptDropped);
    url = new_url;
    target = std::move(new_target);
    sink = new_sink;
    executor = ex;
    stop = false;
  }
  VoidResult result = co_await try_connect_once(std::move(new_sink), std::move(new_url), mine);
  co_return result;
}

asio::awaitable<Result<std::optional<WsClient::Impl::TunnelRoute>>> WsClient::Impl::ensure_tunnel(
    const asio::any_io_executor& ex, const std::string& remote_socket,
    std::uint64_t attempt_epoch) {
  auto guard = co_await tunnel_mutex.lock();
  // A newer connect replaces the tunnel only after it has moved the epoch:
  // seen here, under the tunnel's lock, the tunnel is still this attempt's.
  if (overtaken(attempt_epoch)) co_return Err(kAttemptDropped);
  if (!tunnel) co_return std::optional<TunnelRoute>();
  bool running = false;
  if (tunnel->child) {
    auto state = tunnel->child->try_wait();
    running = state && !state->has_value() && tunnel->remote_socket == remote_socket;
  }
  if (!running) {
    SshOps ops = ssh_ops();
    tunnel->remote_socket = remote_socket;
    auto child = ops.spawn_tunnel(ex, tunnel->host, tunnel->user, tunnel->ssh_port,
                                  tunnel->local_port, remote_socket);
    if (!child) co_return Err(child.error());
    if (tunnel->child) tunnel->child->kill();
    tunnel->child.emplace(std::move(*child));
    tunnel->errors = keep_error_output(*tunnel->child);
    tunnel->child_id = ++children;
  }
  co_return std::optional<TunnelRoute>(tunnel->route());
}

asio::awaitable<std::optional<WsClient::Impl::TunnelRoute>> WsClient::Impl::tunnel_route() {
  auto guard = co_await tunnel_mutex.lock();
  if (!tunnel) co_return std::nullopt;
  co_return tunnel->route();
}

asio::awaitable<std::optional<std::string>> WsClient::Impl::tunnel_ended(std::uint64_t child_id) {
  std::shared_ptr<const SshErrorOutput> errors;
  std::optional<ExitStatus> status;  // none when it could not be read
  TunnelRoute route;
  {
    auto guard = co_await tunnel_mutex.lock();
    if (!tunnel || tunnel->child_id != child_id || !tunnel->child) co_return std::nullopt;
    auto state = tunnel->child->try_wait();
    if (state && !state->has_value()) co_return std::nullopt;
    if (state) status = *state;
    errors = tunnel->errors;
    route = tunnel->route();
  }
  // ssh has ended; what it wrote is in the pipe already, unless something
  // it started still holds the pipe open.
  WsTimings t = settings();
  auto ex = co_await asio::this_coro::executor;
  for (int tries = 0; errors && !errors->finished() && tries < 20; ++tries) {
    asio::steady_timer pause(ex, t.port_retry);
    co_await pause.async_wait(tuple_awaitable);
  }
  const std::string said = errors ? errors->text() : std::string();
  // Whether the forward ever opened the port is not known here (ssh may have
  // been killed right after it did), so the message does not say.
  std::string text =
      "The SSH tunnel ended before local port " + std::to_string(route.local_port) +
      " could be used: " +
      (said.find_first_not_of(" \t\r\n") == std::string::npos
           ? "ssh ended" + (status ? " (" + status->describe() + ")" : "") + " without saying why"
           : friendly_ssh_error(said, route.host, route.user, route.ssh_port));
  co_return text;
}

asio::awaitable<VoidResult> WsClient::Impl::unless_tunnel_ended(std::uint64_t child_id,
                                                                VoidResult failed) {
  if (failed || child_id == 0) co_return failed;
  if (auto ended = co_await tunnel_ended(child_id)) co_return Err(std::move(*ended));
  co_return failed;
}

asio::awaitable<void> WsClient::Impl::end_failed_tunnel(std::uint16_t local_port) {
  std::optional<Process> dropped;  // reaped after the lock is released
  auto guard = co_await tunnel_mutex.lock();
  if (tunnel && tunnel->local_port == local_port && tunnel->child) dropped = tunnel->kill_child();
}

asio::awaitable<std::shared_ptr<const SshErrorOutput>> WsClient::Impl::tunnel_errors(
    std::uint64_t child_id) {
  auto guard = co_await tunnel_mutex.lock();
  if (!tunnel || tunnel->child_id != child_id) co_return nullptr;
  co_return tunnel->errors;
}

asio::awaitable<VoidResult> WsClient::Impl::wait_for_local_port(const TunnelRoute& route,
                                                                std::uint64_t attempt_epoch) {
  WsTimings t = settings();
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + t.port_wait_limit;
  tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), route.local_port);
  for (;;) {
    if (overtaken(attempt_epoch)) co_return Err(kAttemptDropped);
    tcp::socket probe(ex);
    auto [ec] = co_await probe.async_connect(target, tuple_awaitable);
    if (!ec) {
      // Whatever answered is checked next (confirm_tunnel_listener): it may
      // be another program's, also once ssh is gone.
      boost::system::error_code ignored;
      probe.close(ignored);
      co_return VoidResult();
    }
    // An ssh that gave up says why; there is nothing more to wait for.
    if (auto ended = co_await tunnel_ended(route.child_id)) co_return Err(std::move(*ended));
    if (std::chrono::steady_clock::now() + t.port_retry > deadline) break;
    asio::steady_timer pause(ex, t.port_retry);
    co_await pause.async_wait(tuple_awaitable);
  }
  const std::string ssh_port =
      route.ssh_port == 0 ? std::string("the SSH port") : "port " + std::to_string(route.ssh_port);
  co_return Err(
      "SSH tunnel did not open local port " + std::to_string(route.local_port) + " within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.port_wait_limit).count()) +
      "s — check that " + ssh_port + " is reachable and the daemon is running on the server");
}

// The token must reach our own forward and nothing else: a program that took
// the local port (before ssh could, or after ssh died) would receive it.
// So the listener on the port must be a socket of our running ssh child;
// otherwise that child is killed and the attempt fails.
asio::awaitable<VoidResult> WsClient::Impl::confirm_tunnel_listener(std::uint64_t child_id,
                                                                    std::uint16_t port) {
  {
    std::optional<Process> dropped;  // a killed child, reaped after the lock is released
    auto guard = co_await tunnel_mutex.lock();
    if (!tunnel || tunnel->child_id != child_id || !tunnel->child) {
      co_return Err(kAttemptDropped);
    }
    auto state = tunnel->child->try_wait();
    if (state && !state->has_value()) {
      auto owner = check_loopback_listener_owner(port, tunnel->child->pid());
      if (owner) co_return VoidResult();
      dropped = tunnel->kill_child();
      co_return Err("Refusing to connect: the local tunnel port is not served by our SSH tunnel (" +
                    owner.error() + "); the daemon token was not sent");
    }
  }
  // ssh has ended: its words say why.
  auto ended = co_await tunnel_ended(child_id);
  co_return Err(ended.value_or("the SSH tunnel ended") + "; the daemon token was not sent");
}

// Through a tunnel: the token and the path of the daemon's socket, read on
// the host over ssh (the socket lies in the user's private directory there,
// so only the user's own daemon can serve it). Direct: the token from the
// environment.
asio::awaitable<Result<WsClient::Impl::Access>> WsClient::Impl::read_access(
    const std::optional<TunnelRoute>& route) {
  if (!route) {
    const char* value = std::getenv(kTokenVariable);
    co_return Access{std::string(value ? value : ""), {}};
  }
  SshOps ops = ssh_ops();
  auto read =
      co_await ops.ssh_exec(route->host, route->user, route->ssh_port, daemon_check_command());
  if (!read) co_return Err("could not read the daemon token on the host: " + read.error());
  auto access = daemon_access_from(*read);
  if (!access) co_return Err(access.error());
  co_return Access{std::move(access->token), std::move(access->socket), access->listening};
}

asio::awaitable<VoidResult> WsClient::Impl::try_connect_once(base::EventSink attempt_sink,
                                                             std::string attempt_url,
                                                             std::uint64_t attempt_epoch) {
  auto ex = co_await asio::this_coro::executor;
  WsTimings t = settings();

  // Each step may take long (a host that hangs): after each, an attempt
  // that `disconnect` or a newer connect has overtaken ends there.
  auto planned = co_await tunnel_route();
  auto access = co_await read_access(planned);
  if (overtaken(attempt_epoch)) co_return Err(kAttemptDropped);
  if (!access) co_return Err(access.error());
  auto route = co_await ensure_tunnel(ex, access->socket, attempt_epoch);
  if (!route) co_return Err(route.error());
  if (*route) {
    // The token must reach our own forward and nothing else.
    VoidResult open = co_await wait_for_local_port(**route, attempt_epoch);
    if (!open) co_return open;
    VoidResult ours = co_await confirm_tunnel_listener((*route)->child_id, (*route)->local_port);
    if (!ours) co_return ours;
  }
  std::string token = std::move(access->token);
  std::uint64_t child_id = *route ? (*route)->child_id : 0;
  if (overtaken(attempt_epoch)) co_return Err(kAttemptDropped);
  if (co_await is_connected()) co_return VoidResult();

  auto target = parse_ws_url(attempt_url);
  if (!target) co_return Err("connect failed: " + target.error());
  // The connection lives on the I/O thread; the connect and the handshake
  // are driven from here, before any of its tasks runs. No lock is held
  // meanwhile: a daemon that hangs holds up this attempt alone.
  auto net = io_thread_executor(ex);
  // ssh says when the host's sshd would not open the channel this connection
  // asks for; counted from here.
  std::shared_ptr<const SshErrorOutput> ssh_said;
  std::size_t open_failures = 0;
  if (child_id != 0) {
    ssh_said = co_await tunnel_errors(child_id);
    if (ssh_said) open_failures = ssh_said->open_failures();
  }
  auto connecting = WsLink::connect(net, target->host, target->port, t.handshake_limit);
  auto link = co_await std::move(connecting);
  if (!link) co_return co_await unless_tunnel_ended(child_id, Err(link.error()));
  if (overtaken(attempt_epoch)) {
    (*link)->abandon();
    co_return Err(kAttemptDropped);
  }
  if (child_id != 0) {
    // Once more right before the token goes out: the port may have changed
    // hands while the token was read.
    VoidResult ours = co_await confirm_tunnel_listener(child_id, (*route)->local_port);
    if (!ours) {
      (*link)->abandon();
      co_return ours;
    }
  }
  std::string host_header = target->host + ":" + target->port;
  // Bounded by `handshake_limit` with the TCP connect.
  auto shaking = (*link)->handshake(std::move(host_header), target->target, std::move(token),
                                    t.close_limit, window);
  VoidResult shaken = co_await std::move(shaking);
  if (!shaken && overtaken(attempt_epoch)) co_return Err(kAttemptDropped);
  if (!shaken && ssh_said) {
    // ssh writes its line before it closes the connection it accepted; its
    // reader may not have taken the line yet.
    for (int tries = 0;
         tries < 5 && ssh_said->open_failures() == open_failures && !ssh_said->finished();
         ++tries) {
      asio::steady_timer pause(ex, t.port_retry);
      co_await pause.async_wait(tuple_awaitable);
    }
    if (ssh_said->open_failures() != open_failures)
      co_return Err(refused_forward_message(access->socket, access->listening));
  }
  if (!shaken) co_return co_await unless_tunnel_ended(child_id, std::move(shaken));

  auto guard = co_await conn_mutex.lock();
  if (overtaken(attempt_epoch)) {
    // `disconnect` (or a newer connect) came while the socket opened.
    (*link)->abandon();
    co_return Err(kAttemptDropped);
  }
  if (conn) {
    (*link)->abandon();
    co_return VoidResult();
  }
  std::vector<LinkObserver> on_link;
  {
    std::lock_guard lock(slots_mutex);
    on_link = link_observers;
  }
  // Before the link's reader starts; `conn_mutex` is held until it is stored.
  for (const auto& observe : on_link) observe(ex, attempt_sink);
  start_connection(std::move(*link), net, std::move(attempt_sink), child_id, attempt_epoch, t);
  co_return VoidResult();
}

// Starts the link's tasks and stores the connection; holding `conn_mutex`.
void WsClient::Impl::start_connection(std::shared_ptr<WsLink> link,
                                      const asio::any_io_executor& net,
                                      base::EventSink attempt_sink, std::uint64_t child_id,
                                      std::uint64_t attempt_epoch, const WsTimings& t) {
  link->start();
  auto pending = std::make_shared<PendingCalls>();
  std::uint64_t generation = ++generations;
  auto [in_use, released] = make_oneshot<bool>();
  auto [answered, close_answered] = make_oneshot<bool>();
  asio::co_spawn(net, WsLink::close_when_released(link, std::move(released), std::move(answered)),
                 asio::detached);
  asio::co_spawn(net,
                 WsLink::run_clock(link, t.keepalive_interval, t.call_limit,
                                   [pending](PendingCalls::Clock::time_point now) {
                                     return pending->expire(now);
                                   }),
                 asio::detached);
  auto reading = [reader = reader_task(weak_from_this(), link, attempt_sink, pending,
                                       generation)]() mutable -> asio::awaitable<void> {
    (void)co_await std::move(reader);
  };
  asio::co_spawn(net, std::move(reading), asio::detached);

  conn.emplace(Connection{
      std::make_shared<LiveConnection>(generation, link, pending, t.call_limit, std::move(in_use)),
      child_id, attempt_epoch, std::make_shared<OneshotReceiver<bool>>(std::move(close_answered))});
  publish(conn->live);
  attempt_sink.emit_json("remote:connected", nullptr);
}

// ---- the connection's reader ----

// Replies read from one batch of bytes are handed to their calls together,
// once the reader has worked through the batch: a caller's thread woken for
// the first finds the others waiting too.
asio::awaitable<bool> WsClient::Impl::reader_task(std::weak_ptr<Impl> owner,
                                                  std::shared_ptr<WsLink> link,
                                                  base::EventSink reader_sink,
                                                  std::shared_ptr<PendingCalls> pending,
                                                  std::uint64_t generation) {
  std::vector<std::pair<OneshotSender<CallReply>, WsResponse>> answered;
  std::vector<EventObserver> observers;
  std::vector<Road> roads;
  if (auto self = owner.lock()) {
    std::lock_guard lock(self->slots_mutex);
    observers = self->observers;
    roads = self->roads;
  }
  auto hand_over = [&answered] {
    for (auto& [waiting, payload] : answered)
      std::move(waiting).send(CallReply(std::move(payload)));
    answered.clear();
  };
  auto on_text = [&](std::string text) {
    const auto id = proto::leading_request_id(text, "Response");
    auto message = proto::read_server_msg(std::move(text));
    if (!message) {
      // A reply that cannot be read fails its call now, with the reason,
      // instead of leaving it to wait out its limit.
      if (!id) return;
      if (auto waiting = pending->take(*id))
        answered.emplace_back(
            std::move(*waiting),
            WsResponse::error("the daemon's reply could not be read: " + message.error()));
      return;
    }
    if (auto* response = std::get_if<proto::ServerMsg::Response>(&message->value)) {
      if (auto waiting = pending->take(response->request_id))
        answered.emplace_back(std::move(*waiting), std::move(response->payload));
    } else if (auto* event = std::get_if<proto::ServerMsg::Event>(&message->value)) {
      for (const auto& observe : observers) observe(event->channel, event->payload);
      // A terminal's output has one road: the observer puts it into that
      // terminal's own channel; it is not sent to every window as well.
      if (!observers.empty() && event->channel.starts_with("pty:")) return;
      for (const auto& road : roads) {
        if (!event->channel.starts_with(road.prefix)) continue;
        road.observer(event->channel, event->payload);
        return;
      }
      reader_sink.emit_json(event->channel, nlohmann::ordered_json(event->payload));
    } else if (auto* error = std::get_if<proto::ServerMsg::Error>(&message->value)) {
      std::cerr << "daemon error frame: " << error->message << "\n" << std::flush;
    }
  };
  auto reading = WsLink::run_reader(link, on_text, hand_over);
  const bool closed = co_await std::move(reading);
  pending->drain("connection closed");
  if (auto self = owner.lock()) co_await self->on_reader_exit(generation);
  co_return closed;
}

// ---- losing and regaining the link ----

asio::awaitable<void> WsClient::Impl::on_reader_exit(std::uint64_t generation) {
  std::uint64_t child_id = 0;
  std::uint64_t lost_epoch = 0;
  {
    auto guard = co_await conn_mutex.lock();
    // Only the connection that is still current is torn down; one that was
    // already replaced or dropped leaves the newer state alone.
    if (!conn || conn->live->generation != generation) co_return;
    child_id = conn->tunnel_child;
    lost_epoch = conn->epoch;
    conn.reset();
    publish(nullptr);
  }
  emit_stored("remote:disconnected", nullptr);
  if (overtaken(lost_epoch)) co_return;
  std::optional<Process> dead_child;
  {
    auto guard = co_await tunnel_mutex.lock();
    if (child_id != 0 && tunnel && tunnel->child && tunnel->child_id == child_id &&
        !overtaken(lost_epoch))
      dead_child = tunnel->kill_child();
  }
  spawn_reconnect_loop(lost_epoch);
}

void WsClient::Impl::spawn_reconnect_loop(std::uint64_t loop_epoch) {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(slots_mutex);
    ex = executor;
  }
  if (!ex) return;
  auto self = shared_from_this();
  asio::co_spawn(
      *ex,
      [self, loop_epoch]() -> asio::awaitable<void> { co_await self->reconnect_loop(loop_epoch); },
      asio::detached);
}

asio::awaitable<void> WsClient::Impl::reconnect_loop(std::uint64_t loop_epoch) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t attempts = 0;
  for (;;) {
    if (overtaken(loop_epoch)) co_return;
    if (co_await is_connected()) co_return;
    WsTimings t = settings();
    if (t.reconnect_delays.empty()) co_return;
    std::uint32_t delay = t.reconnect_delays[std::min(attempts, t.reconnect_delays.size() - 1)];
    emit_stored("remote:reconnecting", delay);
    auto timer = std::make_shared<asio::steady_timer>(ex, delay * t.reconnect_unit);
    {
      std::lock_guard lock(slots_mutex);
      std::erase_if(loop_timers, [](const auto& weak) { return weak.expired(); });
      loop_timers.push_back(timer);
    }
    if (overtaken(loop_epoch)) co_return;  // `disconnect` may have missed this timer
    co_await timer->async_wait(tuple_awaitable);
    if (overtaken(loop_epoch)) co_return;
    std::optional<std::string> attempt_url;
    std::optional<base::EventSink> attempt_sink;
    {
      std::lock_guard lock(slots_mutex);
      attempt_url = url;
      attempt_sink = sink;
    }
    if (!attempt_url || !attempt_sink) co_return;
    VoidResult done = co_await try_connect_once(*attempt_sink, *attempt_url, loop_epoch);
    if (done) co_return;
    if (attempts < t.reconnect_delays.size()) ++attempts;
  }
}

asio::awaitable<bool> WsClient::Impl::is_connected() {
  {
    std::lock_guard lock(slots_mutex);
    if (handler) co_return true;
  }
  co_return current_live() != nullptr;
}

// ---- public operations ----

WsClient::WsClient() : impl_(std::make_shared<Impl>()) {}

asio::awaitable<bool> WsClient::Impl::replace_tunnel(std::optional<Tunnel> next,
                                                     std::uint64_t owner_epoch) {
  std::optional<Tunnel> old;
  {
    auto guard = co_await tunnel_mutex.lock();
    // Seen under the tunnel's lock: a newer owner has replaced it already,
    // or will only after this.
    if (overtaken_by_newer(owner_epoch)) co_return false;
    old = std::move(tunnel);
    tunnel.reset();
    if (next) tunnel.emplace(std::move(*next));
  }
  if (old && old->child) old->child->kill();
  co_return true;
}

asio::awaitable<VoidResult> WsClient::connect(base::EventSink sink, std::string url) {
  // Every attempt of an earlier connect is overtaken before the tunnel goes.
  std::uint64_t mine = ++impl_->epoch;
  if (!co_await impl_->replace_tunnel(std::nullopt, mine)) co_return Err(kAttemptDropped);
  std::string target = url;
  VoidResult result =
      co_await impl_->connect_core(std::move(sink), std::move(url), std::move(target), mine);
  co_return result;
}

asio::awaitable<VoidResult> WsClient::connect_tunneled(base::EventSink sink, std::string host,
                                                       std::string user, std::uint16_t ssh_port,
                                                       std::uint16_t remote_port) {
  auto local_port = pick_free_local_port();
  if (!local_port) co_return Err(local_port.error());
  std::string target = target_of(host, user, ssh_port, remote_port);
  Impl::Tunnel fresh;
  fresh.host = std::move(host);
  fresh.user = std::move(user);
  fresh.ssh_port = ssh_port;
  fresh.remote_port = remote_port;
  fresh.local_port = *local_port;
  // Every attempt of an earlier connect is overtaken before the tunnel is
  // replaced: none of them touches the new one.
  std::uint64_t mine = ++impl_->epoch;
  auto replacing = impl_->replace_tunnel(std::move(fresh), mine);
  if (!co_await std::move(replacing)) co_return Err(kAttemptDropped);
  std::string url = "ws://127.0.0.1:" + std::to_string(*local_port);
  VoidResult result =
      co_await impl_->connect_core(std::move(sink), std::move(url), std::move(target), mine);
  if (!result) co_await impl_->end_failed_tunnel(*local_port);
  co_return result;
}

namespace {

// The handler is held in this frame for as long as its call runs: a
// coroutine lambda's captures live in the lambda, not in its frame.
// A stand-in answers in place of a link: the request is handed over as it
// is called.
asio::awaitable<Result<WsResponse>> call_through(WsClient::CallHandler handler, WsRequest request,
                                                 StreamTurn turn) {
  auto handling = handler(std::move(request));
  turn.done();
  Result<WsResponse> reply = co_await std::move(handling);
  co_return reply;
}

}  // namespace

// Not a coroutine itself: the caller awaits the call's body directly, one
// coroutine frame fewer per call.
asio::awaitable<Result<WsResponse>> WsClient::call(WsRequest request, StreamTurn turn) {
  CallHandler handler;
  {
    std::lock_guard lock(impl_->slots_mutex);
    handler = impl_->handler;
  }
  if (handler) return call_through(std::move(handler), std::move(request), std::move(turn));
  // Runs in the caller's own coroutine: the reply, handed over from the
  // connection's thread, resumes the caller directly.
  return Impl::call_body(impl_, std::move(request), nullptr, std::move(turn));
}

asio::awaitable<WsClient::WatchedReply> WsClient::call_watched(proto::WsRequest request,
                                                               StreamTurn turn) {
  WatchedReply out;
  CallHandler handler;
  {
    std::lock_guard lock(impl_->slots_mutex);
    handler = impl_->handler;
  }
  if (handler) {
    auto handling = call_through(std::move(handler), std::move(request), std::move(turn));
    out.reply = co_await std::move(handling);
    co_return out;
  }
  auto body = Impl::call_body(impl_, std::move(request), &out.link_lost, std::move(turn));
  out.reply = co_await std::move(body);
  co_return out;
}

asio::awaitable<Result<WsResponse>> WsClient::Impl::call_body(std::shared_ptr<Impl> self,
                                                              WsRequest request, bool* lost,
                                                              StreamTurn turn) {
  bool limited = !has_no_call_limit(request);

  std::shared_ptr<LiveConnection> live = self->current_live();
  if (!live) {
    // None stored, or an attempt in progress holds the slot: wait for it.
    auto guard = co_await self->conn_mutex.lock();
    if (!self->conn) co_return Err("not connected");
    live = self->conn->live;
  }
  std::uint64_t id = live->next_id.fetch_add(1);
  std::optional<std::chrono::steady_clock::duration> limit;
  if (limited) limit = live->call_limit;
  auto [tx, rx] = make_oneshot<CallReply>();
  auto waiting = live->pending->insert(id, std::move(tx), limit);
  if (!waiting) co_return WsResponse::error("connection closed");
  // Most calls with a limit are answered within a round trip. While only a
  // few calls wait on the connection, the threads the reply passes through
  // stay awake for it a little while (util/runtime.h); with more, replies
  // keep them busy anyway.
  bool quick_reply = limited && *waiting <= kQuickCalls;

  // Written to text and sent from here, off the connection's thread.
  ClientMsg message{proto::RequestMsg{id, std::move(request)}};
  std::string text = proto::write_client_msg(message);
  bool sent = live->link->send_text(text);
  // Queued on the link behind every request sent before it: the next one
  // to its stream may go.
  turn.done();
  // The reply is read on the connection's thread.
  if (sent && quick_reply) live->pending->expect_quick_reply(id, QuickWait(live->link->executor()));
  std::shared_ptr<PendingCalls> pending = live->pending;
  std::shared_ptr<std::atomic<std::uint64_t>> received = live->link->received();
  std::uint64_t generation = live->generation;
  std::uint64_t seen = received->load();
  live.reset();  // the link is closed once the connection and every call let go
  if (!sent) {
    pending->take(id);
    co_return Err("writer closed");
  }

  std::optional<QuickWait> quick;
  if (quick_reply) quick.emplace(co_await asio::this_coro::executor);
  auto wait = rx.recv();
  Result<CallReply> reply = co_await std::move(wait);
  quick.reset();
  if (!reply) co_return Err("response channel dropped");
  if (*reply) {
    if (lost && std::holds_alternative<WsResponse::Err>((**reply).value) && pending->drained())
      *lost = true;
    co_return std::move(**reply);
  }
  // The limit passed (the connection's timer took the call off the list).
  // A daemon that sent anything at all meanwhile is alive and merely slow
  // with this command: only this call fails.
  if (received->load() == seen) co_await self->on_reader_exit(generation);
  co_return Err("ws call timed out — connection stalled, reconnecting");
}

asio::awaitable<bool> WsClient::is_connected() const {
  bool connected = co_await impl_->is_connected();
  co_return connected;
}

asio::awaitable<std::optional<std::string>> WsClient::connected_target() const {
  {
    std::lock_guard lock(impl_->slots_mutex);
    if (impl_->handler) co_return std::nullopt;
  }
  if (!impl_->current_live()) co_return std::nullopt;
  std::lock_guard lock(impl_->slots_mutex);
  co_return impl_->target;
}

std::string WsClient::target_of(const std::string& host, const std::string& user,
                                std::uint16_t ssh_port, std::uint16_t remote_port) {
  return user + "@" + host + ":" + std::to_string(ssh_port) + " (daemon port " +
         std::to_string(remote_port) + ")";
}

asio::awaitable<bool> WsClient::disconnect() {
  impl_->stop = true;
  const std::uint64_t mine = ++impl_->epoch;
  std::string left;
  std::vector<LeaveObserver> on_leave;
  {
    std::lock_guard lock(impl_->slots_mutex);
    left = impl_->target.value_or(std::string());
    on_leave = impl_->leave_observers;
  }
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->slots_mutex);
    for (auto& weak : impl_->loop_timers)
      if (auto timer = weak.lock()) timers.push_back(std::move(timer));
    impl_->loop_timers.clear();
  }
  for (auto& timer : timers) timer->cancel();
  std::optional<Impl::Connection> old_connection;
  {
    auto guard = co_await impl_->conn_mutex.lock();
    old_connection = std::move(impl_->conn);
    impl_->conn.reset();
    impl_->publish(nullptr);
  }
  // The link is closed on purpose (a close frame the daemon sees as such:
  // the window's terminals end with it), before the tunnel it runs over goes.
  std::shared_ptr<OneshotReceiver<bool>> close_answered;
  if (old_connection) close_answered = std::move(old_connection->close_answered);
  old_connection.reset();
  bool taken = false;
  if (close_answered) {
    // A host that does not take the close in time is given up on: its
    // tunnel goes next, and the link with it.
    WsTimings t = impl_->settings();
    auto closing = with_timeout(close_answered->recv(), t.close_limit);
    auto closed = co_await std::move(closing);
    taken = closed && *closed && **closed;
  }
  // A connect made while the host took its time is the window's link now:
  // its tunnel stays, and the page is not told the link went.
  if (co_await impl_->replace_tunnel(std::nullopt, mine))
    impl_->emit_stored("remote:disconnected", nullptr);
  for (const auto& observe : on_leave) observe(left, taken);
  co_return taken;
}

std::string WsClient::link_target() const {
  std::lock_guard lock(impl_->slots_mutex);
  return impl_->target.value_or(std::string());
}

Result<std::uint16_t> WsClient::pick_free_local_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (ec) return Err("could not allocate a local tunnel port: " + ec.message());
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Err(ec.message());
  return bound.port();
}

void WsClient::set_timings(WsTimings timings) {
  impl_->set_slot(&Impl::timings, std::move(timings));
}

void WsClient::set_ssh_ops(SshOps ops) { impl_->set_slot(&Impl::ssh, std::move(ops)); }

void WsClient::set_event_observer(EventObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->observers = std::vector<EventObserver>{std::move(observer)};
  impl_->roads.clear();
}

void WsClient::add_event_observer(EventObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->observers.push_back(std::move(observer));
}

void WsClient::add_event_road(std::string prefix, EventObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->roads.push_back(Impl::Road{std::move(prefix), std::move(observer)});
}

void WsClient::set_link_observer(LinkObserver observer) {
  impl_->set_slot(&Impl::link_observers, std::vector<LinkObserver>{std::move(observer)});
}

void WsClient::add_link_observer(LinkObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->link_observers.push_back(std::move(observer));
}

void WsClient::add_leave_observer(LeaveObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->leave_observers.push_back(std::move(observer));
}

void WsClient::set_call_handler(CallHandler handler) {
  impl_->set_slot(&Impl::handler, std::move(handler));
}

}  // namespace velkor::remote
