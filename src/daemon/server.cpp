// The daemon's WebSocket server: the accept loop, the connections and the
// `daemon run` body. All Beast code of the daemon lives in this file (it is
// by far the slowest to compile).
//
// The listener and every connection live on the I/O thread of the server's
// executor (io_thread_executor): one thread that waits in epoll and runs the
// handlers its sockets wake, so a read, the reply it causes and the next read
// follow on one thread without waking another. Each connection has its reader
// loop (the connection's task), the writer, the keep-alive ticker and the
// event forwarder there. Only the writer writes; everything that wants to
// send goes through the outbound queue of 256 items (replies, errors, events
// and the ticker's ticks). Beast answers a client's ping (with the same
// payload) itself from inside the reader's read, serialised with the writer's
// writes, so a pong needs no queue of ours: the reader waits while it goes
// out.
//
// A request the daemon answers at once (a Ping) is answered by the reader
// on the I/O thread. Every other request runs as a task on the server's
// executor (the daemon's runtime), so a slow handler never holds up the
// sockets; its reply comes back through the queue: one hop each way.
//
// The writer takes everything queued at once and writes the small messages
// among it as one batch (WriteBatchingStream): each is still a message of its
// own through Beast, but they leave in one system call. Events are shared:
// the broadcast hands every forwarder the same immutable event, whose frame
// was written once.
//
// A slow client slows at most the terminals it has open itself (it spawned,
// wrote to, resized or resumed them): a terminal's output waits for room on the
// broadcast only for the connections that hold it (Broadcast::hold_for).
// A client that stops reading its socket (a laptop asleep with its tunnel
// open) stops holding up even those as soon as it has taken none of our
// bytes for half a second while its queue is full; and once its writer has
// waited in a write without a byte taken across two keep-alive periods, the
// connection is reset and logged: the same third tick after the last sign
// of life at which a silent client is given up.
//
// A client that falls so far behind that the broadcast dropped events it had
// not taken is never left believing it has them all: nothing after the gap
// is sent, and the connection is closed with a reason (close code 1013, "try
// again later"), so that the desktop reconnects and reads the state afresh.
//
// Connections that have not authenticated yet have a short limit for their
// upgrade and a cap of their own: a new one beyond the cap closes the oldest
// of them, so idle sockets can never keep out a client with the token.
// Their failures and refusals are logged in bounded form: the first of each
// interval, then how many more there were.
#include "daemon/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "acp/coordinator_session.h"
#include "acp/session_init.h"
#include "acp/session_key.h"
#include "acp/session_ops.h"
#include "daemon/dispatch.h"
#include "daemon/pid_lock.h"
#include "daemon/readiness.h"
#include "daemon/state_files.h"
#include "daemon/token.h"
#include "daemon/window_leases.h"
#include "git/checkout_merge.h"
#include "proto/window_header.h"
#include "terminal/commands/pty_commands.h"
#include "util/blocking.h"
#include "util/channel.h"
#include "util/child_table.h"
#include "util/component_logger.h"
#include "util/exception_text.h"
#include "util/free_memory.h"
#include "util/log_file.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "util/timeout.h"
#include "util/utf8.h"
#include "util/write_batching_stream.h"

namespace velkor::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

namespace {

constexpr std::size_t kOutboundQueue = 256;
// The largest upgrade request header we read.
constexpr std::size_t kUpgradeHeaderLimit = 16 * 1024;
// A read buffer grown by a large message is given back above this.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// The writer gathers queued messages into one write up to this many bytes;
// a larger message is written on its own.
constexpr std::size_t kBatchBytes = 64 * 1024;
// A batch buffer grown larger is given back once the batch is out, so an
// idle connection stays small.
constexpr std::size_t kKeptBatchBuffer = 8 * 1024;
// Requests of one connection being answered at once; the reader takes no
// further message from the socket while this many are under way. Only the
// requests the desktop bounds by its call limit count: the ones that wait
// without a limit (an agent's turn, a merge, a clone) may run side by side
// in any number, and a request that would cancel them is still read.
constexpr std::size_t kRequestsInFlight = 16;
// The requests that wait without a limit (see above) are not held back by
// that count, but a connection may have at most this many of them under
// way: each can hold a process (a clone, an agent starting) for minutes,
// and goes on after its client has gone. One more is answered at once
// with an error; the reader goes on, so that a cancel is still read.
constexpr std::size_t kLongRequestsInFlight = 64;
// Replies of one connection waiting for the writer, in bytes: past this the
// reader takes no further message until the client has taken some. A
// client that sends requests and never reads holds at most this much, plus
// the replies of the requests already under way.
constexpr std::size_t kQueuedReplyBudget = 32u << 20;
// A message this large is copied and parsed on the blocking pool, not on
// the I/O thread every connection shares.
constexpr std::size_t kParseAwayBytes = 256 * 1024;
// After a reply this large has gone, sent or dropped, the allocator is
// asked to give its free memory back to the system.
constexpr std::size_t kTrimAfterBytes = 4u << 20;
// Events the forwarder takes from the broadcast at once.
constexpr std::size_t kForwardBatch = 64;
// A forwarder whose queue has stayed full this long without the client
// taking a byte of ours lets the producers waiting for room go on without it.
constexpr std::chrono::milliseconds kStandAsideAfter{500};
// Keep-alive ticks in a row at which the writer waits in a write and the
// client has taken nothing since the tick before; at this many it is reset.
constexpr int kStalledTicksLimit = 2;
// The close reason of a connection that missed events (at most 123 bytes).
constexpr std::string_view kFellBehind = "fell behind the daemon's events; reconnect and reload";

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Transport = WriteBatchingStream<beast::tcp_stream>;
using WsStream = websocket::stream<Transport>;

constexpr auto& server_log = log::component_logger<"Daemon">;

// The kernel's tcp_info up to tcpi_bytes_acked (Linux 4.1); glibc's copy of
// the struct ends before it.
struct TcpInfoToBytesAcked {
  tcp_info head;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoToBytesAcked, bytes_acked) == 120);

// How many of our bytes the peer has acknowledged so far: it grows while the
// peer takes our data and stands still while it does not. Nullopt when the
// kernel does not say.
std::optional<std::uint64_t> bytes_acked_by_peer(int fd) {
  TcpInfoToBytesAcked info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info)
    return std::nullopt;
  return info.bytes_acked;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// One item for the writer: a frame of its own (a response, an error), an
// event's frame shared with every other connection, a keep-alive tick, the
// word to stop, or the word to close because the client fell behind.
struct OutFrame {
  enum class Kind { Text, Tick, Stop, FellBehind };
  Kind kind = Kind::Text;
  std::string own;
  std::shared_ptr<const std::string> shared;
  // A reply counted in its connection's queued reply bytes.
  bool counted = false;
  std::string_view text() const { return shared ? std::string_view(*shared) : own; }

