#include "util/listener_owner.h"

#include <arpa/inet.h>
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

}  // namespace
}  // namespace velkor
