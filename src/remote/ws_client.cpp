// The WebSocket client. All Beast code of the desktop side lives in this one
// file (it is by far the slowest to compile).
//
// Per connection: a reader task and a timer task, both on the I/O thread of
// the connecting executor's context (io_thread_executor), which owns the
// socket: it waits in epoll and runs what the socket wakes, with no hop
// between the connection's own tasks. A caller sends its request itself, from
// its own thread (ClientTransport), so a call costs one hop: its reply coming
// back. While only a few calls wait on a connection, each holds QuickWaits
// (util/runtime.h) on the I/O thread and on its own executor: the I/O thread
// is awake when the reply arrives, and the caller's worker when its
// completion is posted, so a round trip wakes no sleeping thread of ours.
// Beast itself answers the daemon's pings (with the same payload) from
// inside the reader's read; the control callback only notes that a frame
// arrived. The reader takes every message that arrived in one read of the
// socket before it waits again, and hands the replies among them to their
// calls together. The timer task is the connection's one clock: it sends the
// keep-alive pings, judges the link dead (closing the socket, which ends the
// reader's read) and answers calls whose limit has passed, from a list of
// deadlines kept in arrival order. When the connection is dropped and no
// call is sending any more, the closing handshake runs on the I/O thread.
#include "remote/ws_client.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "remote/ssh.h"
#include "util/async_mutex.h"
#include "util/detail/forwarding_handler.h"
#include "util/listener_owner.h"
#include "util/logging.h"
#include "util/oneshot.h"
#include "util/runtime.h"

namespace velkor::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using proto::ClientMsg;
using proto::WsRequest;
using proto::WsResponse;

namespace {

constexpr std::size_t kMaxMessageBytes = 256u * 1024u * 1024u;
constexpr const char* kTokenCommand = "cat ~/.velkor-drom/daemon.token";
constexpr const char* kTokenVariable = "VELKOR_DROM_DAEMON_TOKEN";
// At most this many calls waiting on a connection (the new one included):
// its threads stay awake for the reply.
constexpr std::size_t kQuickCalls = 4;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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
    while (i < n) {
      if (payload_left_ > 0) {
        std::uint64_t k = std::min<std::uint64_t>(payload_left_, n - i);
        i += static_cast<std::size_t>(k);
        payload_left_ -= k;
        if (payload_left_ == 0) frame_ended();
        continue;
      }
      head_[head_have_++] = p[i++];
      if (head_have_ == 2) {
        unsigned len7 = head_[1] & 0x7f;
        head_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      }
      if (head_have_ >= 2 && head_have_ == head_need_) {
        unsigned len7 = head_[1] & 0x7f;
        std::uint64_t len = len7;
        if (len7 >= 126) {
          len = 0;
          std::size_t bytes = len7 == 126 ? 2 : 8;
          for (std::size_t b = 0; b < bytes; ++b) len = (len << 8) | head_[2 + b];
        }
        frame_op_ = head_[0] & 0x0f;
        frame_fin_ = (head_[0] & 0x80) != 0;
        head_have_ = 0;
        head_need_ = 2;
        payload_left_ = len;
        if (len == 0) frame_ended();
      }
    }
  }

  void frame_ended() {
    if (frame_op_ >= 8) {
      control_seen_ = true;
    } else if (frame_fin_) {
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
      out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (first ? 0x1 : 0x0)));
      if (n <= 125) {
        out.push_back(static_cast<char>(0x80 | n));
      } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xff));
        out.push_back(static_cast<char>(n & 0xff));
      }
      std::uint32_t key = mask_key();
      unsigned char k[4] = {static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                            static_cast<unsigned char>(key >> 16),
                            static_cast<unsigned char>(key >> 24)};
      out.append(reinterpret_cast<const char*>(k), 4);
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
  std::array<unsigned char, 14> head_{};
  std::size_t head_have_ = 0;
  std::size_t head_need_ = 2;
  std::uint64_t payload_left_ = 0;
  unsigned frame_op_ = 0;
  bool frame_fin_ = false;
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

// What a call gets: the reply, or nothing when its limit passed first.
using Reply = std::optional<WsResponse>;

