// The daemon's WebSocket server, its Beast side: the upgrade and its checks,
// each connection's stream, its reader loop and its writer, and the task
// that serves an accepted socket. All Beast code of the daemon lives in this
// file (it is by far the slowest to compile); the rest of the server works
// on it through non-template interfaces: the listeners and the caps on
// connections (server_listener.cpp), what a connection holds apart from its
// stream (server_connection.h), what its window holds (server_leases.cpp),
// its requests (server_requests.cpp), its outbound queue, event forwarder
// and ticker (server_outbound.h), and the `daemon run` body (server_run.cpp).
//
// The listener and every connection live on the I/O thread of the server's
// executor (io_thread_executor): one thread that waits in epoll and runs the
// handlers its sockets wake, so a read, the reply it causes and the next read
// follow on one thread without waking another. Each connection has its reader
// loop (the connection's task), the writer, the keep-alive ticker and the
// event forwarder there. Only the writer writes; everything that wants to
// send goes through the outbound queue. The one exception is an answer the
// reader gives at once (a Ping) while the writer has nothing to send and no
// further message is already here: the reader sends it itself, with one
// system call, framed as the WebSocket stream would (Connection::send_now).
// Beast answers a client's ping (with the same payload) itself from inside
// the reader's read, serialised with the writer's writes, so a pong needs no
// queue of ours: the reader waits while it goes out.
//
// The writer takes everything queued at once and writes the small messages
// among it as one batch (WriteBatchingStream): each is still a message of its
// own through Beast, but they leave in one system call. It closes a
// connection that fell behind the daemon's events with close code 1013 ("try
// again later"), dropping what is still queued.
#include "daemon/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/server_connection.h"
#include "daemon/server_outbound.h"
#include "daemon/server_requests.h"
#include "daemon/server_state.h"
#include "proto/window_header.h"
#include "util/blocking.h"
#include "util/channel.h"
#include "util/free_memory.h"
#include "util/write_batching_stream.h"
#include "util/ws_frame_follower.h"

namespace velkor::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kOutboundQueue = 256;
// The largest upgrade request header we read.
constexpr std::size_t kUpgradeHeaderLimit = 16 * 1024;
// A read buffer grown by a large message is given back above this.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// A batch buffer grown larger is given back once the batch is out, so an
// idle connection stays small.
constexpr std::size_t kKeptBatchBuffer = 8 * 1024;
// A message this large is copied and parsed on the blocking pool, not on
// the I/O thread every connection shares.
constexpr std::size_t kParseAwayBytes = 256 * 1024;
// The close reason of a connection that missed events (at most 123 bytes).
constexpr std::string_view kFellBehind = "fell behind the daemon's events; reconnect and reload";

using Transport = WriteBatchingStream<beast::tcp_stream>;
using WsStream = websocket::stream<Transport>;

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

// One client connection: its WebSocket stream over the socket, and the
// socket steps the rest of the server asks of it (server_connection.h).
struct Connection final : ConnectionState {
  Connection(tcp::socket socket, std::shared_ptr<Server::State> owner, std::string peer_text,
             bool unix_socket = false)
      : ConnectionState(socket.get_executor(), std::move(owner), std::move(peer_text), unix_socket),
        ws(std::move(socket)) {}

  WsStream ws;

  beast::tcp_stream& stream() { return ws.next_layer().next_layer(); }

