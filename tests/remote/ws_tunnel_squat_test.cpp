// Foreign programs on the tunnel's local port, and ssh children that give up
// or are killed, against the client's rule that the daemon token goes only to
// a listener of its own running ssh: a real sshd on loopback, the real daemon
// behind it, a plain listening socket of this process as the foreign program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "proto/ws_request.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/port_squatter.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/listener_owner.h"
#include "util/process.h"
#include "util/runtime.h"
#include "ws_tunnel_fixture.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WsTunnelSquatTest : public test_tunnel::TunnelTest {
 protected:
  bool share_server() const override { return true; }
  void SetUp() override {
    TunnelTest::SetUp();
    if (IsSkipped()) return;
    WsTimings t;
    t.reconnect_unit = 20ms;
    t.port_wait_limit = 20s;
    ws.set_timings(t);
  }
  std::unique_ptr<test::PortSquatter> squatter;
};

// A foreign listener at three moments of a forward whose ssh cannot serve
// it: taken before ssh starts, taken while ssh logs in, taken the moment
// an ssh whose login was refused is gone. The token reaches no one, the
// message names a true reason, and no forward is left running once the
// failed connect returns.
TEST_F(WsTunnelSquatTest, AForeignListenerAtAnyMomentGetsNoTokenAndNoSshIsLeft) {
  enum class When { before_spawn, during_login, after_refused_login };
  struct Case {
    const char* name;
    When when;
  };
  for (const Case& c : {Case{"before ssh starts", When::before_spawn},
                        Case{"while ssh logs in", When::during_login},
                        Case{"once ssh's refused login ended it", When::after_refused_login}}) {
    SCOPED_TRACE(c.name);
    squatter.reset();
    std::thread taker;
    use_forward(
        c.when == When::after_refused_login ? "nosuchuser" : "",
        [&](std::uint16_t local) {
          if (c.when == When::before_spawn) squatter = std::make_unique<test::PortSquatter>(local);
        },
        [&](pid_t pid, std::uint16_t local) {
          if (c.when == When::during_login) {
            squatter = std::make_unique<test::PortSquatter>(local);
          } else if (c.when == When::after_refused_login) {
            taker = test_tunnel::take_port_once_gone(pid, local, squatter);
          }
        });
    VoidResult done = connect();
    if (taker.joinable()) taker.join();
    ASSERT_FALSE(done);
    ASSERT_FALSE(forwards().empty()) << "no ssh forward was started: " << done.error();
    const std::uint16_t port = forwards().back().local_port;
    const std::string ended =
        "The SSH tunnel ended before local port " + std::to_string(port) + " could be used: ";
    if (c.when == When::after_refused_login) {
      EXPECT_TRUE(done.error().starts_with(ended)) << done.error();
      EXPECT_NE(done.error().find("Permission denied"), std::string::npos) << done.error();
    } else {
      EXPECT_TRUE(done.error().starts_with("Refusing to connect: ") ||
                  done.error().starts_with(ended))
          << done.error();
    }
    ASSERT_TRUE(squatter);
    EXPECT_EQ(squatter->drain(), "");
    EXPECT_FALSE(run(ws.is_connected()));
    EXPECT_EQ(test_tunnel::running_forwards(port), std::vector<pid_t>()) << done.error();
    run(ws.disconnect());
  }
}

// Whether the client has a connection open to 127.0.0.1:`port` (its probe
// or its WebSocket), as /proc/net/tcp lists it.
bool client_connected_to(std::uint16_t port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string(" ") + remote + " 01 ") != std::string::npos) return true;
  }
  return false;
}

// ssh is killed at some step of the connect, and a foreign listener takes
// the port at once: right after the forward opened (the client probing the
// port every millisecond), when the client's probe or WebSocket reached the
// forward, or once the link stands. Through that step and the reconnects that
// follow, the listener gets nothing and no forward is left running.
TEST_F(WsTunnelSquatTest, SshKilledAtAnyStepAndThePortTakenAtOnceGetsNoToken) {
  WsTimings t;
  t.reconnect_unit = 20ms;
  t.port_retry = 1ms;
  ws.set_timings(t);
  enum class Trigger { opened, client_reached, linked };
  struct Case {
    std::string name;
    Trigger trigger;
    std::chrono::microseconds delay{0};
  };
  std::vector<Case> cases;
  for (auto delay : {0us, 100us, 500us, 2000us})
    cases.push_back(
        {"port opened + " + std::to_string(delay.count()) + "us", Trigger::opened, delay});
  for (int i = 0; i < 4; ++i) cases.push_back({"client reached the port", Trigger::client_reached});
  cases.push_back({"link stands", Trigger::linked});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    squatter.reset();
    std::thread killer;
    bool first = true;
    auto kill_and_take = [this](pid_t pid, std::uint16_t local) {
      kill_child(pid);
      squatter = test_tunnel::squat_when_free(local, 5s);
    };
    use_forward("", nullptr, [&](pid_t pid, std::uint16_t local) {
      if (!std::exchange(first, false)) return;  // the reconnects' forwards are left alone
      if (c.trigger == Trigger::linked) return;
      killer = std::thread([&, pid, local] {
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
          if (test::process_ended(pid)) return;
          if (c.trigger == Trigger::opened ? bool(check_loopback_listener_owner(local, pid))
                                           : client_connected_to(local))
            break;
        }
        for (auto until = Clock::now() + c.delay; Clock::now() < until;) {
        }
        kill_and_take(pid, local);
      });
    });
    VoidResult done = connect();
    if (killer.joinable()) killer.join();
    if (c.trigger == Trigger::linked) {
      ASSERT_TRUE(done) << done.error();
      const auto first_forward = forwards().front();
      kill_and_take(first_forward.pid, first_forward.local_port);
    }
    ASSERT_TRUE(squatter);
    // Let the reconnects run into the foreign listener a few times.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(squatter->drain(), "") << (done ? "connected" : done.error());
    run(ws.disconnect());
    EXPECT_EQ(test_tunnel::running_forwards(forwards().front().local_port), std::vector<pid_t>());
    forget_forwards();
  }
}