// Replies waiting for their response, by request id, and the deadlines of
// those with a limit (in arrival order: every call of a connection has the
// same limit). Closed once the reader has drained it, so a call that
// registers afterwards is answered at once instead of waiting forever.
struct PendingMap {
  using Clock = std::chrono::steady_clock;

  std::mutex m;
  bool closed = false;
  std::map<std::uint64_t, OneshotSender<Reply>> entries;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  // Calls whose reply the connection's thread stays awake for; each goes
  // with its entry.
  std::map<std::uint64_t, QuickWait> quick_reads;

  // The connection's thread stays awake for the reply to `id` while it is
  // still waited for.
  void expect_quick_reply(std::uint64_t id, QuickWait wait) {
    std::lock_guard lock(m);
    if (entries.count(id) != 0) quick_reads.emplace(id, std::move(wait));
  }

  // `deadline` empty: the call waits without a limit. Returns how many
  // calls are waiting now, this one included; none once closed.
  std::optional<std::size_t> insert(std::uint64_t id, OneshotSender<Reply> tx,
                                    std::optional<Clock::duration> limit) {
    std::optional<OneshotSender<Reply>> replaced;  // closed outside the lock
    std::lock_guard lock(m);
    if (closed) return std::nullopt;
    auto it = entries.find(id);
    if (it != entries.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      entries.emplace(id, std::move(tx));
    }
    if (limit) deadlines.emplace_back(Clock::now() + *limit, id);
    return entries.size();
  }

  std::optional<OneshotSender<Reply>> take(std::uint64_t id) {
    std::lock_guard lock(m);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    std::optional<OneshotSender<Reply>> out(std::move(it->second));
    entries.erase(it);
    quick_reads.erase(id);
    return out;
  }

  // Answers every call whose deadline is past with nothing; returns the
  // next deadline still ahead.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    std::vector<OneshotSender<Reply>> due;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(m);
      while (!deadlines.empty()) {
        auto [deadline, id] = deadlines.front();
        auto it = entries.find(id);
        if (it == entries.end()) {  // answered already
          deadlines.pop_front();
          continue;
        }
        if (deadline > now) {
          next = deadline;
          break;
        }
        due.push_back(std::move(it->second));
        entries.erase(it);
        quick_reads.erase(id);
        deadlines.pop_front();
      }
    }
    for (auto& tx : due) std::move(tx).send(std::nullopt);
    return next;
  }

  void drain(const std::string& message) {
    std::map<std::uint64_t, OneshotSender<Reply>> all;
    {
      std::lock_guard lock(m);
      closed = true;
      all.swap(entries);
      deadlines.clear();
      quick_reads.clear();
    }
    for (auto& [id, tx] : all) std::move(tx).send(WsResponse::error(message));
  }
};

// What the tasks of one connection and its callers share.
struct Link {
  explicit Link(tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}
  WsStream ws;
  asio::steady_timer timer;  // the timer task's
  std::atomic<std::uint32_t> idle{0};
  std::shared_ptr<std::atomic<std::uint64_t>> received =
      std::make_shared<std::atomic<std::uint64_t>>(0);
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

// Ends a link on its I/O thread once `in_use` says its connection and every
// call let go: the closing handshake unless the link is already gone, then
// the socket.
asio::awaitable<void> closer_task(std::shared_ptr<Link> link, OneshotReceiver<bool> in_use) {
  auto released = in_use.recv();
  (void)co_await std::move(released);
  if (!link->dead && !link->reader_done) {
    auto [ec] = co_await link->ws.async_close(websocket::close_code::normal, tuple_awaitable);
    (void)ec;
  }
  link->close_socket();
  link->timer.cancel();
}

// What a call needs of the open connection. A call holds it only while it
// sends its request; once the connection is dropped and the last call lets
// go, `in_use` goes with it and the link is closed (closer_task).
struct Live {
  Live(std::uint64_t g, std::shared_ptr<Link> l, std::shared_ptr<PendingMap> p,
       std::chrono::milliseconds limit, OneshotSender<bool> use)
      : generation(g),
        link(std::move(l)),
        pending(std::move(p)),
        call_limit(limit),
        in_use(std::move(use)) {}

