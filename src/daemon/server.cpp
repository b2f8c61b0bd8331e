#include "daemon/server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/readiness.h"
#include "daemon/state_files.h"
#include "daemon/token.h"
#include "util/logging.h"
#include "util/result.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace velkor::daemon {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string bind_address_from_env() {
  const char* value = std::getenv("VELKOR_DROM_BIND");
  return (value && is_valid_utf8(value)) ? std::string(value) : std::string(kDefaultBindAddress);
}

// "host:port", with the host of an IPv6 address in brackets. Binds the first
// resolved address that accepts; otherwise reports the last bind error.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Err("invalid socket address");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return Err(ec.message());
  if (results.empty()) return Err("could not resolve to any address");

  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last_error = ec.message();
  }
  return Err(last_error);
}

// Until the WebSocket service is in place a connection is accepted and
// closed. Ends with the empty string once a stop signal has closed the
// listener, or with the accept error that ends the daemon. Runs on the
// strand that owns `acceptor` and `stopping`.
asio::awaitable<std::string> accept_loop(tcp::acceptor& acceptor, const bool& stopping) {
  for (;;) {
    if (stopping) co_return std::string();
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopping) co_return std::string();
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return ec.message();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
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

  if (auto dir = ensure_state_dir(); !dir) return fail(dir.error());
  if (auto token = ensure_daemon_token(token_file_path()); !token) return fail(token.error());

  const std::string bind_address = bind_address_from_env();
  std::optional<Runtime> built;
  try {
    built.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the daemon's runtime: %s\n", e.what());
    return 1;
  }
  Runtime& runtime = *built;
  // The listener and the signal set share one strand, so a stop signal
  // closes the listener between accepts, never during one.
  auto strand = asio::make_strand(runtime.io());
  // Installed before anything is announced: a stop signal that comes right
  // after the listening line must not take the default action.
  asio::signal_set signals(strand, SIGTERM, SIGINT);
  auto listener = bind_listener(strand, bind_address);
  if (!listener) {
    runtime.shutdown();
    return fail(listener.error());
  }
  std::fprintf(stderr, "daemon listening on ws://%s\n", bind_address.c_str());
  std::fflush(stderr);
  signal_ready(ready_fd);

  tcp::acceptor& acceptor = *listener;
  bool stopping = false;
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    stopping = true;
    log::logger("Daemon").info("signal {} received, shutting down", signo);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });

  std::promise<std::string> outcome;
  asio::co_spawn(strand, accept_loop(acceptor, stopping),
                 [&](std::exception_ptr error, std::string message) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       message = e.what();
                     } catch (...) {
                       message = "unknown error";
                     }
                   }
                   outcome.set_value(std::move(message));
                 });
  std::string error = outcome.get_future().get();
  runtime.shutdown();
  if (!error.empty()) return fail(error);
  return 0;
}

}  // namespace velkor::daemon
