// What the desktop makes of the host's answer before it forwards to the
// daemon and sends the token: the socket path and the token, or why not.
// The real command runs against a real sshd in ws_tunnel_test.cpp.
#include "remote/daemon_listener_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::remote {
namespace {

std::string answer(const std::string& body) {
  return "Welcome to the host!\n___VDROM_DAEMON_CHECK___\n" + body + "token\nt0k\n";
}

TEST(DaemonAccess, TheSocketAndTokenOnlyWhenTheDaemonServesThere) {
  struct Case {
    const char* what;
    std::string output;
    std::string want;  // "socket|token", or the error
  };
  const std::vector<Case> cases = {
      {"served", answer("socket /home/u/.velkor-drom/daemon.sock\n"),
       "/home/u/.velkor-drom/daemon.sock|t0k"},
      {"nothing serves the socket", answer("socket /home/u/.velkor-drom/daemon.sock\nnosocket\n"),
       "connect failed: nothing serves /home/u/.velkor-drom/daemon.sock on the host; is the "
       "daemon running there?"},
      {"a relative home", answer("socket home/.velkor-drom/daemon.sock\n"),
       "connect failed: the daemon's socket path on the host cannot be forwarded by ssh: "
       "home/.velkor-drom/daemon.sock"},
      {"a colon in the path", answer("socket /h:x/.velkor-drom/daemon.sock\n"),
       "connect failed: the daemon's socket path on the host cannot be forwarded by ssh: "
       "/h:x/.velkor-drom/daemon.sock"},
      {"an answer without the marker", "socket /s\ntoken\nt0k\n",
       "could not reach the daemon on the host: its answer was not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = daemon_access_from(c.output);
    EXPECT_EQ(got ? got->socket + "|" + got->token : got.error(), c.want);
  }
}

}  // namespace
}  // namespace velkor::remote