  std::uint64_t generation;
  std::shared_ptr<Link> link;
  std::shared_ptr<PendingMap> pending;
  std::atomic<std::uint64_t> next_id{1};
  std::chrono::milliseconds call_limit;
  OneshotSender<bool> in_use;  // never sent: dropped
};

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

std::string trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  text.erase(text.begin(), first);
  return text;
}

}  // namespace

bool has_no_call_limit(const WsRequest& request) {
  return proto::op_table()[request.index()].limit == proto::CallLimit::unlimited;
}

SshOps SshOps::system() {
  SshOps ops;
  ops.spawn_tunnel = [](const asio::any_io_executor& executor, const std::string& host,
                        const std::string& user, std::uint16_t ssh_port, std::uint16_t local_port,
                        std::uint16_t remote_port) {
    return remote::spawn_tunnel(executor, host, user, ssh_port, local_port, remote_port);
  };
  ops.ssh_exec = [](std::string host, std::string user, std::uint16_t port, std::string command) {
    return remote::ssh_exec(std::move(host), std::move(user), port, std::move(command));
  };
  return ops;
}

// ---- state ----

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  struct Connection {
    std::shared_ptr<Live> live;
    std::uint64_t tunnel_child = 0;  // the ssh child it runs over; 0: direct
  };

  struct Tunnel {
    std::string host;
    std::string user;
    std::uint16_t ssh_port = 0;
    std::uint16_t remote_port = 0;
    std::uint16_t local_port = 0;
    std::optional<Process> child;
    std::uint64_t child_id = 0;
  };

  // What an attempt needs of the tunnel once the slot is released.
  struct TunnelRoute {
    std::string host;
    std::string user;
    std::uint16_t ssh_port = 0;
    std::uint16_t local_port = 0;
    std::uint64_t child_id = 0;
  };

  AsyncMutex conn_mutex;
  std::optional<Connection> conn;
  // The stored connection's Live, for calls: they take it without waiting
  // for `conn_mutex`. Changed only together with `conn`, under it.
  std::mutex live_mutex;
  std::shared_ptr<Live> live_now;

  void publish(std::shared_ptr<Live> next) {
    std::lock_guard lock(live_mutex);
    live_now.swap(next);
  }  // the previous one is let go here, outside the lock
  std::shared_ptr<Live> current_live() {
    std::lock_guard lock(live_mutex);
    return live_now;
  }

  AsyncMutex tunnel_mutex;
  std::optional<Tunnel> tunnel;

  std::mutex slots_mutex;  // URL, sink, executor, settings, loop timers
  std::optional<std::string> url;
  std::optional<std::string> target;  // what `url` leads to, for the commands
  std::optional<app::EventSink> sink;
  std::optional<asio::any_io_executor> executor;
  WsTimings timings;
  SshOps ssh = SshOps::system();
  CallHandler handler;
  EventObserver observer;
  std::vector<std::weak_ptr<asio::steady_timer>> loop_timers;

  std::atomic<bool> stop{false};
  // Bumped by every connect and by disconnect: an attempt that started
  // under an older value stores nothing.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> generations{0};
  std::atomic<std::uint64_t> children{0};

  WsTimings settings() {
    std::lock_guard lock(slots_mutex);
    return timings;
  }
  SshOps ssh_ops() {
    std::lock_guard lock(slots_mutex);
    return ssh;
  }

  void emit_stored(std::string_view name, nlohmann::ordered_json payload) {
    std::optional<app::EventSink> target;
    {
      std::lock_guard lock(slots_mutex);
      target = sink;
    }
    if (target) target->emit_json(name, std::move(payload));
  }

  asio::awaitable<VoidResult> connect_core(app::EventSink new_sink, std::string new_url,
                                           std::string new_target);
  asio::awaitable<VoidResult> try_connect_once(app::EventSink attempt_sink, std::string attempt_url,
                                               std::uint64_t attempt_epoch);
  asio::awaitable<Result<std::optional<TunnelRoute>>> ensure_tunnel(
      const asio::any_io_executor& ex);
  asio::awaitable<VoidResult> wait_for_local_port(std::uint16_t port);
  asio::awaitable<VoidResult> confirm_tunnel_listener(std::uint64_t child_id, std::uint16_t port);
  asio::awaitable<bool> is_connected();
  asio::awaitable<void> on_reader_exit(std::uint64_t generation);
  asio::awaitable<Result<WsResponse>> call_body(WsRequest request);
  void spawn_reconnect_loop();
  asio::awaitable<void> reconnect_loop();
  // The connection's tasks on the I/O thread. They may outlive their client
  // (dropped without `disconnect`) until the link closes, so they hold it
  // weakly at most.
  static asio::awaitable<void> timer_task(std::shared_ptr<Link> link,
                                          std::shared_ptr<PendingMap> pending, WsTimings t);
  static asio::awaitable<void> reader_task(std::weak_ptr<Impl> owner, std::shared_ptr<Link> link,
                                           app::EventSink reader_sink,
                                           std::shared_ptr<PendingMap> pending,
                                           std::uint64_t generation);
};