  static OutFrame message(std::string text) { return {Kind::Text, std::move(text), nullptr}; }
  static OutFrame reply(std::string text) { return {Kind::Text, std::move(text), nullptr, true}; }
  static OutFrame event(std::shared_ptr<const std::string> text) {
    return {Kind::Text, {}, std::move(text)};
  }
  static OutFrame tick() { return {Kind::Tick, {}, nullptr}; }
  static OutFrame stop() { return {Kind::Stop, {}, nullptr}; }
  static OutFrame fell_behind() { return {Kind::FellBehind, {}, nullptr}; }
};

// "Bearer <token>", the token compared in constant time.
bool carries_token(std::string_view header, const std::string& token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size() || !beast::iequals(header.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view given = header.substr(kScheme.size());
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

struct Refusal {
  http::status status;
  std::string reason;
};

template <typename Request>
std::optional<Refusal> check_upgrade(const Request& request, const std::string& token) {
  // Browsers always send an Origin; our desktop client never does.
  if (request.find(http::field::origin) != request.end())
    return Refusal{http::status::forbidden, "upgrade refused: Origin header present"};
  auto auth = request.find(http::field::authorization);
  if (auth == request.end() || !carries_token(auth->value(), token))
    return Refusal{http::status::unauthorized, "upgrade refused: missing or wrong token"};
  return std::nullopt;
}

}  // namespace

// ---- state ----

struct Connection;

namespace {

// Failures and refusals of connections that never authenticated, logged in
// bounded form: the first of an interval in full, then, when the interval
// ends, how many more there were. On the I/O thread.
class UnauthenticatedLog {
 public:
  UnauthenticatedLog(asio::any_io_executor net, std::chrono::milliseconds interval)
      : timer_(std::move(net)), interval_(interval) {}

  void note(const std::string& peer, const std::string& what) {
    if (open_) {
      ++more_;
      last_ = what;
      return;
    }
    server_log().warn("connection {} before authenticating: {}", peer, what);
    start_interval();
  }

  void stop() {
    open_ = false;
    timer_.cancel();
  }

 private:
  void start_interval() {
    open_ = true;
    timer_.expires_after(interval_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || !open_) return;
      if (more_ == 0) {
        open_ = false;
        return;
      }
      server_log().warn(
          "{} more connections failed or were refused before authenticating in "
          "the last {} s (the last: {})",
          more_, std::chrono::round<std::chrono::seconds>(interval_).count(), last_);
      more_ = 0;
      start_interval();
    });
  }

  asio::steady_timer timer_;
  const std::chrono::milliseconds interval_;
  bool open_ = false;
  std::size_t more_ = 0;
  std::string last_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, std::string tok, base::DaemonEventBroadcast ev, ServerOptions opt)
      : executor(std::move(ex)),
        net(io_thread_executor(executor)),
        token(std::move(tok)),
        events(std::move(ev)),
        options(std::move(opt)),
        acceptor(net),
        local_acceptor(net),
        unauthenticated_log(net, options.refusal_log_interval) {
    if (!options.handler) {
      options.handler = &handle_request;
      if (!options.immediate) options.immediate = &immediate_answer;
    }
  }

  asio::any_io_executor executor;  // the runtime: request tasks run here
  asio::any_io_executor net;       // the I/O thread: the acceptor and the connections
  // The token upgrades must carry; with `options.token_file` set, read
  // again from that file whenever it changed (see current_token). On `net`.
  std::string token;
  std::optional<struct stat> token_seen;

  // The token file deleted while we run gets a fresh token, as at start;
  // one replaced is read again; one that no longer reads (too short, open
  // to other users) lets no one in until it is mended, and says why once.
  const std::string& current_token() {
    if (options.token_file.empty()) return token;
    const auto& path = options.token_file;
    struct stat now {};
    const bool there = ::stat(path.c_str(), &now) == 0;
    if (there && token_seen && now.st_dev == token_seen->st_dev &&
        now.st_ino == token_seen->st_ino && now.st_mtim.tv_sec == token_seen->st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == token_seen->st_mtim.tv_nsec && now.st_size == token_seen->st_size &&
        now.st_mode == token_seen->st_mode)
      return token;
    auto fresh = there ? read_daemon_token(path) : ensure_daemon_token(path);
    if (::stat(path.c_str(), &now) == 0) {
      token_seen = now;
    } else {
      token_seen.reset();
    }
    if (fresh) {
      if (*fresh != token) server_log().info("the token file {} changed; using it", path.string());
      token = std::move(*fresh);
    } else {
      server_log().error("{}; no client can connect until it is mended", fresh.error());
      token.clear();
    }
    return token;
  }
  const base::DaemonEventBroadcast events;
  ServerOptions options;
  tcp::acceptor acceptor;
  local_stream::acceptor local_acceptor;
  std::shared_ptr<const DaemonCtx> ctx;  // set once by start()
  // The daemon's terminals and agent sessions by the connections that have
  // them; set once by start().
  std::shared_ptr<WindowLeases> leases;
  std::shared_ptr<terminal::PtyState> terminals() const {
    return ctx ? ctx->services.terminals : nullptr;
  }
  std::optional<acp::AcpState> sessions() const {
    if (!ctx) return std::nullopt;
    return ctx->services.sessions;
  }
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> authenticated{0};
  std::atomic<std::uint64_t> connection_serial{0};
  bool stopping = false;  // on `net`
  // On `net`: the connections still waiting for their upgrade, oldest
  // first, and the log of those that never authenticated.
  std::deque<std::weak_ptr<Connection>> unauthenticated;
  UnauthenticatedLog unauthenticated_log;

  std::mutex m;
  std::vector<std::weak_ptr<Connection>> connections;

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(m);
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(connection);
  }

  asio::awaitable<std::string> accept_loop();
  asio::awaitable<std::string> accept_local_loop();
  template <typename Acceptor>
  asio::awaitable<Result<typename Acceptor::protocol_type::socket>> accept_next(
      Acceptor& from, asio::steady_timer& pause, std::size_t& failures);
  // Serves an accepted socket.
  void take(tcp::socket socket, std::string peer, bool local);
  void stop_on_net();
  // Takes a new connection into `unauthenticated`, closing the oldest there
  // first when the cap is reached.
  void admit_unauthenticated(const std::shared_ptr<Connection>& connection);
  void authenticated_now(Connection& connection);
};