// ssh is killed (it says nothing) after its forward opened but before the
// client's next probe, with or without a foreign listener taking the port:
// the message must not claim that the forward never opened, and must give
// a reason.
TEST_F(WsTunnelSquatTest, AForwardKilledAfterItOpenedIsNotReportedAsNeverOpened) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "port taken at once" : "port left free");
    squatter.reset();
    std::thread killer;
    use_forward("", nullptr, [&](pid_t pid, std::uint16_t local) {
      killer = std::thread([&, pid, local] {
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
          if (check_loopback_listener_owner(local, pid)) break;
        }
        kill_child(pid);
        if (taken) squatter = test_tunnel::squat_when_free(local, 5s);
      });
    });
    VoidResult done = connect();
    if (killer.joinable()) killer.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().find("before it opened local port"), std::string::npos) << done.error();
    EXPECT_FALSE(done.error().ends_with("SSH failed: ")) << done.error();
    if (taken) {
      ASSERT_TRUE(squatter);
      EXPECT_EQ(squatter->drain(), "");
    }
    run(ws.disconnect());
  }
}

// The user's own SSH configuration for the host holds a setting that could
// move or drop the forward (as ControlPath would, which the client
// overrides), keep the host's shell from reading the script the token is
// read with, or change what ssh says: the connect still works through the
// client's own ssh child, a call goes through, and no ssh is left running
// once the client has disconnected.
struct UserSetting {
  const char* name;
  const char* text;  // "{dir}" stands for a private folder of the test
};

class WsTunnelUserConfigTest : public WsTunnelSquatTest,
                               public ::testing::WithParamInterface<UserSetting> {
 protected:
  bool share_server() const override { return false; }
  void SetUp() override {
    WsTunnelSquatTest::SetUp();
    if (IsSkipped()) return;
    std::string text = GetParam().text;
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, dir.path().string());
    test::write_text_file(dir / "included",
                          "ForkAfterAuthentication yes\nClearAllForwardings yes\n");
    client.reset();
    client = std::make_unique<test::SshClientOnPath>(
        sshd->client_options(), std::vector<std::string>{}, "Host 127.0.0.1\n" + text + "\n");
    WsTimings t;
    t.port_wait_limit = 5s;
    ws.set_timings(t);
  }
  test::TempDir dir;
};

TEST_P(WsTunnelUserConfigTest, TheLinkStaysTheClientsOwn) {
  use_forward("", nullptr, nullptr);
  VoidResult done = connect();
  EXPECT_TRUE(done) << done.error();
  ASSERT_FALSE(forwards().empty());
  const std::uint16_t port = forwards().front().local_port;
  if (done) {
    proto::WsRequest ping = proto::ops::Ping{};
    auto pong = run(ws.call(ping));
    EXPECT_TRUE(pong) << pong.error();
  } else {
    EXPECT_EQ(test_tunnel::running_forwards(port), std::vector<pid_t>()) << "before disconnect";
  }
  run(ws.disconnect());
  EXPECT_EQ(test_tunnel::running_forwards(port), std::vector<pid_t>());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WsTunnelUserConfigTest,
    ::testing::Values(
        UserSetting{"ClearAllForwardings", "  ClearAllForwardings yes"},
        // For the forward's ssh alone (the one started with -N), as the token
        // is read first.
        UserSetting{"ForkAfterAuth",
                    "  Match exec \"grep -qaxz -- -N /proc/$PPID/cmdline\"\n"
                    "  ForkAfterAuthentication yes"},
        UserSetting{"IncludeThatForksAndClears", "  Include {dir}/included"},
        UserSetting{"StdinNull", "  StdinNull yes"},
        UserSetting{"SessionTypeNone", "  SessionType none"},
        UserSetting{"SessionTypeDefault", "  SessionType default"},
        UserSetting{"ExitOnForwardFailureNo", "  ExitOnForwardFailure no"},
        UserSetting{"LocalCommand", "  PermitLocalCommand yes\n  LocalCommand echo local >&2"},
        UserSetting{"RequestTTYForce", "  RequestTTY force"},
        UserSetting{"LogLevelQuiet", "  LogLevel QUIET"},
        UserSetting{"ControlMasterOfTheUsers",
                    "  ControlMaster auto\n  ControlPath {dir}/cm-%C\n  ControlPersist 60"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::remote