// ---- connecting ----

asio::awaitable<VoidResult> WsClient::Impl::connect_core(app::EventSink new_sink,
                                                         std::string new_url,
                                                         std::string new_target) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(slots_mutex);
    url = new_url;
    target = std::move(new_target);
    sink = new_sink;
    executor = ex;
  }
  stop = false;
  std::uint64_t mine = ++epoch;
  VoidResult result = co_await try_connect_once(std::move(new_sink), std::move(new_url), mine);
  co_return result;
}

asio::awaitable<Result<std::optional<WsClient::Impl::TunnelRoute>>> WsClient::Impl::ensure_tunnel(
    const asio::any_io_executor& ex) {
  auto guard = co_await tunnel_mutex.lock();
  if (!tunnel) co_return std::optional<TunnelRoute>();
  bool running = false;
  if (tunnel->child) {
    auto state = tunnel->child->try_wait();
    running = state && !state->has_value();
  }
  if (!running) {
    SshOps ops = ssh_ops();
    auto child = ops.spawn_tunnel(ex, tunnel->host, tunnel->user, tunnel->ssh_port,
                                  tunnel->local_port, tunnel->remote_port);
    if (!child) co_return Err(child.error());
    if (tunnel->child) tunnel->child->kill();
    tunnel->child.emplace(std::move(*child));
    tunnel->child_id = ++children;
  }
  co_return std::optional<TunnelRoute>(TunnelRoute{tunnel->host, tunnel->user, tunnel->ssh_port,
                                                   tunnel->local_port, tunnel->child_id});
}

asio::awaitable<VoidResult> WsClient::Impl::wait_for_local_port(std::uint16_t port) {
  WsTimings t = settings();
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + t.port_wait_limit;
  tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
  for (;;) {
    tcp::socket probe(ex);
    auto [ec] = co_await probe.async_connect(target, tuple_awaitable);
    if (!ec) {
      boost::system::error_code ignored;
      probe.close(ignored);
      co_return VoidResult();
    }
    if (std::chrono::steady_clock::now() + t.port_retry > deadline) break;
    asio::steady_timer pause(ex, t.port_retry);
    co_await pause.async_wait(tuple_awaitable);
  }
  co_return Err(
      "SSH tunnel did not open local port " + std::to_string(port) + " within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.port_wait_limit).count()) +
      "s — check that port 22 is reachable and the daemon is running on the server");
}

// The token must reach our own forward and nothing else: a program that took
// the local port (before ssh could, or after ssh died) would receive it.
// So the listener on the port must be a socket of our running ssh child;
// otherwise that child is killed and the attempt fails.
asio::awaitable<VoidResult> WsClient::Impl::confirm_tunnel_listener(std::uint64_t child_id,
                                                                    std::uint16_t port) {
  std::optional<Process> dropped;  // a killed child, reaped after the lock is released
  auto guard = co_await tunnel_mutex.lock();
  if (!tunnel || tunnel->child_id != child_id || !tunnel->child) {
    co_return Err("connection attempt dropped");
  }
  auto state = tunnel->child->try_wait();
  VoidResult verdict;
  if (!state || state->has_value()) {
    verdict = Err(
        "Refusing to connect: the SSH tunnel exited before its local port could be checked; the "
        "daemon token was not sent");
  } else if (auto owner = check_loopback_listener_owner(port, tunnel->child->pid()); !owner) {
    verdict = Err("Refusing to connect: the local tunnel port is not served by our SSH tunnel (" +
                  owner.error() + "); the daemon token was not sent");
  }
  if (!verdict) {
    tunnel->child->kill();
    dropped = std::move(tunnel->child);
    tunnel->child.reset();
  }
  co_return verdict;
}

