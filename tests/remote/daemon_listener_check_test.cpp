// What the desktop makes of the host's answer before it sends the daemon
// token: the token only when every listener that 127.0.0.1:port reaches is
// the user's and, when the pid file names a process of the user, held by
// that process. The real command runs against a real sshd in
// ws_tunnel_test.cpp.
#include "remote/daemon_listener_check.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::remote {
namespace {

constexpr int kPort = 9000;

// A listening row of /proc/net/tcp(6) on `port` at `address` (the kernel's
// hex form), owned by `uid`, with socket inode `inode`.
std::string listening(const char* table, const char* address, int port, int uid, int inode) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s    0: %s:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 %5d    "
                "     0 %d 1 0000000000000000 100 0 0 10 0\n",
                table, address, port, uid, inode);
  return text;
}

constexpr const char* kLoopback = "0100007F";
constexpr const char* kAny6 = "00000000000000000000000000000000";

std::string answer(const std::string& body) {
  return "Welcome to the host!\n___VDROM_DAEMON_CHECK___\nuid 1000\n" + body + "token\nt0k\n";
}

TEST(DaemonListenerCheck, TheTokenOnlyForTheUsersOwnDaemon) {
  const std::string own = listening("tcp4", kLoopback, kPort, 1000, 501);
  struct Case {
    const char* what;
    std::string output;
    std::string want;  // the token, or the start of the error
  };
  const std::vector<Case> cases = {
      {"the user's listener, no pid file", answer(own), "t0k"},
      {"the user's listener, held by the daemon of the pid file",
       answer(own + "pid 42\nheld /dev/null\nheld socket:[501]\n"), "t0k"},
      {"another user's wildcard listener beside the user's",
       answer(own + listening("tcp6", kAny6, kPort, 1001, 502)),
       "Refusing to connect: 127.0.0.1:9000 on the host is held by a foreign process (owned by "
       "uid 1001, not by you, uid 1000); the daemon token was not sent"},
      {"the user's listener, not held by the daemon of the pid file",
       answer(own + "pid 42\nheld socket:[777]\n"),
       "Refusing to connect: 127.0.0.1:9000 on the host is held by a foreign process, not by the "
       "daemon that ~/.velkor-drom/daemon.pid names (pid 42); the daemon token was not sent"},
      {"a listener on another port only", answer(listening("tcp4", kLoopback, 9001, 1000, 503)),
       "connect failed: nothing listens on 127.0.0.1:9000 on the host; is the daemon running "
       "there?"},
      {"an answer without the marker", "uid 1000\n" + own + "token\nt0k\n",
       "could not check the daemon's port on the host: its answer was not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> got = token_after_daemon_check(c.output, kPort);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

}  // namespace
}  // namespace velkor::remote
