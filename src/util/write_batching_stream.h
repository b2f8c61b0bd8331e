// WriteBatchingStream<Next>: a stream layer under a WebSocket stream that lets
// its one writer put several small messages on the wire in one system call,
// without ever writing around the WebSocket stream (whose own control frames,
// such as the pong it sends from inside a read, go through the same path).
//
// A synchronous write to this layer never touches the socket: it appends the
// bytes to a held buffer and returns at once. The next asynchronous write
// sends the held bytes and its own in one write. So a writer with messages
// m1..mn queued writes m1..m(n-1) with the WebSocket stream's synchronous
// `write` (each is framed as usual, and costs no system call and no trip
// through the scheduler) and mn with `async_write`, and the frames leave
// together, in the order they were written. Every byte reaches the socket
// inside an asynchronous write of the WebSocket stream, which serialises it
// with that stream's control frames; so frames never interleave.
//
// The writer must write asynchronously before it waits for anything, or held
// bytes would sit in the buffer; a held write is reported done before it is
// sent, and a failure shows on the asynchronous write.
//
// The writer frames while another operation of the WebSocket stream may be
// writing (a pong from inside a read): the stream serialises only its
// asynchronous writes. So an operation whose write the socket took only in
// part goes on with its own bytes, before anything held (which belongs after
// it); and bytes held while held bytes are on their way wait for the next
// write, in a buffer of their own. Reads and the closing
// handshake pass straight through. Header only, for the two files that hold
// Beast code; used on the strand that owns the stream, like the stream.
//
// A socket operation that completes at once (data already there, room in the
// send buffer) completes as a continuation of the handler that started it:
// on the same thread, without waking another thread of the pool for it.
//
// `reading()` tells a writer whether the reader waits on the socket: when it
// does not, it is working through messages it already holds, and whatever
// they cause can still join the writer's batch. The layer follows the
// frames it reads (WsFrameFollower): `messages_read()` counts the messages
// (text or binary) that have arrived whole, so a reader that counts the
// messages it took knows whether another is already here.
//
// A message may also be sent around the layer, straight to the socket, when
// nothing else is on its way out (no write under way, nothing held): its
// sender reports the bytes with `note_sent` and hands back what the socket
// did not take with `hold`, for the next asynchronous write to send first.
//
// `on_read(hook)` runs the hook each time the reader goes to the socket for
// more, that is, once it has worked through what it held: a reader that
// hands results to other threads can hand them over together there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "util/detail/forwarding_handler.h"
#include "util/ws_frame_follower.h"

namespace velkor {

template <typename Next>
class WriteBatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <typename... Args>
  explicit WriteBatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Bytes held for the next asynchronous write.
  std::size_t held() const noexcept { return held_.size(); }

  // True while a write to the layer below is under way, or an operation
  // whose write it took only in part has yet to send the rest.
  bool writing() const noexcept { return writing_ || continuing_; }

  // Bytes the layer below has taken so far (reported by its writes).
  std::uint64_t written() const noexcept { return written_; }

  // True while a read of the layer below is outstanding.
  bool reading() const noexcept { return reading_; }

  // Messages that have arrived whole so far (see above).
  std::uint64_t messages_read() const noexcept { return messages_read_; }

  // Bytes sent around the layer (see above).
  void note_sent(std::size_t n) noexcept { written_ += n; }
  // Bytes the next asynchronous write sends before its own.
  void hold(const void* data, std::size_t size) { append(boost::asio::buffer(data, size)); }

  // The next read of the layer below starts from the scheduler's queue
  // instead of at once, so that a writer already woken (to send the answer
  // to the message just read) writes before the read goes to the socket: on
  // a quiet link the answer leaves one system call (a read that finds
  // nothing) and one look at the socket sooner. `reading()` is true from the
  // moment the read is asked for, so that writer sends at once.
  void let_writer_go_first() noexcept { writer_first_ = true; }

  // Runs before every read of the layer below; empty: none.
  void on_read(std::function<void()> hook) { on_read_ = std::move(hook); }