// One client connection. Its socket and the flags below belong to the I/O
// thread; `missed` is shared with Beast's control callback, which runs there
// too, but is kept atomic as the missed-tick counter it is.
struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(tcp::socket socket, std::shared_ptr<Server::State> owner, std::string peer_text,
             bool unix_socket = false)
      : ws(std::move(socket)),
        server(std::move(owner)),
        peer(std::move(peer_text)),
        local(unix_socket) {
    ++server->open;
  }
  ~Connection() {
    if (authenticated) --server->authenticated;
    --server->open;
  }

  WsStream ws;
  std::shared_ptr<Server::State> server;
  const std::string peer;
  // Accepted on the Unix socket (see `accept_local_loop`).
  const bool local = false;
  std::atomic<std::uint32_t> missed{0};
  bool authenticated = false;   // the upgrade carried the token
  bool crowded_out = false;     // closed to make room for a newer unauthenticated one
  bool fell_behind = false;     // missed events: closed with a reason, nothing more sent
  bool closed_by_peer = false;  // the client closed the link on purpose (a close frame)
  // The window it serves (`WindowLeases`): the one its upgrade names, else
  // a window of its own.
  std::string window;
  // What this connection's window has here (keys of `WindowLeases`).
  std::set<std::string> held;
  // Set once the connection has let everything go: how it ended. What it
  // opens after that (a terminal whose spawn was under way) goes the same way.
  std::optional<WindowLeases::Release> gone;
  // The connection's place on the broadcast, while its forwarder runs; on
  // the I/O thread like the flags.
  std::optional<BroadcastReceiver<base::DaemonEvent>> events;
  bool reader_done = false;
  bool dead = false;     // the writer gave the peer up
  bool closing = false;  // we closed the socket ourselves
  bool writing = false;  // the writer waits in a write to the socket
  bool told_aside = false;
  // The stall rule, kept by the ticker: what the peer had taken at the last
  // tick, the ticks in a row that found the writer waiting and nothing
  // taken, and when a tick last found it otherwise.
  std::optional<std::uint64_t> taken_at_tick;
  int stalled_ticks = 0;
  Clock::time_point last_taking = Clock::now();
  std::optional<asio::steady_timer> ticker;
  asio::cancellation_signal stop_forwarder;
  // The reader's limits (see kRequestsInFlight, kQueuedReplyBudget). The
  // counts change on any thread; the reader waits on `room`, which is woken
  // on the I/O thread.
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> long_in_flight{0};  // see kLongRequestsInFlight
  std::atomic<std::size_t> queued_reply_bytes{0};
  std::optional<asio::steady_timer> room;

  bool reader_may_go_on() const {
    return in_flight.load() < kRequestsInFlight && queued_reply_bytes.load() <= kQueuedReplyBudget;
  }
  // On the I/O thread: wakes the reader if it waits for room.
  void wake_reader() {
    if (room) room->cancel();
  }

  beast::tcp_stream& stream() { return ws.next_layer().next_layer(); }

  // The output of terminal `id` waits for this client from now on (it has
  // the terminal open), or no longer.
  void hold_terminal(const std::string& id) {
    if (events) events->hold_for(id);
    auto terminals = server->terminals();
    auto closed = [terminals, id]() -> asio::awaitable<void> {
      if (!terminals) co_return;
      // Already closed by a window: nothing left to end.
      auto killing = terminal::pty_kill_impl(*terminals, id);
      (void)co_await std::move(killing);
    };
    // The window may yet come back: it learns why the terminal ended.
    const auto grace = std::chrono::ceil<std::chrono::seconds>(server->options.terminal_grace);
    auto abandoned = [terminals, id, grace]() -> asio::awaitable<void> {
      if (!terminals) co_return;
      auto ending = terminal::pty_end_for_window(
          terminals, id,
          fmt::format("the host ended this terminal because its window was gone for more than {} s",
                      grace.count()));
      co_await std::move(ending);
    };
    hold("pty:" + id, std::move(closed), std::move(abandoned));
  }
  // The same for a request that names terminal `id`, when the daemon has
  // it: an id it does not have is answered with an error and holds
  // nothing, so a client naming ever new ids grows nothing here.
  asio::awaitable<void> hold_terminal_if_open(std::string id) {
    auto terminals = server->terminals();
    if (!terminals) co_return;
    bool open = false;
    {
      auto locking = terminals->mutex.lock();
      AsyncMutexGuard guard = co_await std::move(locking);
      open = terminals->sessions.contains(id);
    }
    if (open) hold_terminal(id);
  }
  void release_terminal(const std::string& id) {
    if (events) events->stop_holding_for(id);
    let_go("pty:" + id);
  }
  // A window's own agent session (its key carries the window's label);
  // workflow sessions belong to their plans, not to a window. Only one the
  // daemon has is held, unless the request starts it (`starts`).
  void hold_session(const std::string& key, bool starts = false) {
    if (key.find(':') == std::string::npos || acp::is_workflow_key(key)) return;
    auto sessions = server->sessions();
    if (!sessions) return;
    if (!starts && !daemon_has_session(key)) return;
    // Ended, not shut down by the user: the window may reopen it later.
    hold("acp:" + key, [sessions = *sessions, key]() -> asio::awaitable<void> {
      auto ending = acp::end_session(sessions, key);
      (void)co_await std::move(ending);
    });
  }
  void release_session(const std::string& key) { let_go("acp:" + key); }
  // After a start of session `key` failed: held no longer unless the daemon
  // has it all the same.
  void let_go_unless_open(const std::string& key) {
    if (!daemon_has_session(key)) let_go("acp:" + key);
  }
  // Whether the daemon has agent session `key` at this moment.
  bool daemon_has_session(const std::string& key) const {
    auto sessions = server->sessions();
    if (!sessions) return false;
    std::lock_guard lock(sessions->sessions->mutex);
    return sessions->sessions->value.contains(key);
  }
  // The connection is over: what its window has ends with it, at once when
  // the client closed on purpose, after the grace when the link dropped.
  // Not when the daemon itself stops.
  void let_everything_go() {
    if (!server->leases || server->stopping) return;
    const auto why =
        closed_by_peer ? WindowLeases::Release::closed : WindowLeases::Release::dropped;
    gone = why;
    if (why == WindowLeases::Release::closed) {
      server->leases->close_window(window);
    } else {
      for (const auto& key : held) server->leases->release(key, window, why);
    }
    held.clear();
  }
  void hold(const std::string& key, WindowLeases::End end, WindowLeases::End abandoned = {}) {
    if (!server->leases) return;
    if (gone) {
      server->leases->hold(key, window, std::move(end), std::move(abandoned));
      server->leases->release(key, window, *gone);
      return;
    }
    if (held.insert(key).second)
      server->leases->hold(key, window, std::move(end), std::move(abandoned));
  }
  void let_go(const std::string& key) {
    if (held.erase(key) && server->leases)
      server->leases->release(key, window, WindowLeases::Release::ended);
  }

  std::optional<std::uint64_t> bytes_taken() {
    const int fd = stream().socket().native_handle();
    if (!local) return bytes_acked_by_peer(fd);
    // A Unix socket keeps no count: what we wrote less what still waits
    // unread in the peer's queue.
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread < 0) return std::nullopt;
    return ws.next_layer().written() - static_cast<std::uint64_t>(unread);
  }

  // At a keep-alive tick: true once the writer has waited in a write at
  // `kStalledTicksLimit` ticks in a row without the peer taking a byte since
  // the tick before.
  bool stalled_at_tick() {
    auto taken = bytes_taken();
    if (!writing || taken != taken_at_tick) {
      stalled_ticks = 0;
      last_taking = Clock::now();
    } else {
      ++stalled_ticks;
    }
    taken_at_tick = taken;
    return stalled_ticks >= kStalledTicksLimit;
  }

  // The peer takes nothing: nothing queued for it can leave, so the
  // connection is reset rather than closed, and the kernel does not hold
  // the unsent bytes for a peer that may never come back.
  void give_up_stalled() {
    const auto idle = std::chrono::round<std::chrono::seconds>(Clock::now() - last_taking);
    server_log().warn("connection {} took none of our data for {} s; closing it", peer,
                      idle.count());
    dead = true;
    boost::system::error_code ignored;
    stream().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    close_socket();
  }

  void close_socket() {
    closing = true;
    wake_reader();
    boost::system::error_code ignored;
    auto& socket = stream().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

namespace {

// ---- the connection's tasks ----

// Queues one frame if there is room: true when sent, false when the writer
// is gone, none when the queue is full (`frame` is then left as it was).
std::optional<bool> try_queue_frame(const ChannelSender<OutFrame>& out, OutFrame& frame) {
  switch (out.try_send(std::move(frame))) {  // moves only when sent
    case SendStatus::Sent:
      return true;
    case SendStatus::Closed:
      return false;
    case SendStatus::Full:
      break;
  }
  return std::nullopt;
}

// Queues one frame, waiting for room only when the queue is full. False when
// the writer is gone.
asio::awaitable<bool> queue_frame(const ChannelSender<OutFrame>& out, OutFrame frame) {
  if (std::optional<bool> queued = try_queue_frame(out, frame)) co_return *queued;
  auto send = out.async_send(std::move(frame));
  co_return co_await std::move(send);
}

asio::awaitable<void> request_task(RequestHandler handler, std::shared_ptr<const DaemonCtx> ctx,
                                   std::uint64_t id, proto::WsRequest request,
                                   ChannelSender<OutFrame> out, std::weak_ptr<Connection> from,
                                   bool counted, std::shared_ptr<Connection> spawner,
                                   std::string starting) {
  proto::WsResponse response;
  try {
    auto op = handler(std::move(ctx), std::move(request));
    response = co_await std::move(op);
  } catch (const std::exception& e) {
    response = proto::WsResponse::error(std::string("request failed: ") + e.what());
  }
  // The client that spawned a terminal has it open.
  const auto* spawned = std::get_if<proto::WsResponse::Text>(&response.value);
  if (spawner && spawned) {
    asio::post(spawner->ws.get_executor(),
               [c = spawner, id = spawned->value] { c->hold_terminal(id); });
  }
  spawner.reset();
  // A session whose start failed is not kept held for the connection.
  if (!starting.empty() && std::holds_alternative<proto::WsResponse::Err>(response.value)) {
    if (auto c = from.lock()) {
      asio::post(c->ws.get_executor(),
                 [c, key = std::move(starting)] { c->let_go_unless_open(key); });
    }
  }
  proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
  OutFrame frame = OutFrame::reply(proto::write_server_msg(reply));
  auto c = from.lock();
  if (c) c->queued_reply_bytes += frame.text().size();
  const std::size_t size = frame.text().size();
  // False when the connection is gone: the reply is dropped.
  auto queued = queue_frame(out, std::move(frame));
  const bool sent = co_await std::move(queued);
  if (!sent && size >= kTrimAfterBytes) give_back_free_memory(co_await asio::this_coro::executor);
  if (!c) co_return;
  if (!sent) c->queued_reply_bytes -= size;
  if (counted) {
    --c->in_flight;
  } else {
    --c->long_in_flight;
  }
  asio::post(c->ws.get_executor(), [c] { c->wake_reader(); });
}

// Queues one event for the writer. While the queue stays full and the client
// takes none of our bytes, the connection stops holding up the producers
// that wait for room on the broadcast (a terminal's output): they go on
// without it and it lags instead, until the writer takes this event. False
// when the writer is gone.
asio::awaitable<bool> queue_event(Connection& c, const ChannelSender<OutFrame>& out,
                                  OutFrame frame) {
  auto& events = *c.events;
  if (std::optional<bool> queued = try_queue_frame(out, frame)) co_return *queued;
  bool aside = false;
  for (;;) {
    const auto taken = c.bytes_taken();
    auto send = out.async_send(frame);  // a copy: a send that times out drops its value
    auto bounded = with_timeout(std::move(send), kStandAsideAfter);
    std::optional<bool> sent = co_await std::move(bounded);
    if (sent) {
      if (aside) events.hold_producers(true);
      co_return *sent;
    }
    if (aside || c.bytes_taken() != taken) continue;  // slow, but taking data
    aside = true;
    events.hold_producers(false);
    if (!c.told_aside) {
      server_log().info("connection {} takes none of our data; terminals no longer wait for it",
                        c.peer);
      c.told_aside = true;
    }
  }
}

// Forwards the broadcast's events to the writer, from `c->events`. When the
// broadcast has dropped events this client had not taken, nothing after the
// gap is sent: the connection leaves the broadcast and the writer closes it
// with the reason.
asio::awaitable<void> event_forwarder(std::shared_ptr<Connection> c, ChannelSender<OutFrame> out) {
  // However it ends (cancelled too), the connection leaves the broadcast
  // with it, so that no producer waits for it any more.
  struct Leave {
    Connection& c;
    ~Leave() { c.events.reset(); }
  } leave{*c};
  std::vector<BroadcastReceiver<base::DaemonEvent>::Shared> batch;
  for (;;) {
    // What is there already is taken without suspending, under one lock.
    batch.clear();
    auto end = c->events->try_recv_many(batch, kForwardBatch);
    if (batch.empty() && !end) {
      auto recv = c->events->recv_shared();
      BroadcastResult<BroadcastReceiver<base::DaemonEvent>::Shared> got = co_await std::move(recv);
      if (auto* one = std::get_if<0>(&got)) {
        batch.push_back(std::move(*one));
      } else {
        end = std::move(got);
      }
    }
    for (auto& event : batch) {
      OutFrame frame;
      if (event->frame) {
        frame = OutFrame::event(event->frame);
      } else {
        proto::ServerMsg message{proto::WsEvent{event->name, event->payload}};
        frame = OutFrame::message(proto::write_server_msg(message));
      }
      event.reset();
      auto queued = queue_event(*c, out, std::move(frame));
      if (!co_await std::move(queued)) co_return;
    }
    if (!end) continue;
    if (auto* lagged = std::get_if<Lagged>(&*end)) {
      server_log().warn(
          "connection {} fell behind the event broadcast ({} events lost); closing it so that it "
          "reconnects and reloads",
          c->peer, lagged->skipped);
      c->fell_behind = true;
      // Wakes a writer that waits for work; a busy one sees the flag next.
      out.try_send(OutFrame::fell_behind());
      co_return;
    }
    if (std::holds_alternative<Closed>(*end)) co_return;  // the broadcast is closed
  }
}

// Puts a keep-alive tick into the writer's queue every period. A tick that
// finds the queue full is skipped: the writer is busy sending. Whether the
// peer takes what it sends is judged here, since a writer stuck in a write
// sees no tick: one that has waited across two periods without a byte taken
// gives the peer up. Ends when the connection's ticker is cancelled.
asio::awaitable<void> ticker_task(std::shared_ptr<Connection> c, ChannelSender<OutFrame> out) {
  const auto period = c->server->options.keepalive_period;
  auto next_tick = std::chrono::steady_clock::now() + period;
  c->taken_at_tick = c->bytes_taken();
  for (;;) {
    if (c->reader_done || c->closing) co_return;
    c->ticker->expires_at(next_tick);
    auto [ec] = co_await c->ticker->async_wait(tuple_awaitable);
    if (ec || c->reader_done || c->closing) co_return;
    next_tick += period;
    if (c->stalled_at_tick()) {
      c->give_up_stalled();
      co_return;
    }
    OutFrame tick = OutFrame::tick();
    out.try_send(std::move(tick));
  }
}

// A connection that missed events is closed with the reason; what is still
// queued is dropped: the client reloads the state.
asio::awaitable<void> close_fell_behind(Connection& c) {
  c.writing = true;
  websocket::close_reason reason(websocket::close_code::try_again_later,
                                 beast::string_view(kFellBehind.data(), kFellBehind.size()));
  co_await c.ws.async_close(reason, tuple_awaitable);
  c.writing = false;
}

// At a keep-alive tick: two silent ticks send pings; the third gives the
// peer up. False when the writer is to end.
asio::awaitable<bool> ping_at_tick(Connection& c) {
  if (c.missed.fetch_add(1) > 1) {
    c.dead = true;
    co_return false;
  }
  c.writing = true;
  auto [ec] = co_await c.ws.async_ping({}, tuple_awaitable);
  c.writing = false;
  co_return !ec;
}

// The messages the writer sends in one write, and the item that ended the
// batch (a tick, the word to stop, or a message too large to join it),
// which starts the next one.
struct WriteBatch {
  std::vector<OutFrame> frames;
  std::size_t bytes = 0;
  std::optional<OutFrame> carried;

  bool has_room() const { return !carried && bytes < kBatchBytes; }

  // Takes the messages queued behind while they fit; how many it took.
  std::size_t gather(ChannelReceiver<OutFrame>& queue) {
    std::size_t added = 0;
    while (has_room()) {
      auto next = queue.try_recv();
      if (!next) break;
      if (next->kind != OutFrame::Kind::Text || bytes + next->text().size() > kBatchBytes) {
        carried = std::move(next);
        break;
      }
      bytes += next->text().size();
      frames.push_back(std::move(*next));
      ++added;
    }
    return added;
  }
};

// Starts a batch with `first` and gathers what is queued behind it, while it
// is small.
asio::awaitable<void> fill_batch(Connection& c, ChannelReceiver<OutFrame>& queue, WriteBatch& batch,
                                 OutFrame first) {
  batch.frames.clear();
  batch.bytes = first.text().size();
  batch.frames.push_back(std::move(first));
  batch.gather(queue);
  // While the reader works through requests it already holds (it is not
  // waiting on the socket), their immediate replies follow on this thread
  // at once: the writer steps aside for as long as that brings more, so
  // that they leave in this write.
  const auto net = c.ws.get_executor();
  while (batch.has_room() && !c.ws.next_layer().reading()) {
    co_await asio::post(net, asio::use_awaitable);
    if (batch.gather(queue) == 0) break;
  }
}

// All but the last are framed into the held buffer; the last one's write
// sends them all.
asio::awaitable<boost::system::error_code> write_batch(Connection& c,
                                                       const std::vector<OutFrame>& frames) {
  boost::system::error_code ec;
  for (std::size_t i = 0; i + 1 < frames.size() && !ec; ++i) {
    c.ws.text(true);
    c.ws.write(asio::buffer(frames[i].text()), ec);
  }
  if (ec) co_return ec;
  c.ws.text(true);
  c.writing = true;
  auto [write_error, n] =
      co_await c.ws.async_write(asio::buffer(frames.back().text()), tuple_awaitable);
  c.writing = false;
  co_return write_error;
}

// Once a batch is out: its replies no longer count against the reader's
// budget, and a large reply's freed memory goes back to the system instead
// of staying with the process.
void settle_batch(Connection& c, std::vector<OutFrame>& frames) {
  std::size_t replied = 0;
  std::size_t largest = 0;
  for (const auto& sent : frames) {
    if (sent.counted) replied += sent.text().size();
    largest = std::max(largest, sent.text().size());
  }
  frames.clear();
  if (replied) {
    c.queued_reply_bytes -= replied;
    c.wake_reader();
  }
  if (largest >= kTrimAfterBytes) give_back_free_memory(c.ws.get_executor());
}

// The one task that writes to the socket. It takes every item queued and
// writes the messages among them back to back, so that they leave together
// (see WriteBatchingStream); the last write of a batch is the one that
// waits, and it sends them all.
asio::awaitable<void> writer_task(std::shared_ptr<Connection> c, ChannelReceiver<OutFrame> queue) {
  WriteBatch batch;
  try {
    for (;;) {
      std::optional<OutFrame> item = std::move(batch.carried);
      batch.carried.reset();
      if (!item) item = queue.try_recv();
      if (!item) item = co_await queue.async_recv();
      if (!item || item->kind == OutFrame::Kind::Stop || c->reader_done) break;
      if (c->fell_behind) {
        auto closing = close_fell_behind(*c);
        co_await std::move(closing);
        break;
      }
      if (item->kind == OutFrame::Kind::Tick) {
        auto pinging = ping_at_tick(*c);
        if (!co_await std::move(pinging)) break;
        continue;
      }
      auto filling = fill_batch(*c, queue, batch, std::move(*item));
      co_await std::move(filling);
      auto writing = write_batch(*c, batch.frames);
      const boost::system::error_code ec = co_await std::move(writing);
      settle_batch(*c, batch.frames);
      if (ec) break;
      c->ws.next_layer().trim(kKeptBatchBuffer);
    }
  } catch (const std::exception&) {
    // Only a cancelled wait can throw here; the connection ends either way.
  }
  // Ends the reader's read too when it is still waiting.
  c->close_socket();
  if (c->ticker) c->ticker->cancel();
}

// The key of the window's agent session `op` starts, if it starts one.
std::string starting_session(const proto::WsRequest::Op& op) {
  if (const auto* chat = std::get_if<proto::ops::AcpInitialize>(&op))
    return acp::resolve_key(chat->window_label, chat->session_key);
  if (const auto* coordinator = std::get_if<proto::ops::AcpInitCoordinator>(&op))
    return acp::coordinator_key(coordinator->window_label);
  return {};
}

// A request that names one of its window's agent sessions holds it for the
// connection (an initialise, a coordinator's start, a prompt, any question
// about it); a shutdown lets it go.
void note_sessions(Connection& c, const proto::WsRequest::Op& op) {
  std::visit(
      [&c, &op](const auto& request) {
        using Op = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Op, proto::ops::AcpShutdown>) {
          c.release_session(request.session_key);
        } else if constexpr (std::is_same_v<Op, proto::ops::AcpInitialize> ||
                             std::is_same_v<Op, proto::ops::AcpInitCoordinator>) {
          c.hold_session(starting_session(op), true);
        } else if constexpr (requires { std::string_view(request.session_key); }) {
          c.hold_session(std::string(request.session_key));
        }
      },
      op);
}

// No further message while the requests under way, or the replies the
// client has not taken yet, are at their limit.
asio::awaitable<void> wait_for_room(Connection& c) {
  while (!c.reader_may_go_on() && !c.closing && !c.dead) {
    c.room->expires_at(asio::steady_timer::time_point::max());
    co_await c.room->async_wait(tuple_awaitable);
  }
}

// How the connection ends after a failed read: a close frame, the end of
// the stream, a peer given up or our own close are a normal end.
VoidResult read_end(Connection& c, const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) c.closed_by_peer = true;
  if (c.dead || c.closing || ec == websocket::error::closed || ec == asio::error::eof)
    return VoidResult();
  return Err(ec.message());
}

