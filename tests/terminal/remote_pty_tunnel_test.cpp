// Remote terminals across a real ssh forward: sshd on loopback stands for
// the host and the real daemon runs there.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proto/messages.h"
#include "pty_fixture.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/host_link.h"
#include "support/quiet_sink.h"
#include "terminal/remote_pty_bridge.h"
#include "util/base64.h"
#include "util/process.h"
#include "util/runtime.h"

namespace velkor::terminal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<std::string>> link_kept_down() {
  co_return Err(std::string("the test keeps the link down"));
}

class RemoteTerminalTunnel : public velkor::test::HostLinkTest {
 protected:
  void SetUp() override {
    velkor::test::HostLinkTest::SetUp();
    if (IsSkipped()) return;
    attach_remote_pty_bridge(ws, bridge);
  }

  // While the link is kept down no attempt logs in at all.
  remote::SshOps link_ops() override {
    remote::SshOps ops = velkor::test::HostLinkTest::link_ops();
    ops.ssh_exec = [this, exec = ops.ssh_exec](std::string host, std::string user,
                                               std::uint16_t port, std::string command) {
      if (tunnel_blocked) return link_kept_down();
      return exec(std::move(host), std::move(user), port, std::move(command));
    };
    return ops;
  }

  void connect_window() { velkor::test::HostLinkTest::connect_window(velkor::test::quiet_sink()); }

  Result<std::string> spawn(test::Recorder& out, const std::filesystem::path& script) {
    proto::ops::PtySpawn op;
    op.shell = script.string();
    op.cwd = sshd->remote_home().string();
    op.rows = 24;
    op.cols = 80;
    return run(pty_spawn_remote(ws, bridge, op, out.sender()));
  }

  // The link stops carrying anything, as when the network goes: the
  // forward's ssh is paused, so neither end sees a close until the window
  // judges the link dead (three silent keep-alive ticks) and kills it.
  void pause_link() {
    tunnel_blocked = true;
    ASSERT_GE(forward(0), 0);
    ASSERT_EQ(::kill(forward(0), SIGSTOP), 0);
  }