asio::awaitable<VoidResult> WsClient::Impl::try_connect_once(app::EventSink attempt_sink,
                                                             std::string attempt_url,
                                                             std::uint64_t attempt_epoch) {
  auto ex = co_await asio::this_coro::executor;
  WsTimings t = settings();

  // Tunnel stage, port wait and the token.
  auto route = co_await ensure_tunnel(ex);
  if (!route) co_return Err(route.error());
  std::string token;
  if (*route) {
    VoidResult open = co_await wait_for_local_port((*route)->local_port);
    if (!open) co_return open;
    VoidResult ours = co_await confirm_tunnel_listener((*route)->child_id, (*route)->local_port);
    if (!ours) co_return ours;
    SshOps ops = ssh_ops();
    auto read =
        co_await ops.ssh_exec((*route)->host, (*route)->user, (*route)->ssh_port, kTokenCommand);
    if (!read) co_return Err("could not read the daemon token on the host: " + read.error());
    token = trim(std::move(*read));
  } else if (const char* value = std::getenv(kTokenVariable)) {
    token = value;
  }
  std::uint64_t child_id = *route ? (*route)->child_id : 0;

  auto guard = co_await conn_mutex.lock();
  if (conn) co_return VoidResult();
  if (stop || epoch != attempt_epoch) co_return Err("connection attempt dropped");

  auto target = parse_ws_url(attempt_url);
  if (!target) co_return Err("connect failed: " + target.error());
  // The connection lives on the I/O thread; the connect and the handshake
  // are driven from here, before any of its tasks runs.
  auto net = io_thread_executor(ex);
  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(target->host, target->port, tuple_awaitable);
  if (resolve_error) co_return Err("connect failed: " + resolve_error.message());

  auto link = std::make_shared<Link>(tcp::socket(net));
  auto& lowest = beast::get_lowest_layer(link->ws);
  lowest.expires_after(t.handshake_limit);
  auto [connect_error, endpoint] = co_await lowest.async_connect(endpoints, tuple_awaitable);
  if (connect_error) co_return Err("connect failed: " + connect_error.message());
  if (child_id != 0) {
    // Once more right before the token goes out: the port may have changed
    // hands while the token was read.
    VoidResult ours = co_await confirm_tunnel_listener(child_id, (*route)->local_port);
    if (!ours) co_return ours;
  }
  boost::system::error_code nodelay_error;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_error);

  link->ws.read_message_max(kMaxMessageBytes);
  link->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
  }));
  std::string host_header = target->host + ":" + target->port;
  auto [handshake_error] =
      co_await link->ws.async_handshake(host_header, target->target, tuple_awaitable);
  if (handshake_error) co_return Err("connect failed: " + handshake_error.message());
  lowest.expires_never();
  websocket::stream_base::timeout closing{};
  closing.handshake_timeout = t.handshake_limit;
  closing.idle_timeout = websocket::stream_base::none();
  closing.keep_alive_pings = false;
  link->ws.set_option(closing);

  if (stop || epoch != attempt_epoch) {
    // `disconnect` (or a newer connect) came while the socket opened.
    boost::system::error_code ignored;
    lowest.socket().close(ignored);
    co_return Err("connection attempt dropped");
  }

  link->transport().start_direct_sends(link);
  auto pending = std::make_shared<PendingMap>();
  std::uint64_t generation = ++generations;
  auto [in_use, released] = make_oneshot<bool>();
  asio::co_spawn(net, closer_task(link, std::move(released)), asio::detached);
  asio::co_spawn(net, timer_task(link, pending, t), asio::detached);
  asio::co_spawn(net, reader_task(weak_from_this(), link, attempt_sink, pending, generation),
                 asio::detached);

  conn.emplace(
      Connection{std::make_shared<Live>(generation, link, pending, t.call_limit, std::move(in_use)),
                 child_id});
  publish(conn->live);
  attempt_sink.emit_json("remote:connected", nullptr);
  co_return VoidResult();
}