// The message read into `buffer`, which is left empty.
asio::awaitable<tl::expected<proto::ClientMsg, proto::UnreadableFrame>> parse_frame(
    beast::flat_buffer& buffer) {
  if (buffer.size() <= kParseAwayBytes) {
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    co_return proto::read_client_frame(std::move(text));
  }
  // Copied and parsed on the blocking pool: the I/O thread serves the
  // other connections meanwhile. The next message waits for it, so that
  // requests keep their order.
  auto whole = std::make_shared<beast::flat_buffer>(std::move(buffer));
  buffer = beast::flat_buffer();
  auto parse = [whole]() {
    std::string text = beast::buffers_to_string(whole->data());
    whole->clear();
    whole->shrink_to_fit();
    return proto::read_client_frame(std::move(text));
  };
  auto parsing = run_blocking(std::move(parse));
  co_return co_await std::move(parsing);
}

// Queues the response to request `id`; false when the writer is gone.
asio::awaitable<bool> queue_response(const ChannelSender<OutFrame>& out, std::uint64_t id,
                                     proto::WsResponse response) {
  proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
  auto queued = queue_frame(out, OutFrame::message(proto::write_server_msg(reply)));
  co_return co_await std::move(queued);
}

// A client that writes to, resizes or resumes a terminal has it open; one
// that kills it no longer does.
asio::awaitable<void> note_terminals(Connection& c, const proto::WsRequest::Op& op) {
  const std::string* named = nullptr;
  if (const auto* write = std::get_if<proto::ops::PtyWrite>(&op)) named = &write->id;
  if (const auto* resize = std::get_if<proto::ops::PtyResize>(&op)) named = &resize->id;
  if (const auto* resume = std::get_if<proto::ops::PtyResume>(&op)) named = &resume->id;
  if (named) {
    auto holding = c.hold_terminal_if_open(*named);
    co_await std::move(holding);
  }
  if (const auto* kill = std::get_if<proto::ops::PtyKill>(&op)) c.release_terminal(kill->id);
}