  // The daemon's open sockets (listeners and connections).
  std::size_t daemon_sockets() const {
    std::size_t count = 0;
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(daemon->pid()) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_error;
      const auto target = std::filesystem::read_symlink(entry.path(), link_error);
      if (!link_error && target.string().starts_with("socket:")) ++count;
    }
    return count;
  }

  // Whether the daemon has no more sockets open than `idle` within a minute.
  bool daemon_back_to(std::size_t idle) const {
    for (int i = 0; i < 600; ++i) {
      if (daemon_sockets() <= idle) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Whether the window is linked to the daemon again within a minute.
  bool reconnected() {
    for (int i = 0; i < 600; ++i) {
      if (forward(1) >= 0 && run(ws->is_connected())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<RemotePtyBridge> bridge = std::make_shared<RemotePtyBridge>();
  // What the test's terminal shows; it outlives the body, for the leave in
  // TearDown ends the terminals still open and tells them so.
  test::Recorder recorder;
};

// A link that drops while a terminal prints: once it is back, what was
// printed meanwhile arrives whole, in order and once; what the daemon no
// longer kept is told in the terminal, and the rest follows.
class ResumedTerminals : public RemoteTerminalTunnel {
 protected:
  // The terminal prints `lines` numbers once the file "go" exists, then
  // "END", then creates "done".
  std::string run_while_down(std::size_t lines) {
    VoidResult connected = link_window(velkor::test::quiet_sink());
    EXPECT_TRUE(connected) << connected.error() << "\n" << sshd->log();
    const auto home = sshd->remote_home();
    auto script = test::write_script(
        home / "printer.sh", "echo ready; while [ ! -e go ]; do sleep 0.05; done; seq 1 " +
                                 std::to_string(lines) + "; echo END; touch done; exec sleep 1000");
    test::Recorder& out = recorder;
    auto id = spawn(out, script);
    EXPECT_TRUE(id) << id.error();
    out.wait_for_text("ready\r\n");
    tunnel_blocked = true;
    EXPECT_TRUE(kill_child(forward(0)));  // no close reaches the daemon
    std::ofstream(home / "go").flush();
    for (int i = 0; i < 1200 && !std::filesystem::exists(home / "done"); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(home / "done"));
    tunnel_blocked = false;
    out.wait_for_text("END\r\n");
    EXPECT_EQ(out.exits(), 0);
    EXPECT_FALSE(out.undecodable());
    return out.text();
  }

  static std::string numbers(std::size_t lines) {
    std::string text = "ready\r\n";
    for (std::size_t i = 1; i <= lines; ++i) text += std::to_string(i) + "\r\n";
    return text + "END\r\n";
  }
};

TEST_F(ResumedTerminals, OutputWhileTheLinkIsDownArrivesWholeInOrderAndOnce) {
  constexpr std::size_t kLines = 200000;  // about 1.3 MB: all of it is kept
  const std::string got = run_while_down(kLines);
  const std::string want = numbers(kLines);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GE(forward(1), 0);  // it came back through a new forward
}

TEST_F(ResumedTerminals, WhatIsNoLongerKeptIsToldAsAGapThenTheRestFollows) {
  constexpr std::size_t kLines = 1500000;  // about 10.9 MB: more than is kept
  const std::string got = run_while_down(kLines);
  const std::string want = numbers(kLines);
  const std::string head = "\r\n[";
  const std::string tail =
      " bytes of this terminal's output were lost while the link to the host "
      "was down]\r\n";
  const auto at = got.find(head);
  ASSERT_NE(at, std::string::npos);
  const auto end = got.find(tail, at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.find(tail, end + 1), std::string::npos);  // one notice
  const std::uint64_t lost = std::stoull(got.substr(at + head.size(), end - at - head.size()));
  const std::string before = got.substr(0, at);
  const std::string after = got.substr(end + tail.size());
  // What arrived is the stream with exactly the `lost` bytes cut out.
  EXPECT_GT(lost, 0u);
  ASSERT_EQ(before.size() + lost + after.size(), want.size());
  EXPECT_TRUE(want.compare(0, before.size(), before) == 0);
  EXPECT_TRUE(want.compare(want.size() - after.size(), after.size(), after) == 0);
  EXPECT_GT(after.size(), std::size_t{3} << 20);  // the daemon kept about 4 MiB
}

// A window's terminals end with it: at once when it disconnects on purpose,
// after the grace when its link dropped and it never came back.
class WindowTerminals : public RemoteTerminalTunnel {
 protected:
  // Long enough that a terminal ending within the test did not wait for it.
  int grace_secs() const override { return grace; }
  // The link is never rebuilt by itself here.
  std::chrono::milliseconds reconnect_unit() const override { return 1h; }

  // A terminal whose program reports its pid and then waits; the pid once
  // it has been reported.
  pid_t spawn_sleeper(test::Recorder& out) {
    auto script =
        test::write_script(sshd->remote_home() / "sleeper.sh", "echo pid=$$.; exec sleep 1000");
    auto id = spawn(out, script);
    EXPECT_TRUE(id) << id.error();
    out.wait_for_text(".");
    const std::string text = out.text();
    const auto at = text.find("pid=");
    return static_cast<pid_t>(std::stol(text.substr(at + 4)));
  }

  // Whether `pid` is gone within a minute.
  static bool ends(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  int grace = 3600;
};

// The program a terminal runs in the tests below: it reports its pid, then
// waits (its end is the daemon's).
std::string reports_its_pid(const std::string& then = "") {
  return "echo pid=$$.; " + then + "exec sleep 1000";
}

pid_t reported_pid(const test::Recorder& out) {
  const std::string text = out.text();
  const auto at = text.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

TEST_F(WindowTerminals, ADisconnectOnPurposeEndsThemAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  test::Recorder& out = recorder;
  const pid_t pid = spawn_sleeper(out);
  run(ws->disconnect());
  EXPECT_TRUE(ends(pid));
}

class DroppedWindowTerminals : public WindowTerminals {
 protected:
  DroppedWindowTerminals() { grace = 1; }
};

TEST_F(DroppedWindowTerminals, ADroppedLinkThatNeverComesBackEndsThemAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  test::Recorder& out = recorder;
  const pid_t pid = spawn_sleeper(out);
  ASSERT_TRUE(kill_child(forward(0)));  // the link drops; no close reaches the daemon
  EXPECT_TRUE(ends(pid));
}

// Terminals of a window whose link comes back by itself and is judged dead
// soon after it goes silent.
class SilentLinkTerminals : public WindowTerminals {
 protected:
  std::chrono::milliseconds reconnect_unit() const override { return 20ms; }
  std::chrono::milliseconds keepalive_interval() const override { return 300ms; }

  // Starts `script` (one that reports its pid) in a terminal recorded by
  // `out`; its id and the pid once reported.
  void spawn_reporter(test::Recorder& out, const std::filesystem::path& script, std::string& id,
                      pid_t& pid) {
    auto spawned = spawn(out, script);
    ASSERT_TRUE(spawned) << spawned.error();
    id = *spawned;
    out.wait_for_text(".");
    pid = reported_pid(out);
    ASSERT_GT(pid, 0);
  }
};

// A window whose link went silent for longer than the grace: the daemon
// ended its terminal meanwhile, and when the window comes back the terminal
// tells what it printed since the drop, that the host ended it because its
// window was gone, and the status its program really ended with.
class AbandonedTerminals : public SilentLinkTerminals {
 protected:
  AbandonedTerminals() { grace = 1; }
};

TEST_F(AbandonedTerminals, ComeBackWithTheirOutputANoticeAndTheRealStatus) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const auto home = sshd->remote_home();
  auto script = test::write_script(
      home / "abandoned.sh",
      reports_its_pid("while [ ! -e go ]; do sleep 0.05; done; seq 1 4000; echo END; "));
  test::Recorder& out = recorder;
  std::string id;
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(spawn_reporter(out, script, id, pid));

  pause_link();
  std::ofstream(home / "go").flush();          // about 20 KB while the link is down
  ASSERT_TRUE(ends(pid)) << daemon->output();  // the grace ran out
  tunnel_blocked = false;
  out.wait_for_exit();

  const std::string text = out.text();
  std::string printed;
  for (int i = 1; i <= 4000; ++i) printed += std::to_string(i) + "\r\n";
  printed += "END\r\n";
  const auto at = text.find(printed);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 400);
  const std::string rest = text.substr(at + printed.size());
  EXPECT_NE(rest.find("the host ended this terminal"), std::string::npos) << rest;
  EXPECT_NE(rest.find("its window was gone"), std::string::npos) << rest;
  // The daemon's hang-up ended the program: never a clean exit.
  EXPECT_EQ(out.exit_code(), 128 + SIGHUP);
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(out.data_after_exit(), 0);
}

// A window whose link dropped, that came back by itself and then closed on
// purpose: the drop's grace no longer keeps its terminal.
class ReturningWindowTerminals : public SilentLinkTerminals {};

TEST_F(ReturningWindowTerminals, ADisconnectOnPurposeAfterADropAndAReconnectEndsThemAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  auto script = test::write_script(sshd->remote_home() / "returning.sh", reports_its_pid());
  test::Recorder& out = recorder;
  std::string id;
  pid_t pid = -1;
  ASSERT_NO_FATAL_FAILURE(spawn_reporter(out, script, id, pid));
  // Counted once the terminal runs: by then the daemon also holds the
  // socket to the watcher of its children, which never goes.
  const std::size_t linked = daemon_sockets();

  pause_link();
  // The daemon has let the dropped link go (its grace runs) before the
  // window comes back.
  ASSERT_TRUE(daemon_back_to(linked - 1)) << daemon->output();
  tunnel_blocked = false;
  ASSERT_TRUE(reconnected());
  // The window goes on with its terminal over the new link.
  proto::WsRequest typing = proto::ops::PtyWrite{id, base64_encode("typed-again")};
  auto typed = run(ws->call(std::move(typing)));
  ASSERT_TRUE(typed) << typed.error();
  out.wait_for_text("typed-again");

  run(ws->disconnect());
  EXPECT_TRUE(ends(pid)) << daemon->output();
}

}  // namespace
}  // namespace velkor::terminal
