// The daemon's WebSocket server. `run_server` is the `daemon run` role: it
// sets up the daemon's standard-error logger, makes sure the access token
// exists, binds the listener on VELKOR_DROM_BIND (default "127.0.0.1:9000";
// when the default is taken, by another user for instance, it serves on the
// Unix socket alone), builds the shared DaemonCtx and serves until SIGTERM or SIGINT. Once it
// accepts connections it tells a launching `daemon start` so (readiness.h).
//
// `Server` is the listener and its connections, usable on any executor (the
// daemon's runtime, or a test's). An upgrade is accepted only without an
// Origin header (403 otherwise) and with "Authorization: Bearer <token>"
// (401 otherwise); see server_listener.cpp for the limits on connections
// that have not authenticated, and server_outbound.cpp for those on slow
// clients and on clients that fell behind. The listener and the
// connections run on the I/O thread of the given executor's context
// (`io_thread_executor`). Each connection has a
// reader loop, a single writer with the keep-alive rule, an event forwarder
// on the daemon's broadcast and one task per request; a request's reply
// leaves when its handler returns, in the order the handlers finish, and is
// dropped when the connection is gone by then. A request with an immediate
// answer (a Ping) is answered on the I/O thread; every other one runs as a
// task on the given executor, where its handler must not block either
// (blocking work belongs on the runtime's blocking pool, as everywhere).
// All Beast code of the daemon lives in server.cpp.
//
// Thread-safe: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/daemon_events.h"
#include "daemon/context.h"
#include "proto/messages.h"
#include "util/result.h"
#include "util/stream_order.h"

namespace velkor::daemon {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1:9000";
// 2 × 64 MiB + 1 MiB: see ServerOptions::max_message_bytes.
inline constexpr std::size_t kMaxClientMessageBytes = (std::size_t{129}) << 20;

// Answers one request, given its place in the line of the stream it
// addresses; `handle_request` in the daemon.
using RequestHandler = std::function<boost::asio::awaitable<proto::WsResponse>(
    std::shared_ptr<const DaemonCtx>, proto::WsRequest, StreamTurn)>;
// A request's place in the line of the stream it addresses, taken as the
// connection reads it (`request_turn` in the daemon).
using RequestOrder = std::function<StreamTurn(const proto::WsRequest&)>;
// The answer to a request that needs no handler (`immediate_answer` in the
// daemon), given on the connection's I/O thread; none for the others.
using ImmediateAnswer = std::function<std::optional<proto::WsResponse>(const proto::WsRequest&)>;

struct ServerOptions {
  // Two silent periods send pings; the third ends the connection. A peer
  // that takes none of our bytes while the writer waits across two periods
  // is reset (and logged) at that third tick too.
  std::chrono::milliseconds keepalive_period{25'000};
  // Connections that authenticated (the upgrade carried the token). While
  // this many are open, new ones are closed as soon as they are accepted.
  std::size_t max_connections = 64;
  // Connections still waiting for their upgrade: a new one beyond this
  // closes the oldest of them.
  std::size_t max_unauthenticated = 32;
  // The largest message a client may send. The desktop's largest request
  // is a file's content written back (WriteFileContent) of a file it could
  // read, at most the 64 MiB read cap; written as a JSON string that text
  // takes at most twice its size (quotes, backslashes and line breaks are
  // escaped as two bytes), and the envelope around it far less than 1 MiB.
  std::size_t max_message_bytes = kMaxClientMessageBytes;
  // The HTTP upgrade must arrive and be answered within this (and the
  // closing handshake end within it).
  std::chrono::milliseconds handshake_limit{5'000};
  // Failures of connections that never authenticated are logged at most
  // twice per this interval (the first, then how many more).
  std::chrono::milliseconds refusal_log_interval{10'000};
  // The file the token was read from: when set, an upgrade is checked
  // against its current content (a deleted file gets a fresh token, a
  // replaced one is read again). Empty: the token given stays.
  std::filesystem::path token_file{};
  // A failed accept (too many open files and the like) is retried after this.
  std::chrono::milliseconds accept_retry_delay{100};
  // How long a window's terminals and agent sessions wait for it to come
  // back after its link dropped before they end (WindowLeases; a window
  // that closed on purpose takes them along at once).
  std::chrono::milliseconds terminal_grace{120'000};
  // Empty: `handle_request`.
  RequestHandler handler{};
  // Empty: `immediate_answer` when `handler` is empty too, none otherwise
  // (then the handler answers every request).
  ImmediateAnswer immediate{};
  // Empty: `request_turn` when `handler` is empty too, none otherwise.
  RequestOrder order{};
};

class Server {
 public:
  // `events` is the daemon's broadcast (the one the context's sink sends on);
  // every connection subscribes to it.
  Server(boost::asio::any_io_executor executor, std::string token,
         base::DaemonEventBroadcast events, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (an IPv6 host in brackets): the first resolved address
  // that accepts; otherwise the last bind error.
  VoidResult listen(const std::string& bind_address);
  // Listens on a Unix socket at `path` (mode 0600) as well, replacing what
  // is there; the caller makes sure no other daemon uses the path.
  VoidResult listen_local(const std::filesystem::path& path);
  // The bound port (after `listen`).
  std::uint16_t port() const;

  // Starts accepting with `ctx` shared by every connection. `on_end` is
  // called once the accept loop has ended: with an empty text after `stop`,
  // otherwise with the error that ended it.
  void start(std::shared_ptr<const DaemonCtx> ctx, std::function<void(std::string)> on_end);

  // Closes the listener and every open connection. Running request handlers
  // are not interrupted; their replies are dropped.
  void stop();

  // Connections open now (handshake, serving, or winding down).
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The `daemon run` body. Returns the process exit status: 0 after a stop
// signal; 1 after printing "daemon error: {}" on standard error.
int run_server();

}  // namespace velkor::daemon