// One request: answered at once when the daemon can, refused when too many
// that wait without a limit are under way, else run as a task on the
// runtime whose reply comes back through the queue.
asio::awaitable<void> take_request(std::shared_ptr<Connection> c, ChannelSender<OutFrame>& out,
                                   proto::ClientMsg::Request request) {
  auto& server = *c->server;
  const auto& op = request.payload.op;
  auto noting = note_terminals(*c, op);
  co_await std::move(noting);
  note_sessions(*c, op);
  std::optional<proto::WsResponse> now;
  if (server.options.immediate) now = server.options.immediate(request.payload);
  if (now) {
    auto queued = queue_response(out, request.request_id, std::move(*now));
    co_await std::move(queued);
    co_return;
  }
  const bool counted =
      proto::op_table()[request.payload.index()].limit != proto::CallLimit::unlimited;
  if (!counted && c->long_in_flight.load() >= kLongRequestsInFlight) {
    auto refused = proto::WsResponse::error(
        fmt::format("refused: {} requests that wait for their work are already under way on this "
                    "connection; try again once one has ended",
                    kLongRequestsInFlight));
    auto queued = queue_response(out, request.request_id, std::move(refused));
    co_await std::move(queued);
    co_return;
  }
  ++(counted ? c->in_flight : c->long_in_flight);
  // A terminal belongs to the connection that asked for it even when the
  // connection ends while it opens: the task keeps the connection to let
  // it go.
  auto spawner = std::holds_alternative<proto::ops::PtySpawn>(op) ? c : nullptr;
  std::string starting = starting_session(op);
  auto task = request_task(server.options.handler, server.ctx, request.request_id,
                           std::move(request.payload), out, c, counted, std::move(spawner),
                           std::move(starting));
  asio::co_spawn(server.executor, std::move(task), asio::detached);
}