// ---- the connection's tasks ----

namespace {

asio::awaitable<void> send_ping(std::shared_ptr<Link> link) {
  auto [ec] = co_await link->ws.async_ping({}, tuple_awaitable);
  (void)ec;  // a failed write ends the reader's read too
  link->ping_pending = false;
}

}  // namespace

// The connection's clock: a keep-alive tick every interval (two silent ticks
// send pings, the third judges the link dead) and the call deadlines. Every
// call of the connection has the same limit, so a deadline added while the
// timer waits is never earlier than the wake-up already set.
asio::awaitable<void> WsClient::Impl::timer_task(std::shared_ptr<Link> link,
                                                 std::shared_ptr<PendingMap> pending, WsTimings t) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + t.keepalive_interval;
  for (;;) {
    if (link->reader_done) co_return;
    auto now = Clock::now();
    auto next_deadline = pending->expire(now);
    if (now >= next_tick) {
      next_tick += t.keepalive_interval;
      if (next_tick <= now) next_tick = now + t.keepalive_interval;
      if (link->idle.fetch_add(1) >= 2) {
        link->dead = true;
        link->close_socket();
        co_return;
      }
      // Sent beside the callers' requests (the transport keeps frames whole)
      // and never waited for here: a peer that takes no data must not hold up the
      // deadlines. One ping at a time.
      if (!link->ping_pending) {
        link->ping_pending = true;
        asio::co_spawn(link->ws.get_executor(), send_ping(link), asio::detached);
      }
      continue;
    }
    auto wake = std::min(next_tick, next_deadline.value_or(now + t.call_limit));
    link->timer.expires_at(wake);
    auto [ec] = co_await link->timer.async_wait(tuple_awaitable);
    if (ec) co_return;  // cancelled: the link is ending
  }
}

asio::awaitable<void> WsClient::Impl::reader_task(std::weak_ptr<Impl> owner,
                                                  std::shared_ptr<Link> link,
                                                  app::EventSink reader_sink,
                                                  std::shared_ptr<PendingMap> pending,
                                                  std::uint64_t generation) {
  link->ws.control_callback([raw = link.get()](websocket::frame_type, beast::string_view) {
    raw->idle = 0;
    ++*raw->received;
  });
  // Replies read from one batch of bytes are handed to their calls together,
  // once the reader has worked through the batch: a caller's thread woken
  // for the first finds the others waiting too.
  std::vector<std::pair<OneshotSender<Reply>, WsResponse>> answered;
  EventObserver observer;
  if (auto self = owner.lock()) {
    std::lock_guard lock(self->slots_mutex);
    observer = self->observer;
  }
  auto hand_over = [&answered] {
    for (auto& [waiting, payload] : answered) std::move(waiting).send(Reply(std::move(payload)));
    answered.clear();
  };
  link->ws.next_layer().on_read(hand_over);
  // The hook refers to this frame: it goes when the frame goes, however it ends.
  struct HookReset {
    ClientTransport& transport;
    ~HookReset() { transport.on_read(nullptr); }
  } hook_reset{link->ws.next_layer()};
  beast::flat_buffer buffer;
  auto take_message = [&] {
    link->transport().message_taken();
    link->idle = 0;
    ++*link->received;
    if (!link->ws.got_text()) {
      buffer.consume(buffer.size());
      return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto message = proto::read_server_msg(std::move(text));
    if (!message) return;
    if (auto* response = std::get_if<proto::ServerMsg::Response>(&message->value)) {
      if (auto waiting = pending->take(response->request_id))
        answered.emplace_back(std::move(*waiting), std::move(response->payload));
    } else if (auto* event = std::get_if<proto::ServerMsg::Event>(&message->value)) {
      if (observer) observer(event->channel, event->payload);
      reader_sink.emit_json(event->channel, nlohmann::ordered_json(event->payload));
    } else if (auto* error = std::get_if<proto::ServerMsg::Error>(&message->value)) {
      std::cerr << "daemon error frame: " << error->message << "\n" << std::flush;
    }
  };
  try {
    for (;;) {
      auto [ec, n] = co_await link->ws.async_read(buffer, tuple_awaitable);
      if (ec) break;
      take_message();
      // The messages that arrived in the same bytes, without a trip through
      // the scheduler for each. Only while the stream is open: a closing
      // handshake in progress reads on its own.
      beast::error_code held_error;
      while (link->transport().message_here() && link->ws.is_open()) {
        link->ws.read(buffer, held_error);
        if (held_error) break;
        take_message();
      }
      if (held_error) {
        log::logger("WS").warn("reading a held message failed: {}", held_error.message());
        break;
      }
    }
  } catch (const std::exception& e) {
    log::logger("WS").warn("reader ended: {}", e.what());
  }
  hand_over();
  link->ws.control_callback();
  link->reader_done = true;
  link->timer.cancel();
  pending->drain("connection closed");
  if (auto self = owner.lock()) co_await self->on_reader_exit(generation);
}

// ---- losing and regaining the link ----

asio::awaitable<void> WsClient::Impl::on_reader_exit(std::uint64_t generation) {
  std::uint64_t child_id = 0;
  {
    auto guard = co_await conn_mutex.lock();
    // Only the connection that is still current is torn down; one that was
    // already replaced or dropped leaves the newer state alone.
    if (!conn || conn->live->generation != generation) co_return;
    child_id = conn->tunnel_child;
    conn.reset();
    publish(nullptr);
  }
  emit_stored("remote:disconnected", nullptr);
  if (stop) co_return;
  std::optional<Process> dead_child;
  {
    auto guard = co_await tunnel_mutex.lock();
    if (child_id != 0 && tunnel && tunnel->child && tunnel->child_id == child_id) {
      tunnel->child->kill();
      dead_child = std::move(tunnel->child);
      tunnel->child.reset();
    }
  }
  spawn_reconnect_loop();
}

void WsClient::Impl::spawn_reconnect_loop() {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(slots_mutex);
    ex = executor;
  }
  if (!ex) return;
  auto self = shared_from_this();
  asio::co_spawn(
      *ex, [self]() -> asio::awaitable<void> { co_await self->reconnect_loop(); }, asio::detached);
}

