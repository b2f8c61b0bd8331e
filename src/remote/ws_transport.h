// WsLink: one open WebSocket connection of the desktop's client to the
// daemon, with the stream, its socket and its keep-alive clock. Every Beast
// instantiation of the desktop side lives behind this interface, in
// ws_transport.cpp (by far the slowest file to compile); nothing here is a
// template.
//
// Owned by shared_ptr: the client's connection record, the calls sending on
// it and the link's own tasks hold it; it is closed once `close_when_released`
// sees its connection and every call let go. The socket lives on one I/O
// thread (the executor given to `connect`): `connect` and `handshake` are
// driven from the connecting coroutine before any task runs, the three tasks
// (`run_reader`, `run_clock`, `close_when_released`) run on that I/O thread,
// and `send_text` may be called from any thread once `start` was called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/oneshot.h"
#include "util/result.h"

namespace velkor::remote {

class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  using Clock = std::chrono::steady_clock;

  // Largest message the reader accepts.
  static constexpr std::size_t kMaxMessageBytes = 256u * 1024u * 1024u;

  // Resolves `host`:`port` on the calling coroutine's executor and opens a
  // TCP connection whose socket lives on `io`. `limit` bounds the connect and
  // the opening handshake together. Errors: "connect failed: …".
  static boost::asio::awaitable<Result<std::shared_ptr<WsLink>>> connect(
      boost::asio::any_io_executor io, std::string host, std::string port,
      std::chrono::milliseconds limit);

  // The opening handshake for `target` (an empty `token` sends no
  // Authorization header, an empty `window` no window header, an empty
  // `desktop` no desktop header, proto/window_header.h); `limit` bounds the
  // closing handshake later.
  // Errors: "connect failed: …".
  boost::asio::awaitable<VoidResult> handshake(std::string host_header, std::string target,
                                               std::string token, std::chrono::milliseconds limit,
                                               std::string window = {}, std::string desktop = {});

  // Closes the socket of a link that is never started.
  void abandon();

  // After the handshake, before any task runs: callers may send from now on.
  void start();

  // Sends one text message from the calling thread; false once nothing can
  // be sent any more (the link is closing).
  bool send_text(std::string_view payload);

  // The I/O thread's executor.
  boost::asio::any_io_executor executor();

  // Counts every frame received; a call keeps it after letting go of the
  // link, to tell a silent daemon from a slow one.
  std::shared_ptr<std::atomic<std::uint64_t>> received() const { return received_; }

  // ---- the link's tasks, on its I/O thread; each holds the link ----

  // Reads until the link ends: `on_text` gets every text message in arrival
  // order; `on_batch_end` runs each time the reader has worked through what
  // one read of the socket brought (before the next read starts), and once
  // more at the end. When it returns the link is done and its clock stops;
  // true when it ended by the closing handshake (the daemon answered a
  // close, or closed it itself).
  static boost::asio::awaitable<bool> run_reader(std::shared_ptr<WsLink> link,
                                                 std::function<void(std::string)> on_text,
                                                 std::function<void()> on_batch_end);

  // The link's one clock: a keep-alive tick every `keepalive_interval` (two
  // silent ticks send pings, the third judges the link dead and closes it)
  // and the calls' deadlines: `expire(now)` answers the calls that are due
  // and returns the next deadline (none: wake within `call_limit`).
  static boost::asio::awaitable<void> run_clock(
      std::shared_ptr<WsLink> link, std::chrono::milliseconds keepalive_interval,
      std::chrono::milliseconds call_limit,
      std::function<std::optional<Clock::time_point>(Clock::time_point)> expire);

  // Waits until `in_use` says the connection and every call let go, then
  // runs the closing handshake (unless the link is already gone) and closes
  // the socket. `answered` is told whether the daemon answered the close
  // (the handshake completed); a read still pending then ends as
  // cancelled, so the reader cannot tell.
  static boost::asio::awaitable<void> close_when_released(std::shared_ptr<WsLink> link,
                                                          OneshotReceiver<bool> in_use,
                                                          OneshotSender<bool> answered);

  struct Parts;
  explicit WsLink(std::unique_ptr<Parts> parts);
  ~WsLink();
  WsLink(const WsLink&) = delete;
  WsLink& operator=(const WsLink&) = delete;

 private:
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<std::atomic<std::uint64_t>> received_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace velkor::remote
