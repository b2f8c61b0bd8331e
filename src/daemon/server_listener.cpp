// The daemon server's listeners and the set of its connections: binding the
// TCP address and the Unix socket, the accept loops, the caps on
// connections, the token upgrades are checked against, and the stop. An
// accepted socket is handed to `Server::State::take` (server.cpp), which
// serves it.
//
// Connections that have not authenticated yet have a short limit for their
// upgrade and a cap of their own: a new one beyond the cap closes the oldest
// of them, so idle sockets can never keep out a client with the token.
// Their failures and refusals are logged in bounded form: the first of each
// interval, then how many more there were.
//
// The listeners and the connections live on the I/O thread of the server's
// executor (io_thread_executor); the public members of `Server` hand their
// work there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "daemon/dispatch.h"
#include "daemon/server_connection.h"
#include "daemon/server_state.h"
#include "daemon/token.h"
#include "util/exception_text.h"
#include "util/runtime.h"

namespace velkor::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// ---- state ----

UnauthenticatedLog::UnauthenticatedLog(asio::any_io_executor net,
                                       std::chrono::milliseconds interval)
    : timer_(std::move(net)), interval_(interval) {}

void UnauthenticatedLog::note(const std::string& peer, const std::string& what) {
  if (open_) {
    ++more_;
    last_ = what;
    return;
  }
  server_log().warn("connection {} before authenticating: {}", peer, what);
  start_interval();
}

void UnauthenticatedLog::stop() {
  open_ = false;
  timer_.cancel();
}

void UnauthenticatedLog::start_interval() {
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

Server::State::State(asio::any_io_executor ex, std::string tok, base::DaemonEventBroadcast ev,
                     ServerOptions opt)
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
    if (!options.order) options.order = &request_turn;
  }
}

const std::string& Server::State::current_token() {
  if (options.token_file.empty()) return token;
  const auto& path = options.token_file;
  struct stat now {};
  const bool there = ::stat(path.c_str(), &now) == 0;
  if (there && token_seen && now.st_dev == token_seen->st_dev && now.st_ino == token_seen->st_ino &&
      now.st_mtim.tv_sec == token_seen->st_mtim.tv_sec &&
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

std::shared_ptr<terminal::PtyState> Server::State::terminals() const {
  return ctx ? ctx->services.terminals : nullptr;
}

std::optional<acp::AcpState> Server::State::sessions() const {
  if (!ctx) return std::nullopt;
  return ctx->services.sessions;
}

void Server::State::add(const std::shared_ptr<ConnectionState>& connection) {
  std::lock_guard lock(m);
  std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
  connections.push_back(connection);
}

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

void Server::State::admit_unauthenticated(const std::shared_ptr<ConnectionState>& connection) {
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

void Server::State::authenticated_now(ConnectionState& connection) {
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
  std::vector<std::shared_ptr<ConnectionState>> live;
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

}  // namespace velkor::daemon
