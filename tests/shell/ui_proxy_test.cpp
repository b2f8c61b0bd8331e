/*
 * Drives UiProxy over real loopback sockets, with the test playing both the client and the server
 * behind the proxy. A request goes in on the client socket, is picked up with next_connection from
 * the listening socket, and the answer written there is read back at the client. The second test
 * puts a listener of another user in the server's place and checks that nothing passes. Waits for
 * data and connections have a limit, so a silent proxy fails a check instead of hanging the run.
 */
#include "shell/ui_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/port_squatter.h"

namespace velkor::shell {
namespace {

// The caller closes the descriptor. A failed connect is recorded as a failure, but the descriptor
// is still returned.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// The return type has to be void because ASSERT_EQ returns from the function; a failure here ends
// only this helper, not the calling test.
void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What `fd` carries until `end` has come, it closes, or 5 s pass.
std::string read_until(int fd, const std::string& end) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Short polls let the loop look at the deadline again while nothing arrives.
    if (::poll(&ready, 1, 100) != 1) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // A read may bring bytes past `end`; they are returned too and a later call will not see them.
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The next connection to `listening`, within 5 s, or -1.
int next_connection(int listening) {
  pollfd ready{listening, POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return -1;
  return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t port_of(const std::string& uri) {
  return static_cast<std::uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
}

// The user's own server answers: requests on one client connection in
// turn, each on a connection of its own to the server (asked to close),
// a chunked answer, a body, and an upgrade after which bytes pass both
// ways; a plain http origin other than the UI's is refused.
TEST(UiProxy, RelaysEachRequestToTheUsersOwnServer) {
  test::PortSquatter server;
  const std::string ui = "localhost:" + std::to_string(server.port());
  // The test accepts on this descriptor itself and closes it at the end.
  const int listening = server.release();
  auto proxy = UiProxy::start("http://" + ui, {});
  ASSERT_TRUE(proxy) << proxy.error();
  const int client = connect_to(port_of((*proxy)->uri()));

  send_text(client, "GET http://" + ui + "/a?b=1 HTTP/1.1\r\nHost: " + ui + "\r\n\r\n");
  int upstream = next_connection(listening);
  ASSERT_GE(upstream, 0);
  std::string head = read_until(upstream, "\r\n\r\n");
  // The client sent the absolute address, as to a proxy; the server must see only path and query.
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a?b=1 HTTP/1.1");
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  send_text(upstream,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // The chunk framing has to arrive as it was sent, not decoded.
  EXPECT_NE(read_until(client, "0\r\n\r\n").find("5\r\nhello\r\n0\r\n\r\n"), std::string::npos);
  ::close(upstream);

  send_text(client, "POST http://127.0.0.1:" + std::to_string(server.port()) +
                        "/b HTTP/1.1\r\nHost: " + ui + "\r\nContent-Length: 3\r\n\r\nabc");
  upstream = next_connection(listening);
  ASSERT_GE(upstream, 0);
  EXPECT_NE(read_until(upstream, "\r\n\r\nabc").find("POST /b HTTP/1.1"), std::string::npos);
  send_text(upstream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(read_until(client, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  ::close(upstream);

  send_text(client, "GET ws://" + ui + "/ws HTTP/1.1\r\nHost: " + ui +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  upstream = next_connection(listening);
  ASSERT_GE(upstream, 0);
  EXPECT_NE(read_until(upstream, "\r\n\r\n").find("GET /ws HTTP/1.1"), std::string::npos);
  // Bytes follow the 101 head in the same send, so the proxy must pass on what it read beyond the
  // head.
  send_text(upstream,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
            "from the server");
  EXPECT_NE(read_until(client, "from the server").find("\r\n\r\nfrom the server"),
            std::string::npos);
  send_text(client, "from the page");
  // The upgrade request was already read from this socket, so an exact match shows that nothing
  // else was added.
  EXPECT_EQ(read_until(upstream, "from the page"), "from the page");
  ::close(upstream);
  ::close(client);

  // The first client connection was given over to the upgrade, so this request needs a new one.
  const int elsewhere = connect_to(port_of((*proxy)->uri()));
  send_text(elsewhere, "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(read_until(elsewhere, "\r\n").substr(0, 12), "HTTP/1.1 403");
  ::close(elsewhere);
  ::close(listening);
  // Turning down a foreign origin is not recorded as a refusal.
  EXPECT_EQ((*proxy)->refusal(), std::nullopt);
}

// Another user's program took the connection: it gets not a byte, the
// client no answer, and the proxy says whose program it was.
TEST(UiProxy, AConnectionAnotherUserTookCarriesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  test::PortSquatter nobody(65534, 0);
  const std::string ui = "localhost:" + std::to_string(nobody.port());
  // Declared before the proxy, so they are destroyed after it and the callback never refers to
  // dead variables. The lock covers a callback that runs on another thread.
  std::mutex mutex;
  std::string told;
  auto proxy = UiProxy::start("http://" + ui, [&](const std::string& refusal) {
    std::lock_guard lock(mutex);
    told = refusal;
  });
  ASSERT_TRUE(proxy) << proxy.error();
  const int client = connect_to(port_of((*proxy)->uri()));
  send_text(client, "GET http://" + ui + "/ HTTP/1.1\r\nHost: " + ui + "\r\n\r\n");
  const int held = nobody.accept_as(65534, std::chrono::seconds(5));
  ASSERT_GE(held, 0);
  // Empty means closed or silent for 5 s; either way no byte came.
  EXPECT_EQ(read_until(held, "\r\n"), "");
  EXPECT_EQ(read_until(client, "\r\n"), "");
  const std::string expected = "The program answering on port " + std::to_string(nobody.port()) +
                               " belongs to another user (user nobody, uid 65534)";
  {
    std::lock_guard lock(mutex);
    // Compares only the beginning, since the message may go on after the uid.
    EXPECT_EQ(told.rfind(expected, 0), 0u) << told;
  }
  ASSERT_TRUE((*proxy)->refusal());
  EXPECT_EQ((*proxy)->refusal()->rfind(expected, 0), 0u);
  ::close(held);
  ::close(client);
}

}  // namespace
}  // namespace velkor::shell
