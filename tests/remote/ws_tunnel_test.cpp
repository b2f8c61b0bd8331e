// The client through a real ssh forward: sshd on loopback stands for the
// remote host, and the real daemon runs there with the host's HOME (where
// the client reads its token over ssh) on its loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/port_squatter.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/process.h"
#include "util/runtime.h"
#include "ws_tunnel_fixture.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WsTunnelTest : public test_tunnel::TunnelTest {
 protected:
  bool share_server() const override { return true; }
  // Waits for the `nth` event called `name`.
  bool wait_for_event(const std::string& name, std::size_t nth) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto got = receiver.try_recv())
        if (auto* e = std::get_if<base::DaemonEvent>(&*got)) seen.push_back(e->name);
      if (std::count(seen.begin(), seen.end(), name) >= static_cast<long>(nth)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  BroadcastReceiver<base::DaemonEvent> receiver = events.subscribe();
  std::vector<std::string> seen;
};

TEST_F(WsTunnelTest, CallsTravelThroughTheForwardAndSurviveItsDeath) {
  VoidResult done = connect();
  ASSERT_TRUE(done) << done.error() << "\n" << sshd->log();
  proto::WsRequest ping = proto::ops::Ping{};
  auto pong = run(ws.call(ping));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
  ASSERT_EQ(forwards().size(), 1u);

  // The forward dies: the link is lost, then rebuilt on the same local port.
  ASSERT_TRUE(kill_child(forwards()[0].pid));
  ASSERT_TRUE(wait_for_event("remote:disconnected", 1));
  ASSERT_TRUE(wait_for_event("remote:connected", 2)) << sshd->log();
  // The first forward is gone: this call travels through the new one.
  auto again = run(ws.call(ping));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, proto::WsResponse::pong());
  auto all = forwards();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].local_port, all[0].local_port);
}

// The token file changed after the daemon read its own: the daemon refuses.
TEST_F(WsTunnelTest, WrongTokenOnTheHostIsRefused) {
  std::ofstream(sshd->remote_home() / ".velkor-drom" / "daemon.token") << "stale\n";
  VoidResult done = connect();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("connect failed: ")) << done.error();
  EXPECT_FALSE(run(ws.is_connected()));
  // Nothing will use the forward of a connect that failed.
  ASSERT_EQ(forwards().size(), 1u);
  EXPECT_EQ(test_tunnel::running_forwards(forwards()[0].local_port), std::vector<pid_t>());
}

// The local port is taken before ssh can listen there: the token goes to
// no one, whichever way ssh ends up.
TEST_F(WsTunnelTest, AProgramHoldingTheLocalPortGetsNoToken) {
  std::unique_ptr<test::PortSquatter> squatter;
  use_forward(
      "", [&](std::uint16_t local) { squatter = std::make_unique<test::PortSquatter>(local); },
      nullptr);
  VoidResult done = connect();
  ASSERT_FALSE(done);
  // Refused as not ours, or (on a slow machine) ssh's own failure to take
  // the port was seen first.
  EXPECT_TRUE(done.error().starts_with("Refusing to connect: ") ||
              done.error().starts_with("The SSH tunnel ended before local port "))
      << done.error();
  ASSERT_TRUE(squatter);
  EXPECT_EQ(squatter->drain(), "");
  EXPECT_FALSE(run(ws.is_connected()));
}

// Another user holds the daemon's TCP port on the host (the daemon is down
// there, or was never given that port): the desktop reaches the user's
// daemon through its socket in the user's private directory all the same,
// and the other user's program gets nothing.
TEST_F(WsTunnelTest, AnotherUsersListenerOnTheDaemonPortNeitherGetsTheTokenNorKeepsTheUserOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  test::PortSquatter squatter(65534, 0);
  VoidResult done = run(ws.connect_tunneled(base::EventSink::daemon(events), sshd->host(),
                                            sshd->user(), sshd->port(), squatter.port()));
  ASSERT_TRUE(done) << done.error() << "\n" << sshd->log();
  proto::WsRequest ping = proto::ops::Ping{};
  auto pong = run(ws.call(ping));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
  EXPECT_EQ(squatter.drain(), "");
}

