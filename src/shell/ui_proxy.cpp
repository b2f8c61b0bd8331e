#include "shell/ui_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/page_origin.h"
#include "util/listener_owner.h"
#include "util/os_error.h"

namespace velkor::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kPiece = 16 * 1024;
// A client's pause between requests, and any pause inside a body.
constexpr auto kIdle = 120s;
constexpr auto kConnect = 10s;
// For the UI's server to accept the connection, which ties it to a program.
constexpr auto kAccept = 10s;
// For the UI's server to begin its answer (a development server may build
// the page first).
constexpr auto kAnswer = 300s;

bool is_loopback_name(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The addresses a connection to `host` may reach, in the order they are
// tried.
std::vector<asio::ip::address> addresses_of(const std::string& host) {
  const auto v4 = asio::ip::make_address_v4("127.0.0.1");
  const auto v6 = asio::ip::address_v6::loopback();
  if (host == "127.0.0.1") return {v4};
  if (host == "[::1]") return {v6};
  return {v4, v6};
}

// The origin-form target ("/path?query") of an absolute-form one.
std::string origin_form(std::string_view target) {
  auto rest = target.substr(target.find("://") + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  std::string out(rest.substr(path));
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

enum class Verdict { Own, Foreign, Nothing };
using Reached = std::pair<Verdict, std::optional<beast::tcp_stream>>;

}  // namespace

struct UiProxy::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  int ui_port = 0;
  OnRefusal on_refusal;
  const uid_t me = ::getuid();
  std::size_t clients = 0;  // the proxy's thread only

  mutable std::mutex mutex;
  std::optional<std::string> refusal;

  void note(Verdict verdict, std::optional<std::string> text = std::nullopt) {
    if (verdict == Verdict::Own || verdict == Verdict::Nothing) {
      std::lock_guard lock(mutex);
      refusal.reset();
      return;
    }
    {
      std::lock_guard lock(mutex);
      refusal = *text;
    }
    if (on_refusal) on_refusal(*text);
  }

  // Who holds the other end of `socket`, once its program has accepted it
  // (until then the kernel ties it to no program). Nothing when it was not
  // accepted in time or cannot be told.
  asio::awaitable<std::optional<PeerSocket>> accepted_peer(
      tcp::socket& socket, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = 1ms;
    asio::steady_timer timer(io);
    for (;;) {
      auto peer = loopback_peer_socket(socket.native_handle());
      if (!peer) co_return std::nullopt;
      if (peer->inode != 0) co_return *peer;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
    }
  }

  // A connection to the UI's port on `host` that the user's own program
  // accepted; otherwise why there is none.
  asio::awaitable<Reached> connect_ui(const std::string& host) {
    for (const auto& address : addresses_of(host)) {
      beast::tcp_stream stream(io);
      // Close-on-exec from the start: no process the app or the web view
      // starts may hold a connection of the proxy's.
      const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET,
                              SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      beast::error_code ec;
      stream.socket().assign(address.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      stream.expires_after(kConnect);
      co_await stream.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(ui_port)),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      stream.expires_never();
      auto peer = co_await accepted_peer(stream.socket(), kAccept);
      if (!peer) continue;
      if (peer->owner != me) {
        note(Verdict::Foreign, foreign_program_refusal(
                                   "answering", static_cast<std::uint16_t>(ui_port), peer->owner));
        co_return Reached{Verdict::Foreign, std::nullopt};
      }
      note(Verdict::Own);
      co_return Reached{Verdict::Own, std::move(stream)};
    }
    note(Verdict::Nothing);
    co_return Reached{Verdict::Nothing, std::nullopt};
  }

  // Relays one message's body from `in` to `out` piece by piece, its head
  // already parsed into `parser` and written through `serializer`.
  template <bool isRequest>
  static asio::awaitable<void> relay_body(
      beast::tcp_stream& in, beast::flat_buffer& buffer,
      http::parser<isRequest, http::buffer_body>& parser, beast::tcp_stream& out,
      http::serializer<isRequest, http::buffer_body>& serializer) {
    std::vector<char> piece(kPiece);
    auto& body = parser.get().body();
    do {
      beast::error_code ec;
      if (!parser.is_done()) {
        body.data = piece.data();
        body.size = piece.size();
        in.expires_after(kIdle);
        co_await http::async_read(in, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
        body.size = piece.size() - body.size;
        body.data = piece.data();
        body.more = !parser.is_done();
      } else {
        body.data = nullptr;
        body.size = 0;
        body.more = false;
      }
      out.expires_after(kIdle);
      co_await http::async_write(out, serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    } while (!parser.is_done() || !serializer.is_done());
  }

  // Bytes from `from` (what `buffer` holds first) to `to` until either
  // side ends.
  static asio::awaitable<void> pump(beast::tcp_stream& from, beast::flat_buffer& buffer,
                                    beast::tcp_stream& to) {
    beast::error_code ec;
    if (buffer.size() > 0) {
      co_await asio::async_write(to, buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      buffer.consume(buffer.size());
      if (ec) co_return;
    }
    std::vector<char> piece(kPiece);
    for (;;) {
      std::size_t n = co_await from.async_read_some(asio::buffer(piece),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(piece.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // The other way ends too: its read returns at once.
    beast::error_code ignored;
    from.socket().shutdown(tcp::socket::shutdown_both, ignored);
    to.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // One client connection: requests in turn, each to a connection of its
  // own to the UI's server, checked before anything is sent on it.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream client(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> request_parser;
      request_parser.header_limit(kHeaderLimit);
      request_parser.body_limit(boost::none);
      client.expires_after(kIdle);
      co_await http::async_read_header(client, buffer, request_parser, asio::use_awaitable);
      auto& request = request_parser.get();

      const std::string target(request.target());
      auto origin = parse_origin(target);
      if (!origin || (origin->scheme != "http" && origin->scheme != "ws") ||
          !is_loopback_name(origin->host) || origin->port != ui_port) {
        http::response<http::empty_body> refused{http::status::forbidden, request.version()};
        refused.keep_alive(false);
        client.expires_after(kIdle);
        co_await http::async_write(client, refused, asio::use_awaitable);
        co_return;
      }
      auto [verdict, upstream] = co_await connect_ui(origin->host);
      // Refused or unanswered: the client sees the connection end without an
      // answer, as when nothing answers; nothing else reaches it.
      if (verdict != Verdict::Own) co_return;

      const bool upgrade = request_parser.upgrade();
      const bool keep_alive = request.keep_alive() && !upgrade;
      request.target(origin_form(target));
      request.erase(http::field::proxy_connection);
      request.erase(http::field::proxy_authorization);
      if (!upgrade) request.keep_alive(false);
      {
        http::request_serializer<http::buffer_body> serializer(request);
        upstream->expires_after(kIdle);
        co_await http::async_write_header(*upstream, serializer, asio::use_awaitable);
        co_await relay_body(client, buffer, request_parser, *upstream, serializer);
      }

      beast::flat_buffer answer_buffer;
      std::optional<http::response_parser<http::buffer_body>> answer;
      for (;;) {
        answer.emplace();
        answer->header_limit(kHeaderLimit);
        answer->body_limit(boost::none);
        if (request.method() == http::verb::head) answer->skip(true);
        upstream->expires_after(kAnswer);
        co_await http::async_read_header(*upstream, answer_buffer, *answer, asio::use_awaitable);
        const unsigned status = answer->get().result_int();
        if (status / 100 != 1 || status == 101) break;
        // An interim answer (100 Continue) goes ahead of the final one.
        http::response<http::empty_body> interim{answer->get().result(), answer->get().version()};
        for (const auto& field : answer->get()) interim.insert(field.name_string(), field.value());
        client.expires_after(kIdle);
        co_await http::async_write(client, interim, asio::use_awaitable);
      }
      auto& response_parser = *answer;
      auto& response = response_parser.get();

      if (upgrade && response.result() == http::status::switching_protocols) {
        http::response_serializer<http::buffer_body> serializer(response);
        response.body().data = nullptr;
        response.body().more = false;
        client.expires_after(kIdle);
        co_await http::async_write_header(client, serializer, asio::use_awaitable);
        client.expires_never();
        upstream->expires_never();
        co_await (pump(client, buffer, *upstream) && pump(*upstream, answer_buffer, client));
        co_return;
      }

      // The client's connection goes on only when the answer's end is
      // marked (a length, chunks, or no body at all), not by a close.
      const bool framed = response_parser.chunked() || response_parser.content_length() ||
                          request.method() == http::verb::head ||
                          response.result() == http::status::no_content ||
                          response.result() == http::status::not_modified;
      const bool again = keep_alive && framed;
      response.keep_alive(again);
      {
        http::response_serializer<http::buffer_body> serializer(response);
        client.expires_after(kIdle);
        co_await http::async_write_header(client, serializer, asio::use_awaitable);
        co_await relay_body(*upstream, answer_buffer, response_parser, client, serializer);
      }
      if (!again) {
        beast::error_code ignored;
        client.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // A client is served only when it is a program of the user's own. The
  // check waits for the client's socket in its own task, so a client that
  // connects and goes at once holds up no other.
  asio::awaitable<void> check_and_serve(tcp::socket socket) {
    auto peer = co_await accepted_peer(socket, 1s);
    if (!peer || peer->owner != me) co_return;
    co_await serve(std::move(socket));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // accept4: the connection is close-on-exec from its first moment, as
      // the app and the web view start processes on other threads.
      const int fd =
          ec ? -1
             : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)) continue;
        asio::steady_timer pause(io, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      tcp::socket socket(io);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      if (clients >= kMaxClients) continue;
      ++clients;
      asio::co_spawn(io, check_and_serve(std::move(socket)),
                     [this](std::exception_ptr) { --clients; });
    }
  }
};

Result<std::unique_ptr<UiProxy>> UiProxy::start(std::string_view ui_origin, OnRefusal on_refusal) {
  auto origin = parse_origin(ui_origin);
  if (!origin || !is_loopback_name(origin->host) || origin->port <= 0)
    return Err("the user interface's origin " + std::string(ui_origin) + " is not on this machine");
  auto impl = std::make_unique<Impl>();
  impl->ui_port = origin->port;
  impl->on_refusal = std::move(on_refusal);
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err("cannot listen for the window's connections: " + errno_text(errno));
  impl->acceptor.assign(where.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("cannot listen for the window's connections: " + ec.message());
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<UiProxy>(new UiProxy(std::move(impl)));
}

UiProxy::UiProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The connections' coroutines end unfinished with the io_context.
UiProxy::~UiProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UiProxy::uri() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::optional<std::string> UiProxy::refusal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refusal;
}

}  // namespace velkor::shell