asio::awaitable<VoidResult> read_loop(std::shared_ptr<Connection> c, ChannelSender<OutFrame>& out) {
  beast::flat_buffer buffer;
  c->room.emplace(c->ws.get_executor());
  for (;;) {
    auto waiting = wait_for_room(*c);
    co_await std::move(waiting);
    if (c->closing || c->dead) co_return VoidResult();
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    if (ec) co_return read_end(*c, ec);
    c->missed = 0;
    if (!c->ws.got_text()) {  // binary frames are not part of the protocol
      buffer.consume(buffer.size());
      continue;
    }
    auto parsing = parse_frame(buffer);
    tl::expected<proto::ClientMsg, proto::UnreadableFrame> message = co_await std::move(parsing);
    if (!message) {
      // An Error, and the request's Err reply when its id could be read.
      for (const auto& answer : proto::answers_to_unreadable_frame(message.error())) {
        auto queued = queue_frame(out, OutFrame::message(proto::write_server_msg(answer)));
        if (!co_await std::move(queued)) break;
      }
      continue;
    }
    if (auto* request = std::get_if<proto::ClientMsg::Request>(&message->value)) {
      auto taking = take_request(c, out, std::move(*request));
      co_await std::move(taking);
    }
    // An Ack needs nothing.
  }
}

