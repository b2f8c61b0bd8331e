// The transport under the client's WebSocket stream and the link's tasks.
// All Beast code of the desktop side lives in this one file (it is by far the
// slowest to compile).
//
// Per connection: a reader task and a timer task, both on the I/O thread of
// the connecting executor's context (io_thread_executor), which owns the
// socket: it waits in epoll and runs what the socket wakes, with no hop
// between the connection's own tasks. A caller sends its request itself, from
// its own thread (ClientTransport), so a call costs one hop: its reply coming
// back. Beast itself answers the daemon's pings (with the same payload) from
// inside the reader's read; the control callback only notes that a frame
// arrived. The reader takes every message that arrived in one read of the
// socket before it waits again. The timer task is the connection's one clock:
// it sends the keep-alive pings, judges the link dead (closing the socket,
// which ends the reader's read) and wakes for the calls' deadlines. When the
// connection is dropped and no call is sending any more, the closing
// handshake runs on the I/O thread.
#include "remote/ws_transport.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/window_header.h"
#include "util/detail/forwarding_handler.h"
#include "util/logging.h"
#include "util/ws_frame_follower.h"

namespace velkor::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto link_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- the transport under the WebSocket stream ----

// ClientTransport: the layer between the client's WebSocket stream and its
// socket. It lets a caller on any thread put its request on the wire itself,
// and lets the reader take the messages that are already here without a trip
// through the I/O thread's scheduler for each.
//
// Sending: `send_text` frames a text message as the WebSocket stream would
// (masked, in frames of at most kFramePayload bytes) and sends it from the
// calling thread with one non-blocking send(2), on a duplicate of the
// socket's descriptor (so a descriptor closed meanwhile is never reused under
// it). At most one thread sends at a time; a message that comes while another
// is being sent is queued and goes out with it, in order. Bytes the socket
// does not take at once are handed to the I/O thread, which sends the rest
// when the socket is ready. The WebSocket stream's own frames (pings, pongs,
// the close frame; all of them control frames) join the same queue, so frames
// never interleave; their writes are reported done once queued (a failure
// shows on the reader's read). Once a close frame is queued nothing more is
// sent.
//
// Reading: one read of the socket takes up to kReadAhead bytes; the stream
// is served from them. The layer follows the daemon's frames as they arrive
// and tells the reader (`message_here`) when the next message has arrived
// whole with no control frame before it: the WebSocket stream's synchronous
// read then returns it from the bytes held, with no system call and no
// write. `on_read(hook)` runs the hook each time the reader goes to the
// socket for more, that is, once it has worked through what it holds.
//
// Everything but `send_text` runs on the I/O thread that owns the socket.
class ClientTransport {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = beast::tcp_stream::executor_type;

  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Frame payload size of the WebSocket stream's own writes (its default
  // write buffer), kept so that messages look on the wire as they did.
  static constexpr std::size_t kFramePayload = 4096;
  // Rounds of sending a caller's thread does before the I/O thread takes
  // over what others queued meanwhile.
  static constexpr int kCallerRounds = 4;

  explicit ClientTransport(tcp::socket socket) : next_(std::move(socket)), in_(kReadAhead) {}
  ~ClientTransport() {
    if (send_fd_ >= 0) ::close(send_fd_);
  }
  ClientTransport(const ClientTransport&) = delete;
  ClientTransport& operator=(const ClientTransport&) = delete;

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Once the handshake is done, on the connecting thread before any other
  // use: callers may send from now on. `owner` keeps this layer alive for
  // work handed to the I/O thread.
  void start_direct_sends(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    int fd = next_.socket().native_handle();
    send_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }

  void on_read(std::function<void()> hook) { on_read_ = std::move(hook); }

  // ---- sending, from any thread ----

  // False when nothing can be sent any more (the link is closing).
  bool send_text(std::string_view payload) {
    std::string frames = frame_text(payload);
    std::unique_lock lock(m_);
    if (closing_ || send_fd_ < 0) return false;
    if (sending_) {
      out_ += frames;
      return true;
    }
    sending_ = true;
    lock.unlock();
    send_from_caller(std::move(frames));
    return true;
  }

  // ---- the reader's view, on the I/O thread ----

  // The next message is here whole, with no control frame before it.
  bool message_here() const { return !messages_.empty() && !messages_.front(); }
  // The reader took a message (by any read).
  void message_taken() {
    if (!messages_.empty()) messages_.pop_front();
  }