asio::awaitable<void> WsClient::Impl::reconnect_loop() {
  auto ex = co_await asio::this_coro::executor;
  std::size_t attempts = 0;
  for (;;) {
    if (stop) co_return;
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
    if (stop) co_return;  // `disconnect` may have missed this timer
    co_await timer->async_wait(tuple_awaitable);
    if (stop) co_return;
    std::uint64_t attempt_epoch = epoch;
    std::optional<std::string> attempt_url;
    std::optional<app::EventSink> attempt_sink;
    {
      std::lock_guard lock(slots_mutex);
      attempt_url = url;
      attempt_sink = sink;
    }
    if (!attempt_url || !attempt_sink) co_return;
    VoidResult done = co_await try_connect_once(*attempt_sink, *attempt_url, attempt_epoch);
    if (done) co_return;
    if (attempts < t.reconnect_delays.size()) ++attempts;
  }
}

asio::awaitable<bool> WsClient::Impl::is_connected() {
  {
    std::lock_guard lock(slots_mutex);
    if (handler) co_return true;
  }
  auto guard = co_await conn_mutex.lock();
  co_return conn.has_value();
}

// ---- public operations ----

WsClient::WsClient() : impl_(std::make_shared<Impl>()) {}

asio::awaitable<VoidResult> WsClient::connect(app::EventSink sink, std::string url) {
  std::optional<Impl::Tunnel> old;
  {
    auto guard = co_await impl_->tunnel_mutex.lock();
    old = std::move(impl_->tunnel);
    impl_->tunnel.reset();
  }
  if (old && old->child) old->child->kill();
  old.reset();
  std::string target = url;
  VoidResult result =
      co_await impl_->connect_core(std::move(sink), std::move(url), std::move(target));
  co_return result;
}