asio::awaitable<VoidResult> refuse(std::shared_ptr<Connection> c, unsigned version,
                                   const Refusal& refusal) {
  http::response<http::string_body> response{refusal.status, version};
  response.set(http::field::connection, "close");
  response.set(http::field::content_type, "text/plain");
  if (refusal.status == http::status::unauthorized)
    response.set(http::field::www_authenticate, "Bearer");
  response.body() = refusal.reason + "\n";
  response.prepare_payload();
  auto& stream = c->stream();
  // A failed write changes nothing: the upgrade is refused either way.
  co_await http::async_write(stream, response, tuple_awaitable);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return Err(refusal.reason);
}

// The window an upgrade names (proto/window_header.h), else one of the
// connection's own.
std::string window_of(const http::request<http::empty_body>& upgrade, Server::State& server) {
  const std::string_view name = proto::kWindowHeader;
  auto named = upgrade.find(beast::string_view(name.data(), name.size()));
  if (named != upgrade.end()) {
    const std::string_view id(named->value().data(), named->value().size());
    if (proto::is_window_id(id)) return std::string(id);
  }
  return "connection:" + std::to_string(++server.connection_serial);
}

// The connection from the upgrade to its end. Success for a normal end
// (close frame, end of stream, a peer given up, our own stop).
asio::awaitable<VoidResult> run_connection(std::shared_ptr<Connection> c) {
  auto& server = *c->server;
  const auto& options = server.options;
  auto& stream = c->stream();

  stream.expires_after(options.handshake_limit);
  beast::flat_buffer upgrade_buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kUpgradeHeaderLimit);
  auto [read_error, read_n] =
      co_await http::async_read(stream, upgrade_buffer, parser, tuple_awaitable);
  if (read_error) {
    if (c->crowded_out) co_return Err(std::string("closed to make room for newer connections"));
    co_return Err(c->closing ? std::string("server stopped") : read_error.message());
  }
  http::request<http::empty_body> upgrade = parser.release();
  if (auto refusal = check_upgrade(upgrade, server.current_token())) {
    auto op = refuse(c, upgrade.version(), *refusal);
    co_return co_await std::move(op);
  }
  server.authenticated_now(*c);
  c->window = window_of(upgrade, server);
  if (server.authenticated.load() > options.max_connections) {
    Refusal full{
        http::status::service_unavailable,
        "upgrade refused: " + std::to_string(options.max_connections) + " connections are open"};
    auto op = refuse(c, upgrade.version(), full);
    co_return co_await std::move(op);
  }

  stream.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);
  c->ws.read_message_max(options.max_message_bytes);
  c->ws.auto_fragment(false);
  auto [accept_error] = co_await c->ws.async_accept(upgrade, tuple_awaitable);
  if (accept_error) co_return Err(accept_error.message());
  if (c->closing) co_return VoidResult();

  // Every frame counts as a sign of life, control frames included.
  c->ws.control_callback(
      [raw = c.get()](websocket::frame_type, beast::string_view) { raw->missed = 0; });
  auto [out, queue] = make_channel<OutFrame>(kOutboundQueue);
  const auto net = c->ws.get_executor();
  asio::co_spawn(net, writer_task(c, std::move(queue)), asio::detached);
  c->ticker.emplace(net);
  asio::co_spawn(net, ticker_task(c, out), asio::detached);
  // Subscribed before the first frame is read: events from here on arrive.
  c->events.emplace(server.events.subscribe());
  asio::co_spawn(net, event_forwarder(c, out),
                 asio::bind_cancellation_slot(c->stop_forwarder.slot(), asio::detached));

  auto loop = read_loop(c, out);
  VoidResult end = co_await std::move(loop);

  // The writer stops at its next item (at once when it is waiting), the
  // ticker and the forwarder at once.
  c->reader_done = true;
  OutFrame stop = OutFrame::stop();
  out.try_send(std::move(stop));
  c->ticker->cancel();
  c->stop_forwarder.emit(asio::cancellation_type::terminal);
  c->ws.control_callback();
  co_return end;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
  VoidResult end;
  try {
    auto op = run_connection(c);
    end = co_await std::move(op);
  } catch (const std::exception& e) {
    end = Err(e.what());
  }
  if (!end) {
    if (c->authenticated) {
      server_log().error("connection {} error: {}", c->peer, end.error());
    } else if (!c->server->stopping) {
      c->server->unauthenticated_log.note(c->peer, end.error());
    }
  }
  if (!c->closing) c->close_socket();
  c->let_everything_go();
  // What the client left unread goes with its queue and its requests.
  give_back_free_memory(c->ws.get_executor());
}

}  // namespace

// ---- the accept loop ----

// The next socket `acceptor` takes. A failure such as running out of
// descriptors is tried again after a pause, so that the daemon goes on once
// it can; the first of a run is logged and `failures` counts them. An error
// ends the loop: the acceptor's, or an empty one when the server stops.
template <typename Acceptor>
asio::awaitable<Result<typename Acceptor::protocol_type::socket>> Server::State::accept_next(
    Acceptor& from, asio::steady_timer& pause, std::size_t& failures) {
  for (;;) {
    auto [ec, socket] = co_await from.async_accept(net, tuple_awaitable);
    if (stopping) co_return Err(std::string());
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!ec) co_return std::move(socket);
    if (!from.is_open()) co_return Err(ec.message());
    if (failures++ == 0) server_log().error("accept failed: {}; retrying", ec.message());
    pause.expires_after(options.accept_retry_delay);
    co_await pause.async_wait(tuple_awaitable);
  }
}

asio::awaitable<std::string> Server::State::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(net);
  std::size_t failures = 0;
  for (;;) {
    auto accepting = accept_next(acceptor, pause, failures);
    Result<tcp::socket> socket = co_await std::move(accepting);
    if (!socket) co_return socket.error();
    if (failures) {
      server_log().info("accepting again after {} failed attempts", failures);
      failures = 0;
    }
    boost::system::error_code peer_error;
    tcp::endpoint peer = socket->remote_endpoint(peer_error);
    if (peer_error) continue;  // already gone
    // Only connections with the token count here: idle sockets never keep
    // one out.
    if (authenticated.load() >= options.max_connections) {
      unauthenticated_log.note(
          endpoint_text(peer),
          "refused: " + std::to_string(options.max_connections) + " connections are open");
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    take(std::move(*socket), endpoint_text(peer), false);
  }
}