// No daemon serves the user's socket on the host: the connect says so, and
// no token is sent anywhere.
TEST_F(WsTunnelTest, NoDaemonOnTheHostIsReported) {
  daemon.reset();
  VoidResult done = run(ws.connect_tunneled(base::EventSink::daemon(events), sshd->host(),
                                            sshd->user(), sshd->port(), 9));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "connect failed: nothing serves " +
                              (sshd->remote_home() / ".velkor-drom" / "daemon.sock").string() +
                              " on the host; is the daemon running there?");
  EXPECT_TRUE(forwards().empty());
}

// The host's key changes while a login to it is still shared (as a
// ControlMaster of the user's SSH configuration shares it), so the token is
// read without a new key check; the tunnel, a connection of its own, is
// refused. The connect says so at once, in ssh's own words and with the
// port it used, also when another program takes the local port that ssh
// never opened (the token then goes to no one).
TEST_F(WsTunnelTest, ChangedHostKeyIsReportedInSshsWordsWithItsPort) {
  auto login = run(ssh_exec(sshd->host(), sshd->user(), sshd->port(), "true"));
  ASSERT_TRUE(login) << login.error();
  test::TempDir keys;
  test::Sshd::generate_key(keys / "impostor");
  const std::string port = std::to_string(sshd->port());
  test::write_text_file(sshd->known_hosts(),
                        "[127.0.0.1]:" + port + " " + test::read_text_file(keys / "impostor.pub"));
  for (bool port_taken : {false, true}) {
    SCOPED_TRACE(port_taken ? "another program takes the port once ssh has given up"
                            : "nothing listens on the port");
    std::unique_ptr<test::PortSquatter> squatter;
    std::thread taker;
    use_forward("", nullptr, [&](pid_t pid, std::uint16_t local) {
      if (port_taken) taker = test_tunnel::take_port_once_gone(pid, local, squatter);
    });
    VoidResult done = connect();
    if (taker.joinable()) taker.join();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("The SSH tunnel ended before local port "))
        << done.error();
    EXPECT_NE(done.error().find("SSH host fingerprint changed since the last connection."),
              std::string::npos)
        << done.error();
    EXPECT_NE(done.error().find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos)
        << done.error();
    EXPECT_NE(done.error().find("ssh -p " + port + " "), std::string::npos) << done.error();
    EXPECT_EQ(done.error().find("port 22 "), std::string::npos) << done.error();
    EXPECT_FALSE(run(ws.is_connected()));
    if (port_taken) {
      ASSERT_TRUE(squatter);
      EXPECT_EQ(squatter->drain(), "");
    }
  }
}

// The host's sshd refuses to forward to the daemon's socket: the connect
// says what was refused and which sshd setting allows it, whichever rule
// refused it.
class WsTunnelRefusedTest : public WsTunnelTest, public ::testing::WithParamInterface<const char*> {
 protected:
  bool share_server() const override { return false; }
  test::SshdOptions sshd_options() const override {
    test::SshdOptions options;
    options.config_lines = {GetParam()};
    return options;
  }
};

TEST_P(WsTunnelRefusedTest, ARefusedForwardNamesTheSettingThatAllowsIt) {
  VoidResult done = connect();
  ASSERT_FALSE(done) << sshd->log();
  const std::string socket = (sshd->remote_home() / ".velkor-drom" / "daemon.sock").string();
  EXPECT_TRUE(done.error().starts_with(
      "connect failed: the host's sshd refused to forward the connection to the daemon's socket " +
      socket + ", where the daemon listens."))
      << done.error();
  EXPECT_NE(done.error().find("\"AllowStreamLocalForwarding yes\""), std::string::npos)
      << done.error();
  EXPECT_NE(done.error().find("\"PermitOpen any\""), std::string::npos) << done.error();
  EXPECT_FALSE(run(ws.is_connected()));
  ASSERT_EQ(forwards().size(), 1u);
  EXPECT_EQ(test_tunnel::running_forwards(forwards()[0].local_port), std::vector<pid_t>());
}

INSTANTIATE_TEST_SUITE_P(Settings, WsTunnelRefusedTest,
                         ::testing::Values("AllowStreamLocalForwarding no",
                                           "PermitOpen 127.0.0.1:1"),
                         [](const auto& info) {
                           return info.index == 0 ? "NoStreamLocal" : "PermitOpen";
                         });

}  // namespace
}  // namespace velkor::remote