  std::optional<std::uint64_t> bytes_taken() override {
    const int fd = stream().socket().native_handle();
    if (!local) return bytes_acked_by_peer(fd);
    // A Unix socket keeps no count: what we wrote less what still waits
    // unread in the peer's queue.
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread < 0) return std::nullopt;
    return ws.next_layer().written() - static_cast<std::uint64_t>(unread);
  }

  std::uint64_t bytes_waiting() override {
    // TCP: sent and not yet acknowledged, or not sent yet; a Unix socket:
    // not yet read by the peer.
    int waiting = 0;
    if (::ioctl(stream().socket().native_handle(), SIOCOUTQ, &waiting) != 0 || waiting < 0)
      return 0;
    return static_cast<std::uint64_t>(waiting);
  }

  void give_up_stalled() override {
    const auto idle = std::chrono::round<std::chrono::seconds>(Clock::now() - last_taking);
    server_log().warn("connection {} took none of our data for {} s; closing it", peer,
                      idle.count());
    dead = true;
    boost::system::error_code ignored;
    stream().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    close_socket();
  }

  bool send_now(const ChannelSender<OutFrame>& out, std::string_view text) override {
    auto& layer = ws.next_layer();
    if (!writer_parked || closing || dead || !ws.is_open() || layer.held() || layer.writing() ||
        layer.messages_read() != messages_taken || !out.empty())
      return false;
    // The frame the WebSocket stream writes for it: a server's text frame,
    // one frame a message, unmasked.
    unsigned char head[kWsFrameHeadMax];
    const std::size_t h = write_ws_frame_head(head, true, 0x1, text.size());
    iovec parts[2] = {{head, h}, {const_cast<char*>(text.data()), text.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const int fd = stream().socket().native_handle();
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Nothing sent: queued instead, as any other message (a failed socket
    // shows on the writer's write).
    if (sent <= 0) return false;
    const std::size_t whole = h + text.size();
    const auto taken = static_cast<std::size_t>(sent);
    layer.note_sent(taken);
    if (taken < whole) {
      // The rest goes before anything else: the next write of the layer
      // sends it first, and the writer is told to write now.
      if (taken < h) layer.hold(head + taken, h - taken);
      const std::size_t from = taken > h ? taken - h : 0;
      layer.hold(text.data() + from, text.size() - from);
      out.try_send(OutFrame::flush());
    }
    return true;
  }

  void close_socket() override {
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
  c.tick_queued = false;
  if (c.missed.fetch_add(1) > 1) {
    server_log().warn("connection {} answered none of our pings; closing it", c.peer);
    c.dead = true;
    co_return false;
  }
  c.writing = true;
  auto [ec] = co_await c.ws.async_ping({}, tuple_awaitable);
  c.writing = false;
  co_return !ec;
}

// Starts a batch with `first` and gathers what is queued behind it, while it
// is small.
void start_batch(ChannelReceiver<OutFrame>& queue, WriteBatch& batch, OutFrame first) {
  batch.frames.clear();
  batch.bytes = first.text().size();
  batch.frames.push_back(std::move(first));
  batch.gather(queue);
}

// While the reader works through requests it already holds (it is not
// waiting on the socket), their immediate replies follow on this thread at
// once: the writer steps aside for as long as that brings more, so that
// they leave in this write.
asio::awaitable<void> gather_behind_reader(Connection& c, ChannelReceiver<OutFrame>& queue,
                                           WriteBatch& batch) {
  const auto net = c.ws.get_executor();
  while (batch.has_room() && !c.ws.next_layer().reading()) {
    co_await asio::post(net, asio::use_awaitable);
    if (batch.gather(queue) == 0) break;
  }
}

// All but the last are framed into the held buffer, whose bytes the last
// one's write sends with its own (see WriteBatchingStream).
boost::system::error_code hold_all_but_last(Connection& c, const std::vector<OutFrame>& frames) {
  boost::system::error_code ec;
  for (std::size_t i = 0; i + 1 < frames.size() && !ec; ++i) {
    c.ws.text(true);
    c.ws.write(asio::buffer(frames[i].text()), ec);
  }
  return ec;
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
      if (!item) {
        c->writer_parked = true;
        item = co_await queue.async_recv();
        c->writer_parked = false;
      }
      if (!item || item->kind == OutFrame::Kind::Stop || c->reader_done) break;
      if (c->fell_behind) {
        auto closing = close_fell_behind(*c);
        co_await std::move(closing);
        break;
      }
      if (item->kind == OutFrame::Kind::Flush) {
        // What the reader's own send left held goes out with a frame of the
        // WebSocket stream's own, an empty pong (which asks no answer): its
        // write is serialised with the pong the stream may be sending from
        // inside the reader's read, which a write of the layer alone would
        // not be.
        c->writing = true;
        auto [ec] = co_await c->ws.async_pong({}, tuple_awaitable);
        c->writing = false;
        if (ec) break;
        continue;
      }
      if (item->kind == OutFrame::Kind::Tick) {
        auto pinging = ping_at_tick(*c);
        if (!co_await std::move(pinging)) break;
        continue;
      }
      start_batch(queue, batch, std::move(*item));
      if (batch.has_room() && !c->ws.next_layer().reading()) {
        auto gathering = gather_behind_reader(*c, queue, batch);
        co_await std::move(gathering);
      }
      boost::system::error_code ec = hold_all_but_last(*c, batch.frames);
      if (!ec) {
        c->ws.text(true);
        c->writing = true;
        auto [write_error, n] =
            co_await c->ws.async_write(asio::buffer(batch.frames.back().text()), tuple_awaitable);
        c->writing = false;
        ec = write_error;
      }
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

// The message read into `buffer`, which is left empty; a message of at most
// kParseAwayBytes (nearly all of them), parsed here.
tl::expected<proto::ClientMsg, proto::UnreadableFrame> parse_frame_here(
    beast::flat_buffer& buffer) {
  std::string text = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
  return proto::read_client_frame(std::move(text));
}

// The same for a larger message: copied and parsed on the blocking pool, so
// that the I/O thread serves the other connections meanwhile. The next
// message waits for it, so that requests keep their order.
asio::awaitable<tl::expected<proto::ClientMsg, proto::UnreadableFrame>> parse_frame_away(
    beast::flat_buffer& buffer) {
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

asio::awaitable<VoidResult> read_loop(std::shared_ptr<Connection> c, ChannelSender<OutFrame>& out) {
  beast::flat_buffer buffer;
  c->room.emplace(c->ws.get_executor());
  for (;;) {
    if (!c->reader_may_go_on()) {
      auto waiting = wait_for_room(*c);
      co_await std::move(waiting);
    }
    if (c->closing || c->dead) co_return VoidResult();
    // An answer queued for the message just read leaves before this read
    // looks at the socket, should it have to.
    if (std::exchange(c->answered_here, false)) c->ws.next_layer().let_writer_go_first();
    auto [ec, n] = co_await c->ws.async_read(buffer, tuple_awaitable);
    if (ec) co_return read_end(*c, ec);
    ++c->messages_taken;
    c->missed = 0;
    if (!c->ws.got_text()) {  // binary frames are not part of the protocol
      buffer.consume(buffer.size());
      continue;
    }
    tl::expected<proto::ClientMsg, proto::UnreadableFrame> message;
    if (buffer.size() <= kParseAwayBytes) {
      message = parse_frame_here(buffer);
    } else {
      auto parsing = parse_frame_away(buffer);
      message = co_await std::move(parsing);
    }
    if (!message) {
      // An Error, and the request's Err reply when its id could be read.
      for (const auto& answer : proto::answers_to_unreadable_frame(message.error())) {
        auto queued = queue_frame(out, OutFrame::message(proto::write_server_msg(answer)));
        if (!co_await std::move(queued)) break;
      }
      continue;
    }
    if (auto* request = std::get_if<proto::ClientMsg::Request>(&message->value)) {
      // Most requests are taken without waiting (server_requests.h).
      if (auto rest = take_request(c, out, std::move(*request))) {
        auto taking = std::move(*rest);
        co_await std::move(taking);
      }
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

// The desktop an upgrade names (proto/window_header.h); empty for none.
std::string desktop_of(const http::request<http::empty_body>& upgrade) {
  const std::string_view name = proto::kDesktopHeader;
  auto named = upgrade.find(beast::string_view(name.data(), name.size()));
  if (named == upgrade.end()) return {};
  const std::string_view id(named->value().data(), named->value().size());
  return proto::is_desktop_id(id) ? std::string(id) : std::string();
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
  c->scope = desktop_scope(server.ctx, desktop_of(upgrade));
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

// ---- serving an accepted socket ----

void Server::State::take(tcp::socket socket, std::string peer, bool local) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), shared_from_this(), std::move(peer), local);
  add(connection);
  if (!local) admit_unauthenticated(connection);
  auto executor = connection->ws.get_executor();
  asio::co_spawn(executor, serve_connection(std::move(connection)), asio::detached);
}

}  // namespace velkor::daemon
