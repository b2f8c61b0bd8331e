// The daemon server's shared state (`Server::State`): the two listeners, the
// options, the token upgrades must carry, the context every request gets,
// the window leases and the connections, with the caps on connections that
// authenticated and on those still waiting for their upgrade. The accept
// loops and the stop live in server_listener.cpp; `take`, which serves an
// accepted socket, in server.cpp with the rest of the Beast code.
//
// On the server's I/O thread (`net`) unless a member says otherwise.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/state.h"
#include "daemon/server.h"
#include "daemon/window_leases.h"
#include "terminal/pty_state.h"
#include "util/component_logger.h"
#include "util/result.h"

namespace velkor::daemon {

struct ConnectionState;

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

inline constexpr auto& server_log = log::component_logger<"Daemon">;

// Failures and refusals of connections that never authenticated, logged in
// bounded form: the first of an interval in full, then, when the interval
// ends, how many more there were. On the I/O thread.
class UnauthenticatedLog {
 public:
  UnauthenticatedLog(boost::asio::any_io_executor net, std::chrono::milliseconds interval);

  void note(const std::string& peer, const std::string& what);
  void stop();

 private:
  void start_interval();

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds interval_;
  bool open_ = false;
  std::size_t more_ = 0;
  std::string last_;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  using tcp = boost::asio::ip::tcp;
  using local_stream = boost::asio::local::stream_protocol;

  State(boost::asio::any_io_executor ex, std::string tok, base::DaemonEventBroadcast ev,
        ServerOptions opt);

  boost::asio::any_io_executor executor;  // the runtime: request tasks run here
  boost::asio::any_io_executor net;       // the I/O thread: the acceptor and the connections
  // The token upgrades must carry; with `options.token_file` set, read
  // again from that file whenever it changed (see current_token). On `net`.
  std::string token;
  std::optional<struct stat> token_seen;

  // The token file deleted while we run gets a fresh token, as at start;
  // one replaced is read again; one that no longer reads (too short, open
  // to other users) lets no one in until it is mended, and says why once.
  const std::string& current_token();
  const base::DaemonEventBroadcast events;
  ServerOptions options;
  tcp::acceptor acceptor;
  local_stream::acceptor local_acceptor;
  std::shared_ptr<const DaemonCtx> ctx;  // set once by start()
  // The daemon's terminals and agent sessions by the connections that have
  // them; set once by start().
  std::shared_ptr<WindowLeases> leases;
  std::shared_ptr<terminal::PtyState> terminals() const;
  std::optional<acp::AcpState> sessions() const;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> authenticated{0};
  std::atomic<std::uint64_t> connection_serial{0};
  bool stopping = false;  // on `net`
  // On `net`: the connections still waiting for their upgrade, oldest
  // first, and the log of those that never authenticated.
  std::deque<std::weak_ptr<ConnectionState>> unauthenticated;
  UnauthenticatedLog unauthenticated_log;

  std::mutex m;
  std::vector<std::weak_ptr<ConnectionState>> connections;

  void add(const std::shared_ptr<ConnectionState>& connection);

  boost::asio::awaitable<std::string> accept_loop();
  boost::asio::awaitable<std::string> accept_local_loop();
  template <typename Acceptor>
  boost::asio::awaitable<Result<typename Acceptor::protocol_type::socket>> accept_next(
      Acceptor& from, boost::asio::steady_timer& pause, std::size_t& failures);
  // Serves an accepted socket (server.cpp).
  void take(tcp::socket socket, std::string peer, bool local);
  void stop_on_net();
  // Takes a new connection into `unauthenticated`, closing the oldest there
  // first when the cap is reached.
  void admit_unauthenticated(const std::shared_ptr<ConnectionState>& connection);
  void authenticated_now(ConnectionState& connection);
};

}  // namespace velkor::daemon