// The Unix socket in the user's private state directory: only the user's
// own processes (the desktop's ssh forward among them) can reach it, so its
// connections stay out of the cap on waiting connections that TCP clients
// share. An accepted socket is served by the same code as a TCP one: the
// descriptor is handed to a TCP socket object, whose reads, writes and
// shutdown are the plain stream calls a Unix socket takes too (the options
// that only TCP knows fail there and are ignored).
asio::awaitable<std::string> Server::State::accept_local_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(net);
  std::size_t failures = 0;
  std::uint64_t accepted = 0;
  for (;;) {
    auto accepting = accept_next(local_acceptor, pause, failures);
    Result<local_stream::socket> socket = co_await std::move(accepting);
    if (!socket) co_return socket.error();
    failures = 0;
    const std::string peer = "unix#" + std::to_string(++accepted);
    if (authenticated.load() >= options.max_connections) {
      server_log().warn("connection {} refused: {} connections are open", peer,
                        options.max_connections);
      continue;  // closed as it goes
    }
    boost::system::error_code assign_error;
    tcp::socket as_stream(net);
    as_stream.assign(tcp::v4(), socket->release(), assign_error);
    if (assign_error) continue;
    take(std::move(as_stream), peer, true);
  }
}

void Server::State::take(tcp::socket socket, std::string peer, bool local) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), shared_from_this(), std::move(peer), local);
  add(connection);
  if (!local) admit_unauthenticated(connection);
  auto executor = connection->ws.get_executor();
  asio::co_spawn(executor, serve_connection(std::move(connection)), asio::detached);
}

void Server::State::admit_unauthenticated(const std::shared_ptr<Connection>& connection) {
  std::erase_if(unauthenticated, [](const auto& weak) { return weak.expired(); });
  while (unauthenticated.size() >= options.max_unauthenticated) {
    auto oldest = unauthenticated.front().lock();
    unauthenticated.pop_front();
    if (oldest && !oldest->authenticated) {
      oldest->crowded_out = true;
      oldest->close_socket();
    }
  }
  unauthenticated.push_back(connection);
}

void Server::State::authenticated_now(Connection& connection) {
  connection.authenticated = true;
  ++authenticated;
  std::erase_if(unauthenticated, [&](const auto& weak) {
    auto c = weak.lock();
    return !c || c.get() == &connection;
  });
}

void Server::State::stop_on_net() {
  if (stopping) return;
  stopping = true;
  unauthenticated_log.stop();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  local_acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(m);
    for (auto& weak : connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  // Every connection lives on this thread too.
  for (auto& c : live) c->close_socket();
}

// ---- Server ----

Server::Server(asio::any_io_executor executor, std::string token, base::DaemonEventBroadcast events,
               ServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(token), std::move(events),
                                     std::move(options))) {}

Server::~Server() { stop(); }

VoidResult Server::listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Err("invalid socket address");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(state_->executor);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return Err(ec.message());
  if (results.empty()) return Err("could not resolve to any address");

  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(state_->net);
    tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      state_->acceptor = std::move(acceptor);
      return {};
    }
    last_error = ec.message();
  }
  return Err(last_error);
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::start(std::shared_ptr<const DaemonCtx> ctx, std::function<void(std::string)> on_end) {
  if (ctx) {
    state_->leases =
        std::make_shared<WindowLeases>(state_->executor, state_->options.terminal_grace);
  }
  state_->ctx = std::move(ctx);
  // `on_end` once: with the first loop that ends on an error, or once every
  // loop has ended after `stop`. Both loops live on the I/O thread.
  struct Ending {
    int running = 0;
    bool told = false;
    std::function<void(std::string)> on_end;
  };
  auto ending = std::make_shared<Ending>();
  ending->on_end = std::move(on_end);
  auto done = [ending](std::exception_ptr error, std::string message) {
    if (error) message = exception_text(error);
    --ending->running;
    if (ending->told || (message.empty() && ending->running > 0)) return;
    ending->told = true;
    if (ending->on_end) ending->on_end(std::move(message));
  };
  const bool tcp_open = state_->acceptor.is_open();
  const bool local_open = state_->local_acceptor.is_open();
  ending->running = (tcp_open ? 1 : 0) + (local_open ? 1 : 0);
  if (tcp_open) asio::co_spawn(state_->net, state_->accept_loop(), done);
  if (local_open) asio::co_spawn(state_->net, state_->accept_local_loop(), done);
  if (ending->running == 0) done(nullptr, "nothing to listen on");
}

VoidResult Server::listen_local(const std::filesystem::path& path) {
  // Whatever is at the path is a socket a daemon of ours left (the caller
  // holds the pid file's lock); the directory is the user's private one.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path))
    return Err(
        fmt::format("cannot listen on {}: the path is too long for a Unix socket", path.string()));
  ::unlink(path.c_str());
  boost::system::error_code ec;
  local_stream::acceptor acceptor(state_->net);
  local_stream::endpoint endpoint(path.string());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Err(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
  if (::chmod(path.c_str(), 0600) != 0)
    return Err(fmt::format("cannot make {} private: {}", path.string(), std::strerror(errno)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
  state_->local_acceptor = std::move(acceptor);
  return {};
}

void Server::stop() {
  asio::dispatch(state_->net, [state = state_] { state->stop_on_net(); });
}

std::size_t Server::connection_count() const { return state_->open.load(); }

// ---- daemon run ----

namespace {

// VELKOR_DROM_BIND, when it is set.
std::optional<std::string> bind_address_from_env() {
  const char* value = std::getenv("VELKOR_DROM_BIND");
  if (value && is_valid_utf8(value)) return std::string(value);
  return std::nullopt;
}

// The agents' session threads forget their agent once they have seen it
// end. The runtime is shut down after that (or a short limit), so that no
// session is still being torn down while the process exits.
void await_agent_sessions_end(const acp::AcpState& sessions) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(sessions.child_pids->mutex);
      if (sessions.child_pids->value.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    if (chosen) return bound;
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

int fail(const std::string& message) {
  std::fprintf(stderr, "daemon error: %s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run_server() {
  // Taken first, so that no child of ours ever sees it; closed with the
  // process on every failure path, which tells `daemon start` we are gone.
  const int ready_fd = take_ready_fd();
  log::init_daemon();
  log::cap_log_file(log_file_path(), kLogFileCap);
  keep_large_blocks_apart();

  if (auto dir = ensure_state_dir(); !dir) return fail(dir.error());
  // Held until we return: whoever holds it is this state directory's daemon.
  auto pid_lock = PidLock::acquire(pid_file_path());
  if (!pid_lock) return fail(pid_lock.error());
  auto token = ensure_daemon_token(token_file_path());
  if (!token) return fail(token.error());

  const std::optional<std::string> chosen_address = bind_address_from_env();
  const std::string bind_address = chosen_address.value_or(kDefaultBindAddress);
  std::optional<Runtime> built;
  try {
    built.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the daemon's runtime: %s\n", e.what());
    return 1;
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
      return fail(listening.error());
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
    ::unlink(socket_path.c_str());  // still ours: the pid file's lock is held
    if (!error.empty()) return fail(error);
  }
  return 0;
}

}  // namespace velkor::daemon