  // ---- the stream concepts, for the WebSocket stream ----

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) { start_read(std::move(handler), b); }, token,
        buffers);
  }

  // Serves held bytes only; the reader reads synchronously only when
  // `message_here` says they suffice.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (in_begin_ == in_end_) {
      ec = asio::error::would_block;
      return 0;
    }
    ec = {};
    return take(buffers);
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::size_t n = queue_from_stream(b);
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(
              ex, [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
        },
        token, buffers);
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    return queue_from_stream(buffers);
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return queue_from_stream(buffers);
  }

  // Runs `then` once everything queued is on the wire (or failed), on the
  // I/O thread: the closing handshake ends the socket only after its frame.
  void when_sent(std::function<void()> then) {
    {
      std::lock_guard lock(m_);
      if (sending_) {
        after_send_.push_back(std::move(then));
        return;
      }
    }
    then();
  }

  // Callers cannot send from now on (the socket is being closed).
  std::shared_ptr<void> owner() const { return owner_.lock(); }

  void stop_sends() {
    std::lock_guard lock(m_);
    closing_ = true;
  }

 private:
  template <typename Handler, typename MutableBuffers>
  struct ReadDone : velkor::detail::ForwardingHandler<Handler> {
    ClientTransport* self;
    MutableBuffers buffers;

    void operator()(beast::error_code ec, std::size_t n) {
      if (ec) {
        std::move(this->handler)(ec, std::size_t{0});
        return;
      }
      self->arrived(n);
      std::move(this->handler)(ec, self->take(buffers));
    }
  };

  template <typename Handler, typename MutableBuffers>
  void start_read(Handler handler, const MutableBuffers& buffers) {
    if (in_begin_ < in_end_) {
      std::size_t n = take(buffers);
      auto ex = asio::get_associated_executor(handler, get_executor());
      asio::post(ex,
                 [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
      return;
    }
    if (on_read_) on_read_();
    in_begin_ = in_end_ = 0;
    next_.async_read_some(asio::buffer(in_.data(), in_.size()),
                          ReadDone<Handler, MutableBuffers>{{std::move(handler)}, this, buffers});
  }

  template <typename MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(in_.data() + in_begin_, in_end_ - in_begin_));
    in_begin_ += n;
    return n;
  }

  // Follows the frames in `n` new bytes: where the handshake's response
  // ends, where each frame ends, and which messages have arrived whole.
  void arrived(std::size_t n) {
    in_end_ = n;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    std::size_t i = 0;
    while (upgrading_ && i < n) {
      static constexpr char kEnd[] = "\r\n\r\n";
      char c = static_cast<char>(p[i++]);
      crlf_ = c == kEnd[crlf_] ? crlf_ + 1 : (c == '\r' ? 1 : 0);
      if (crlf_ == 4) upgrading_ = false;
    }
    frames_.follow(p + i, n - i, [this](unsigned op, bool fin) { frame_ended(op, fin); });
  }

  void frame_ended(unsigned op, bool fin) {
    if (WsFrameFollower::is_control(op)) {
      control_seen_ = true;
    } else if (fin) {
      messages_.push_back(control_seen_);
      control_seen_ = false;
    }
  }

  // A text message as the WebSocket stream frames it on the client side.
  static std::string frame_text(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 14 * (payload.size() / kFramePayload + 1));
    std::size_t at = 0;
    bool first = true;
    do {
      std::size_t n = std::min(kFramePayload, payload.size() - at);
      bool fin = at + n == payload.size();
      std::uint32_t key = mask_key();
      unsigned char k[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                            static_cast<unsigned char>(key >> 16),
                            static_cast<unsigned char>(key >> 24)};
      unsigned char head[kWsFrameHeadMax];
      const std::size_t h = write_ws_frame_head(head, fin, first ? 0x1 : 0x0, n, k);
      out.append(reinterpret_cast<const char*>(head), h);
      std::size_t base = out.size();
      out.append(payload.substr(at, n));
      for (std::size_t j = 0; j < n; ++j)
        out[base + j] = static_cast<char>(out[base + j] ^ k[j & 3]);
      at += n;
      first = false;
    } while (at < payload.size());
    return out;
  }

  // A fresh non-zero masking key (as the WebSocket stream never uses zero),
  // unpredictable as the protocol asks: drawn from the kernel's random
  // source, 256 keys per call.
  static std::uint32_t mask_key() {
    thread_local std::array<std::uint32_t, 256> keys{};
    thread_local std::size_t next = keys.size();
    for (;;) {
      if (next == keys.size()) {
        auto* bytes = reinterpret_cast<unsigned char*>(keys.data());
        std::size_t filled = 0;
        const std::size_t want = sizeof(std::uint32_t) * keys.size();
        while (filled < want) {
          ssize_t got = ::getrandom(bytes + filled, want - filled, 0);
          if (got < 0) {
            if (errno == EINTR) continue;
            // No kernel source at all: the device the runtime reads from.
            std::random_device device;
            for (std::uint32_t& key : keys) key = device();
            filled = want;
            break;
          }
          filled += static_cast<std::size_t>(got);
        }
        next = 0;
      }
      std::uint32_t key = keys[next++];
      if (key != 0) return key;
    }
  }

  // The calling thread holds the right to send; sends `frames` and whatever
  // queued behind them, handing the rest to the I/O thread if the socket
  // would block.
  void send_from_caller(std::string frames) {
    // Further rounds serve other callers' messages; after a few, the I/O
    // thread takes over so that this caller's thread is not held.
    for (int round = 1;; ++round) {
      std::size_t at = 0;
      while (at < frames.size()) {
        ssize_t n =
            ::send(send_fd_, frames.data() + at, frames.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail_from_caller();
        return;
      }
      std::unique_lock lock(m_);
      if (at < frames.size()) {
        out_.insert(0, frames, at, std::string::npos);
        lock.unlock();
        hand_to_io();
        return;
      }
      if (out_.empty()) {
        finish_locked(lock);
        return;
      }
      if (round == kCallerRounds) {
        lock.unlock();
        hand_to_io();
        return;
      }
      frames.clear();
      frames.swap(out_);
    }
  }

  void hand_to_io() {
    auto owner = owner_.lock();
    if (!owner) return;
    asio::post(next_.get_executor(), [this, owner] { flush(); });
  }

  // A send failed: the link is gone. The reader's read ends with it once
  // the socket is closed on the I/O thread.
  void fail_from_caller() {
    {
      std::unique_lock lock(m_);
      closing_ = true;
      out_.clear();
      finish_locked(lock);
    }
    auto owner = owner_.lock();
    if (!owner) return;
    asio::post(next_.get_executor(), [this, owner] { close_socket(); });
  }

  // On the I/O thread, holding the right to send.
  void flush() {
    {
      std::unique_lock lock(m_);
      if (out_.empty()) {
        finish_locked(lock);
        return;
      }
      io_out_.clear();
      io_out_.swap(out_);
    }
    auto owner = owner_.lock();
    asio::async_write(next_, asio::buffer(io_out_),
                      [this, owner](beast::error_code ec, std::size_t) {
                        if (ec) {
                          {
                            std::unique_lock lock(m_);
                            closing_ = true;
                            out_.clear();
                            finish_locked(lock);
                          }
                          close_socket();  // ends the reader's read too
                          return;
                        }
                        flush();
                      });
  }

  // Gives up the right to send; what waited for the queue to empty runs on
  // the I/O thread.
  void finish_locked(std::unique_lock<std::mutex>& lock) {
    sending_ = false;
    std::vector<std::function<void()>> waiting;
    waiting.swap(after_send_);
    lock.unlock();
    for (auto& then : waiting) asio::post(next_.get_executor(), std::move(then));
  }

  // The WebSocket stream's own writes (control frames, and the handshake's
  // request), on the I/O thread.
  template <typename ConstBuffers>
  std::size_t queue_from_stream(const ConstBuffers& buffers) {
    const std::size_t size = asio::buffer_size(buffers);
    std::string bytes(size, '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    bool start = false;
    {
      std::lock_guard lock(m_);
      if (!bytes.empty() && !upgrading_ && (static_cast<unsigned char>(bytes[0]) & 0x0f) == 0x8)
        closing_ = true;  // a close frame: the last one
      out_ += bytes;
      if (!sending_) sending_ = start = true;
    }
    if (start) flush();
    return size;
  }

  void close_socket() {
    beast::error_code ignored;
    next_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    next_.socket().close(ignored);
  }

  next_layer_type next_;
  std::weak_ptr<void> owner_;
  int send_fd_ = -1;  // set before any caller may send

  // Sending; `m_` guards all but io_out_, which belongs to the I/O thread
  // while it holds the right to send.
  std::mutex m_;
  bool sending_ = false;  // some thread holds the right to send
  bool closing_ = false;
  std::string out_;
  std::vector<std::function<void()>> after_send_;
  std::string io_out_;

  // Reading, on the I/O thread.
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::function<void()> on_read_;
  bool upgrading_ = true;
  int crlf_ = 0;
  WsFrameFollower frames_;
  bool control_seen_ = false;
  // Messages arrived whole and not yet read: whether a control frame came
  // before each.
  std::deque<bool> messages_;
};

// The closing handshake ends the socket once the close frame is out.
void teardown(beast::role_type role, ClientTransport& stream, beast::error_code& ec) {
  stream.stop_sends();
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename TeardownHandler>
void async_teardown(beast::role_type role, ClientTransport& stream, TeardownHandler&& handler) {
  stream.stop_sends();
  auto held =
      std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
  stream.when_sent([role, &stream, held, owner = stream.owner()] {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

using WsStream = websocket::stream<ClientTransport>;

}  // namespace

// What the link's tasks and its callers share.
struct WsLink::Parts {
  explicit Parts(tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}
  WsStream ws;
  asio::steady_timer timer;  // the clock's
  std::atomic<std::uint32_t> idle{0};
  bool reader_done = false;   // on the I/O thread
  bool dead = false;          // judged dead by the keep-alive rule; on the I/O thread
  bool ping_pending = false;  // a keep-alive ping is being written; on the I/O thread

  ClientTransport& transport() { return ws.next_layer(); }

  void close_socket() {
    transport().stop_sends();
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

WsLink::WsLink(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
WsLink::~WsLink() = default;

asio::awaitable<Result<std::shared_ptr<WsLink>>> WsLink::connect(asio::any_io_executor io,
                                                                 std::string host, std::string port,
                                                                 std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, port, link_tuple_awaitable);
  if (resolve_error) co_return Err("connect failed: " + resolve_error.message());

  auto link = std::make_shared<WsLink>(std::make_unique<Parts>(tcp::socket(io)));
  auto& lowest = beast::get_lowest_layer(link->parts_->ws);
  lowest.expires_after(limit);
  auto [connect_error, endpoint] = co_await lowest.async_connect(endpoints, link_tuple_awaitable);
  if (connect_error) co_return Err("connect failed: " + connect_error.message());
  co_return link;
}

asio::awaitable<VoidResult> WsLink::handshake(std::string host_header, std::string target,
                                              std::string token, std::chrono::milliseconds limit,
                                              std::string window, std::string desktop) {
  WsStream& ws = parts_->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  boost::system::error_code nodelay_error;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_error);

  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(
      websocket::stream_base::decorator([token, window, desktop](websocket::request_type& request) {
        if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
        if (!window.empty()) {
          const std::string_view name = proto::kWindowHeader;
          request.set(beast::string_view(name.data(), name.size()), window);
        }
        if (!desktop.empty()) {
          const std::string_view name = proto::kDesktopHeader;
          request.set(beast::string_view(name.data(), name.size()), desktop);
        }
      }));
  auto [handshake_error] = co_await ws.async_handshake(host_header, target, link_tuple_awaitable);
  if (handshake_error) co_return Err("connect failed: " + handshake_error.message());
  lowest.expires_never();
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = limit;
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  ws.set_option(closing);
  co_return VoidResult();
}

void WsLink::abandon() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(parts_->ws).socket().close(ignored);
}

void WsLink::start() { parts_->transport().start_direct_sends(shared_from_this()); }

bool WsLink::send_text(std::string_view payload) { return parts_->transport().send_text(payload); }

asio::any_io_executor WsLink::executor() { return parts_->ws.get_executor(); }

asio::awaitable<bool> WsLink::run_reader(std::shared_ptr<WsLink> link,
                                         std::function<void(std::string)> on_text,
                                         std::function<void()> on_batch_end) {
  Parts& p = *link->parts_;
  p.ws.control_callback(
      [&p, received = link->received_.get()](websocket::frame_type, beast::string_view) {
        p.idle = 0;
        ++*received;
      });
  p.transport().on_read(on_batch_end);
  // The hook may refer to the caller's frame: it goes when this frame goes,
  // however it ends.
  struct HookReset {
    ClientTransport& transport;
    ~HookReset() { transport.on_read(nullptr); }
  } hook_reset{p.transport()};
  beast::flat_buffer buffer;
  bool closed = false;
  auto take_message = [&] {
    p.transport().message_taken();
    p.idle = 0;
    ++*link->received_;
    if (!p.ws.got_text()) {
      buffer.consume(buffer.size());
      return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    on_text(std::move(text));
  };
  try {
    for (;;) {
      auto [ec, n] = co_await p.ws.async_read(buffer, link_tuple_awaitable);
      if (ec) {
        closed = ec == websocket::error::closed;
        // The daemon says why it closed (a client that fell behind its
        // events is closed so that it reconnects and reloads).
        if (ec == websocket::error::closed && !p.ws.reason().reason.empty()) {
          const auto& why = p.ws.reason().reason;
          log::logger("WS").warn("the daemon closed the connection: {}",
                                 std::string(why.data(), why.size()));
        }
        break;
      }
      take_message();
      // The messages that arrived in the same bytes, without a trip through
      // the scheduler for each. Only while the stream is open: a closing
      // handshake in progress reads on its own.
      beast::error_code held_error;
      while (p.transport().message_here() && p.ws.is_open()) {
        p.ws.read(buffer, held_error);
        if (held_error) break;
        take_message();
      }
      if (held_error) {
        log::logger("WS").warn("reading a held message failed: {}", held_error.message());
        break;
      }
      // Nothing whole is held: what this read brought is answered now,
      // before the stream starts its next read.
      if (!p.transport().message_here()) on_batch_end();
    }
  } catch (const std::exception& e) {
    log::logger("WS").warn("reader ended: {}", e.what());
  }
  on_batch_end();
  p.ws.control_callback();
  p.reader_done = true;
  p.timer.cancel();
  co_return closed;
}

namespace {

asio::awaitable<void> send_keepalive_ping(std::shared_ptr<WsLink> owner, WsLink::Parts& p) {
  auto [ec] = co_await p.ws.async_ping({}, link_tuple_awaitable);
  (void)ec;  // a failed write ends the reader's read too
  p.ping_pending = false;
}

}  // namespace

// Every call of the connection has the same limit, so a deadline added while
// the timer waits is never earlier than the wake-up already set.
asio::awaitable<void> WsLink::run_clock(
    std::shared_ptr<WsLink> link, std::chrono::milliseconds keepalive_interval,
    std::chrono::milliseconds call_limit,
    std::function<std::optional<Clock::time_point>(Clock::time_point)> expire) {
  Parts& p = *link->parts_;
  auto next_tick = Clock::now() + keepalive_interval;
  for (;;) {
    if (p.reader_done) co_return;
    auto now = Clock::now();
    auto next_deadline = expire(now);
    if (now >= next_tick) {
      next_tick += keepalive_interval;
      if (next_tick <= now) next_tick = now + keepalive_interval;
      if (p.idle.fetch_add(1) >= 2) {
        p.dead = true;
        p.close_socket();
        co_return;
      }
      // Sent beside the callers' requests (the transport keeps frames whole)
      // and never waited for here: a peer that takes no data must not hold up the
      // deadlines. One ping at a time.
      if (!p.ping_pending) {
        p.ping_pending = true;
        asio::co_spawn(p.ws.get_executor(), send_keepalive_ping(link, p), asio::detached);
      }
      continue;
    }
    auto wake = std::min(next_tick, next_deadline.value_or(now + call_limit));
    p.timer.expires_at(wake);
    auto [ec] = co_await p.timer.async_wait(link_tuple_awaitable);
    if (ec) co_return;  // cancelled: the link is ending
  }
}

asio::awaitable<void> WsLink::close_when_released(std::shared_ptr<WsLink> link,
                                                  OneshotReceiver<bool> in_use,
                                                  OneshotSender<bool> answered) {
  Parts& p = *link->parts_;
  auto released = in_use.recv();
  (void)co_await std::move(released);
  bool took = false;
  if (!p.dead && !p.reader_done) {
    auto [ec] = co_await p.ws.async_close(websocket::close_code::normal, link_tuple_awaitable);
    took = !ec;
  }
  p.close_socket();
  p.timer.cancel();
  std::move(answered).send(took);
}

}  // namespace velkor::remote
