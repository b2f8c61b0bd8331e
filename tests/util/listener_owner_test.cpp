#include "util/listener_owner.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/port_squatter.h"

namespace velkor {
namespace {

// An address as the kernel's tables print it: each 32-bit word in hex, as
// the value it has in host byte order.
std::string table_hex(int family, const char* text) {
  unsigned char bytes[16] = {};
  EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
  std::string out;
  for (int i = 0; i < (family == AF_INET ? 1 : 4); ++i) {
    std::uint32_t word;
    std::memcpy(&word, bytes + i * 4, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  return out;
}

std::string row(int family, const char* address, int port, const char* state, int inode) {
  char text[256];
  std::snprintf(text, sizeof text,
                "   0: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000   "
                "     0 %d 1 0000000000000000 100 0 0 10 0\n",
                table_hex(family, address).c_str(), port, state, inode);
  return text;
}

TEST(LoopbackListeners, OnlyListenersAConnectionTo127001CouldReach) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string tcp = header + row(AF_INET, "127.0.0.1", 8080, "0A", 111) +
                          row(AF_INET, "0.0.0.0", 8080, "0A", 112) +
                          row(AF_INET, "127.0.0.1", 8080, "01", 113) +  // a connection
                          row(AF_INET, "127.0.0.1", 8081, "0A", 114) +
                          row(AF_INET, "10.0.0.1", 8080, "0A", 115) +
                          row(AF_INET, "127.0.0.2", 8080, "0A", 116) + "   9: garbage\n";
  const std::string tcp6 = header + row(AF_INET6, "::", 8080, "0A", 121) +
                           row(AF_INET6, "::ffff:127.0.0.1", 8080, "0A", 122) +
                           row(AF_INET6, "::1", 8080, "0A", 123) +
                           row(AF_INET6, "::ffff:10.0.0.1", 8080, "0A", 124);
  EXPECT_EQ(loopback_listeners_in(tcp, tcp6, 8080), (std::vector<ino_t>{111, 112, 121, 122}));
  // "localhost" reaches ::1 as well.
  std::vector<ino_t> localhost;
  for (const ListeningSocket& socket : localhost_listening_sockets_in(tcp, tcp6, 8080))
    localhost.push_back(socket.inode);
  EXPECT_EQ(localhost, (std::vector<ino_t>{111, 112, 121, 122, 123}));
  EXPECT_EQ(loopback_listeners_in(tcp, tcp6, 8082), (std::vector<ino_t>{}));
  EXPECT_EQ(loopback_listeners_in("", "", 8080), (std::vector<ino_t>{}));
}

TEST(LoopbackListeners, TheOwnerIsTheProcessHoldingTheSocket) {
  auto listener = std::make_unique<test::PortSquatter>();
  const std::uint16_t port = listener->port();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(check_loopback_listener_owner(port, ::getpid()));

  test::ChildProcess other({"sleep", "30"});
  auto foreign = check_loopback_listener_owner(port, other.pid());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), where + " is held by another program");

  listener.reset();
  auto none = check_loopback_listener_owner(port, ::getpid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "nothing listens on " + where);
}

// A listening socket of the test process on `address`:`port`.
struct Listener {
  int fd = -1;
  Listener(int family, const char* address, std::uint16_t port) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, address, &in->sin_addr);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
    EXPECT_EQ(::listen(fd, 4), 0) << address;
  }
  ~Listener() { ::close(fd); }
  ListeningSocket socket() const {
    struct stat st {};
    ::fstat(fd, &st);
    return {st.st_ino, ::getuid()};
  }
};

// Read from the kernel now: the listeners a connection to "localhost" on the
// port could reach, each with its owner; not another address's, nor a
// connection's.
TEST(LoopbackListeners, TheKernelListsWhoListensForLocalhost) {
  auto mine = std::make_unique<Listener>(AF_INET, "127.0.0.1", 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(mine->fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t port = ntohs(bound.sin_port);
  Listener v6(AF_INET6, "::1", port);
  Listener elsewhere(AF_INET, "127.0.0.2", port);
  int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(connection, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

  EXPECT_EQ(localhost_listening_sockets(port),
            (std::vector<ListeningSocket>{mine->socket(), v6.socket()}));
  ::close(connection);
  mine.reset();
  EXPECT_EQ(localhost_listening_sockets(port), (std::vector<ListeningSocket>{v6.socket()}));

  if (::geteuid() != 0) return;
  test::PortSquatter nobody(65534, 0);
  const auto found = localhost_listening_sockets(nobody.port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].owner, 65534u);
}

ino_t inode_of(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// Who took a connection: nobody until the listening program accepts it
// (inode 0), then the accepted socket with its user, over IPv4 and IPv6
// alike; seen from the server, the client's own socket.
TEST(LoopbackPeer, TheSocketThatAcceptedTheConnectionAndItsUser) {
  for (auto [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(address);
    Listener listener(family, address, 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), length), 0);
    auto waiting = loopback_peer_socket(client);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->inode, 0u);

    int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    auto taken = loopback_peer_socket(client);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, (PeerSocket{inode_of(accepted), ::getuid()}));
    auto back = loopback_peer_socket(accepted);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (PeerSocket{inode_of(client), ::getuid()}));
    ::close(accepted);
    ::close(client);
  }
  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(loopback_peer_socket(unconnected));
  ::close(unconnected);
}

TEST(LoopbackPeer, AConnectionAnotherUserTookIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  test::PortSquatter nobody(65534, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(nobody.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int held = nobody.accept_as(65534, std::chrono::seconds(10));
  ASSERT_GE(held, 0);
  auto peer = loopback_peer_socket(client);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, (PeerSocket{inode_of(held), 65534}));
  ::close(held);
  ::close(client);
}

}  // namespace
}  // namespace velkor
