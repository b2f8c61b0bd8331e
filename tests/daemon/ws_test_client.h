// A Beast test client for the daemon's WebSocket server, on a blocking
// socket. It answers pings by itself while reading and records the control
// frames it sees. Every read gives up after `kReadLimit`, so a fault ends the
// test instead of hanging it. Header-only: include it in one translation
// unit per binary (Beast is slow to compile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/messages.h"
#include "raw_upgrade.h"

namespace velkor::test {

struct WsClientOptions {
  std::string token{};                  // empty: no Authorization header
  std::optional<std::string> origin{};  // sent as Origin when set
  int receive_buffer = 0;               // SO_RCVBUF before connecting when > 0
  std::string desktop{};                // sent as the desktop header when set
};

class WsTestClient {
 public:
  WsTestClient() : ws_(io_) {}

  // Connects and upgrades. On failure `status` holds the HTTP status of a
  // refused upgrade (0 when it never got that far) and false is returned.
  bool connect(std::uint16_t port, const WsClientOptions& options, int* status = nullptr) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto& socket = ws_.next_layer();
    boost::system::error_code ec;
    socket.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) return false;
    if (options.receive_buffer > 0)
      socket.set_option(boost::asio::socket_base::receive_buffer_size(options.receive_buffer));
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return false;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    limit_reads(socket.native_handle());
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
      if (!options.token.empty())
        request.set(beast::http::field::authorization, "Bearer " + options.token);
      if (options.origin) request.set(beast::http::field::origin, *options.origin);
      if (!options.desktop.empty()) request.set("Velkor-Desktop", options.desktop);
    }));
    ws_.read_message_max(512u * 1024u * 1024u);
    websocket::response_type response;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), "/", ec);
    if (status) *status = static_cast<int>(response.result_int());
    if (ec) return false;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    return true;
  }

  // The same over the Unix socket at `path`: its descriptor is handed to the
  // TCP socket object, whose plain stream calls serve a Unix socket too.
  bool connect_unix(const std::string& path, const WsClientOptions& options,
                    int* status = nullptr) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::local::stream_protocol::socket local(io_);
    boost::system::error_code ec;
    local.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
    if (ec) {
      last_error = ec;
      return false;
    }
    ws_.next_layer().assign(boost::asio::ip::tcp::v4(), local.release(), ec);
    if (ec) return false;
    limit_reads(ws_.next_layer().native_handle());
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
      if (!options.token.empty())
        request.set(beast::http::field::authorization, "Bearer " + options.token);
    }));
    ws_.read_message_max(512u * 1024u * 1024u);
    websocket::response_type response;
    ws_.handshake(response, "localhost", "/", ec);
    if (status) *status = static_cast<int>(response.result_int());
    return !ec;
  }

  bool send_text(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  bool send_binary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), ec);
    return !ec;
  }
  bool send_ping(const std::string& payload) {
    boost::system::error_code ec;
    ws_.ping(boost::beast::websocket::ping_data(payload.c_str()), ec);
    return !ec;
  }
  // {"type":"Request",...} with `payload` as the request's JSON text.
  bool send_request(std::uint64_t id, const std::string& payload) {
    return send_text(R"({"type":"Request","request_id":)" + std::to_string(id) + R"(,"payload":)" +
                     payload + "}");
  }

  // The next text message; nullopt when the connection ended (or the read
  // limit passed).
  std::optional<std::string> read_text() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      last_error = ec;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::optional<proto::ServerMsg> read_msg() {
    auto text = read_text();
    if (!text) return std::nullopt;
    auto message = proto::read_server_msg(*text);
    if (!message) return std::nullopt;
    return *message;
  }

  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  // Drops the TCP connection without a close frame.
  void drop() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  // The reason of the close frame the server sent, once a read has ended
  // with it.
  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }

  // The socket, for a test that reads (or polls) it below the WebSocket.
  int native_handle() { return ws_.next_layer().native_handle(); }

  std::atomic<int> pings{0};  // seen while reading
  std::vector<std::string> pongs;
  boost::system::error_code last_error;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace velkor::test