  // Gives back a buffer grown by a large batch.
  void trim(std::size_t keep) {
    if (held_.empty() && held_.capacity() > keep) std::string().swap(held_);
    if (sending_.empty() && sending_.capacity() > keep) std::string().swap(sending_);
  }

  // Held, never sent here (see above).
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    return append(buffers);
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return append(buffers);
  }

  // Present for the stream concepts; the WebSocket stream is read
  // asynchronously only.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (on_read_) on_read_();
          reading_ = true;
          ReadDone<decltype(handler), MutableBuffers> done{{std::move(handler)}, this, b};
          if (std::exchange(writer_first_, false)) {
            boost::asio::post(next_.get_executor(), [this, b, done = std::move(done)]() mutable {
              next_.async_read_some(b, std::move(done));
            });
            return;
          }
          next_.async_read_some(b, std::move(done));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) { start_write(std::move(handler), b); }, token,
        buffers);
  }

 private:
  // `handler`, marked as the continuation of the operation that starts it.
  // A write taken in part is continued by that operation's next write.
  template <typename Handler>
  struct Continuing : detail::ForwardingHandler<Handler> {
    WriteBatchingStream* self;
    std::size_t asked;

    void operator()(boost::beast::error_code ec, std::size_t n) {
      self->written_ += n;
      self->writing_ = false;
      self->continuing_ = !ec && n < asked;
      std::move(this->handler)(ec, n);
    }
  };

  template <typename Handler, typename MutableBuffers>
  struct ReadDone : detail::ForwardingHandler<Handler> {
    WriteBatchingStream* self;
    MutableBuffers buffers;

    void operator()(boost::beast::error_code ec, std::size_t n) {
      self->reading_ = false;
      self->follow(buffers, n);
      std::move(this->handler)(ec, n);
    }
  };

  // Follows the first `n` bytes of `buffers`, just read.
  template <typename MutableBuffers>
  void follow(const MutableBuffers& buffers, std::size_t n) {
    auto counted = [this](unsigned op, bool fin) {
      if (fin && !WsFrameFollower::is_control(op)) ++messages_read_;
    };
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer part(*it);
      const std::size_t k = std::min(n, part.size());
      frames_.follow(static_cast<const unsigned char*>(part.data()), k, counted);
      n -= k;
    }
  }

  // The write of held bytes and a caller's own, reported as the caller's.
  template <typename Handler>
  struct Released {
    Handler handler;
    WriteBatchingStream* self;
    std::size_t size;

    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler);
    }
    void operator()(boost::beast::error_code ec, std::size_t n) {
      self->written_ += n;
      self->writing_ = false;
      self->sending_.clear();
      std::move(handler)(ec, ec ? std::size_t{0} : size);
    }
    friend bool asio_handler_is_continuation(Released*) { return true; }
  };

  static std::size_t append_to(std::string& out, const auto& buffers) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    const std::size_t at = out.size();
    out.resize(at + size);
    boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, size), buffers);
    return size;
  }
  std::size_t append(const auto& buffers) { return append_to(held_, buffers); }

  template <typename Handler, typename ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    writing_ = true;
    if (held_.empty() || continuing_) {
      continuing_ = false;
      const std::size_t asked = boost::asio::buffer_size(buffers);
      next_.async_write_some(buffers, Continuing<Handler>{{std::move(handler)}, this, asked});
      return;
    }
    // Held bytes go out from a buffer of their own, so that what is held
    // meanwhile neither moves them nor is dropped with them.
    sending_.swap(held_);
    const std::size_t size = append_to(sending_, buffers);
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             Released<Handler>{std::move(handler), this, size});
  }

  Next next_;
  std::string held_;
  std::string sending_;  // held bytes on their way
  bool writing_ = false;
  bool continuing_ = false;  // an operation's write was taken in part
  bool reading_ = false;
  bool writer_first_ = false;
  std::uint64_t written_ = 0;
  WsFrameFollower frames_;
  std::uint64_t messages_read_ = 0;
  std::function<void()> on_read_;
};

// The WebSocket closing handshake ends the layer below.
template <typename Next>
void teardown(boost::beast::role_type role, WriteBatchingStream<Next>& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBatchingStream<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace velkor