asio::awaitable<VoidResult> WsClient::connect_tunneled(app::EventSink sink, std::string host,
                                                       std::string user, std::uint16_t ssh_port,
                                                       std::uint16_t remote_port) {
  auto local_port = pick_free_local_port();
  if (!local_port) co_return Err(local_port.error());
  std::string target = target_of(host, user, ssh_port, remote_port);
  std::optional<Impl::Tunnel> old;
  {
    auto guard = co_await impl_->tunnel_mutex.lock();
    old = std::move(impl_->tunnel);
    Impl::Tunnel fresh;
    fresh.host = std::move(host);
    fresh.user = std::move(user);
    fresh.ssh_port = ssh_port;
    fresh.remote_port = remote_port;
    fresh.local_port = *local_port;
    impl_->tunnel.emplace(std::move(fresh));
  }
  if (old && old->child) old->child->kill();
  old.reset();
  std::string url = "ws://127.0.0.1:" + std::to_string(*local_port);
  VoidResult result =
      co_await impl_->connect_core(std::move(sink), std::move(url), std::move(target));
  co_return result;
}

asio::awaitable<Result<WsResponse>> WsClient::call(WsRequest request) {
  CallHandler handler;
  {
    std::lock_guard lock(impl_->slots_mutex);
    handler = impl_->handler;
  }
  if (handler) {
    Result<WsResponse> reply = co_await handler(std::move(request));
    co_return reply;
  }
  // Runs in the caller's own coroutine: the reply, handed over from the
  // connection's thread, resumes the caller directly.
  auto body = impl_->call_body(std::move(request));
  Result<WsResponse> reply = co_await std::move(body);
  co_return reply;
}

asio::awaitable<Result<WsResponse>> WsClient::Impl::call_body(WsRequest request) {
  auto self = shared_from_this();
  bool limited = !has_no_call_limit(request);

  std::shared_ptr<Live> live = current_live();
  if (!live) {
    // None stored, or an attempt in progress holds the slot: wait for it.
    auto guard = co_await conn_mutex.lock();
    if (!conn) co_return Err("not connected");
    live = conn->live;
  }
  std::uint64_t id = live->next_id.fetch_add(1);
  std::optional<std::chrono::steady_clock::duration> limit;
  if (limited) limit = live->call_limit;
  auto [tx, rx] = make_oneshot<Reply>();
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
  bool sent = live->link->transport().send_text(text);
  // The reply is read on the connection's thread.
  if (sent && quick_reply)
    live->pending->expect_quick_reply(id, QuickWait(live->link->ws.get_executor()));
  std::shared_ptr<PendingMap> pending = live->pending;
  std::shared_ptr<std::atomic<std::uint64_t>> received = live->link->received;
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
  Result<Reply> reply = co_await std::move(wait);
  quick.reset();
  if (!reply) co_return Err("response channel dropped");
  if (*reply) co_return std::move(**reply);
  // The limit passed (the connection's timer took the call off the list).
  // A daemon that sent anything at all meanwhile is alive and merely slow
  // with this command: only this call fails.
  if (received->load() == seen) co_await on_reader_exit(generation);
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
  auto guard = co_await impl_->conn_mutex.lock();
  if (!impl_->conn) co_return std::nullopt;
  std::lock_guard lock(impl_->slots_mutex);
  co_return impl_->target;
}

std::string WsClient::target_of(const std::string& host, const std::string& user,
                                std::uint16_t ssh_port, std::uint16_t remote_port) {
  return user + "@" + host + ":" + std::to_string(ssh_port) + " (daemon port " +
         std::to_string(remote_port) + ")";
}

asio::awaitable<void> WsClient::disconnect() {
  impl_->stop = true;
  ++impl_->epoch;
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
  old_connection.reset();
  std::optional<Impl::Tunnel> old_tunnel;
  {
    auto guard = co_await impl_->tunnel_mutex.lock();
    old_tunnel = std::move(impl_->tunnel);
    impl_->tunnel.reset();
  }
  if (old_tunnel && old_tunnel->child) old_tunnel->child->kill();
  old_tunnel.reset();
  impl_->emit_stored("remote:disconnected", nullptr);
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
  std::lock_guard lock(impl_->slots_mutex);
  impl_->timings = std::move(timings);
}

void WsClient::set_ssh_ops(SshOps ops) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->ssh = std::move(ops);
}

void WsClient::set_event_observer(EventObserver observer) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->observer = std::move(observer);
}

void WsClient::set_call_handler(CallHandler handler) {
  std::lock_guard lock(impl_->slots_mutex);
  impl_->handler = std::move(handler);
}

}  // namespace velkor::remote
