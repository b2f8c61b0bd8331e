// One client, two hosts (each a real sshd on loopback with the real daemon
// there, under its own HOME): the window leaves a host that hangs for
// another. What the client still does for the host it left never touches
// the link to the host now in use, and leaving does not wait for the host
// that hangs.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "util/process.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connections that wait in the queue of the listening Unix socket `path`,
// not yet taken by its server (/proc/net/unix shows them with the
// listener's path, in state 02).
int waiting_connections(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name == path.string() && state == "02") ++count;
  }
  return count;
}

// One host: its sshd and the daemon there, under the sshd's remote HOME.
struct HostUnderTest {
  HostUnderTest() : daemon(on_host(sshd)) {}
  static test::DaemonProcessOptions on_host(const test::Sshd& sshd) {
    test::DaemonProcessOptions options;
    options.home = sshd.remote_home();
    return options;
  }
  fs::path socket() const { return sshd.remote_home() / ".velkor-drom" / "daemon.sock"; }

  test::Sshd sshd;
  test::DaemonProcess daemon;
};

class WsTunnelHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::Sshd::available()) GTEST_SKIP() << "sshd is not installed";
    a = std::make_unique<HostUnderTest>();
    b = std::make_unique<HostUnderTest>();
    // One ssh on PATH reaches both servers: each key is offered, each
    // server's known-hosts file read.
    client = std::make_unique<test::SshClientOnPath>(std::vector<std::string>{
        "-F", "/dev/null", "-i", a->sshd.identity().string(), "-i", b->sshd.identity().string(),
        "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o",
        "UserKnownHostsFile=" + a->sshd.known_hosts().string() + " " +
            b->sshd.known_hosts().string(),
        "-o", "GlobalKnownHostsFile=/dev/null"});
    WsTimings t;
    t.reconnect_unit = 20ms;
    ws.set_timings(t);

    SshOps ops = SshOps::system();
    ops.spawn_tunnel = [this](const asio::any_io_executor& ex, const std::string& host,
                              const std::string& user, std::uint16_t port, std::uint16_t local,
                              const std::string& remote) {
      auto child = spawn_tunnel(ex, host, user, port, local, remote);
      if (child) {
        std::lock_guard lock(m);
        forwards.push_back({child->pid(), port, remote});
      }
      return child;
    };
    ops.ssh_exec = [this](std::string host, std::string user, std::uint16_t port,
                          std::string command) -> asio::awaitable<Result<std::string>> {
      std::size_t mine = 0;
      {
        std::lock_guard lock(m);
        mine = reads.size();
        reads.push_back({port, false, false});
      }
      auto read = co_await ssh_exec(std::move(host), std::move(user), port, std::move(command));
      {
        std::lock_guard lock(m);
        reads[mine].done = true;
        reads[mine].ok = read.has_value();
      }
      co_return read;
    };
    ws.set_ssh_ops(ops);
  }

  void TearDown() override {
    // Nothing stays stopped: the servers end as usual.
    for (HostUnderTest* host : {a.get(), b.get()}) {
      if (!host) continue;
      ::kill(host->sshd.pid(), SIGCONT);
      ::kill(host->daemon.pid(), SIGCONT);
    }
    if (a) run(ws.disconnect());
    runtime.shutdown();
    client.reset();
    a.reset();
    b.reset();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run_awaitable(runtime.executor(), std::move(task), std::chrono::seconds(90));
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  }

  asio::awaitable<VoidResult> connect_to(const HostUnderTest& host) {
    return ws.connect_tunneled(base::EventSink::daemon(events), host.sshd.host(), host.sshd.user(),
                               host.sshd.port(), host.daemon.port());
  }

  // The events the client emitted so far, in order.
  std::vector<std::string> event_names() {
    while (auto got = receiver.try_recv())
      if (auto* e = std::get_if<base::DaemonEvent>(&*got)) seen.push_back(e->name);
    return seen;
  }
  bool wait_for_event(const std::string& name, std::size_t nth) {
    return wait_until([&] {
      auto names = event_names();
      return static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= nth;
    });
  }
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  struct Forward {
    pid_t pid;
    std::uint16_t ssh_port;
    std::string remote_socket;
  };
  struct Read {
    std::uint16_t ssh_port;
    bool done;
    bool ok;
  };
  std::vector<Forward> forwards_now() {
    std::lock_guard lock(m);
    return forwards;
  }
  std::vector<Read> reads_now() {
    std::lock_guard lock(m);
    return reads;
  }

  std::unique_ptr<HostUnderTest> a, b;
  std::unique_ptr<test::SshClientOnPath> client;
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> receiver = events.subscribe();
  std::vector<std::string> seen;
  WsClient ws;

 private:
  std::mutex m;
  std::vector<Forward> forwards;
  std::vector<Read> reads;
};

// A's sshd hangs while the client reconnects to A; the window moves to B;
// then A answers the token read it was asked before. That late answer is
// dropped: no forward is started to B's server aimed at A's socket, B's
// forward is not replaced, and B's link never drops.
TEST_F(WsTunnelHostsTest, AnAttemptForTheHostLeftNeverTouchesTheNewHostsLink) {
  VoidResult on_a = run(connect_to(*a));
  ASSERT_TRUE(on_a) << on_a.error() << "\n" << a->sshd.log();
  ASSERT_EQ(forwards_now().size(), 1u);

  // A hangs: a new login there waits (the shared one is ended first), and
  // the link, its forward killed, is being rebuilt.
  client->end_shared_connections();
  ASSERT_EQ(::kill(a->sshd.pid(), SIGSTOP), 0);
  const std::size_t reads_before = reads_now().size();
  ASSERT_TRUE(kill_child(forwards_now()[0].pid));
  ASSERT_TRUE(wait_for_event("remote:disconnected", 1));
  ASSERT_TRUE(wait_until([&] { return reads_now().size() > reads_before; }));
  ASSERT_EQ(reads_now()[reads_before].ssh_port, a->sshd.port());

  // The window moves to B.
  VoidResult on_b = run(connect_to(*b));
  ASSERT_TRUE(on_b) << on_b.error() << "\n" << b->sshd.log();
  const std::size_t events_on_b = event_names().size();
  const std::vector<Forward> forwards_on_b = forwards_now();
  ASSERT_EQ(forwards_on_b.back().ssh_port, b->sshd.port());
  const pid_t b_forward = forwards_on_b.back().pid;

  // A answers at last.
  ASSERT_EQ(::kill(a->sshd.pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_until([&] { return reads_now()[reads_before].done; }));
  ASSERT_TRUE(reads_now()[reads_before].ok)
      << "A's late answer never came: nothing was tested (the login gave up first)";
  // What the late answer could set off comes at once; it is given some
  // time to show.
  std::this_thread::sleep_for(3s);

  EXPECT_EQ(forwards_now().size(), forwards_on_b.size()) << "a forward was started after the move";
  for (const Forward& forward : forwards_now()) {
    if (forward.ssh_port == b->sshd.port())
      EXPECT_EQ(forward.remote_socket, b->socket().string())
          << "a forward to B aimed at A's socket";
  }
  EXPECT_FALSE(test::process_ended(b_forward)) << "B's forward was replaced";
  const auto names = event_names();
  for (std::size_t i = events_on_b; i < names.size(); ++i)
    EXPECT_NE(names[i], "remote:disconnected") << "B's link dropped";
  auto pong = run(ws.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
}

// A's daemon hangs (stopped). Asking whether the window is connected, and
// leaving A, answer while it is still stopped: during a reconnect whose
// opening handshake A never answers, and on a link A never closes. The
// window then reaches B while A still hangs.
TEST_F(WsTunnelHostsTest, LeavingAHostWhoseDaemonHangsAnswersAtOnce) {
  // The opening handshake's limit is the default's, well past the wait
  // allowed below.
  ASSERT_GE(WsTimings{}.handshake_limit, 30s);
  constexpr auto kAnswered = 20s;

  VoidResult on_a = run(connect_to(*a));
  ASSERT_TRUE(on_a) << on_a.error() << "\n" << a->sshd.log();
  ASSERT_EQ(::kill(a->daemon.pid(), SIGSTOP), 0);

  {
    SCOPED_TRACE("a reconnect waits for A's opening handshake");
    ASSERT_TRUE(kill_child(forwards_now()[0].pid));
    ASSERT_TRUE(wait_for_event("remote:disconnected", 1));
    // The new forward's first use is the client's check that its port
    // opened; the next is the WebSocket connection, whose handshake A
    // leaves unanswered.
    ASSERT_TRUE(wait_until([&] { return waiting_connections(a->socket()) >= 1; }));
    wait_until([&] { return waiting_connections(a->socket()) >= 2; }, 10s);

    auto asked = start(ws.is_connected());
    ASSERT_EQ(asked.wait_for(kAnswered), std::future_status::ready)
        << "is_connected waited for the host that hangs";
    EXPECT_FALSE(asked.get());
    auto left = start(ws.disconnect());
    ASSERT_EQ(left.wait_for(kAnswered), std::future_status::ready)
        << "disconnect waited for the host that hangs";
    left.get();
    EXPECT_FALSE(test::process_ended(a->daemon.pid()));
  }

  {
    SCOPED_TRACE("the link is up and A never takes its close");
    ASSERT_EQ(::kill(a->daemon.pid(), SIGCONT), 0);
    VoidResult again = run(connect_to(*a));
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(::kill(a->daemon.pid(), SIGSTOP), 0);
    auto left = start(ws.disconnect());
    ASSERT_EQ(left.wait_for(kAnswered), std::future_status::ready)
        << "disconnect waited for the host that hangs";
    left.get();
    EXPECT_FALSE(run(ws.is_connected()));
  }

  // B, while A still hangs.
  VoidResult on_b = run(connect_to(*b));
  ASSERT_TRUE(on_b) << on_b.error() << "\n" << b->sshd.log();
  auto pong = run(ws.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
  ASSERT_EQ(::kill(a->daemon.pid(), SIGCONT), 0);
  EXPECT_TRUE(run(ws.is_connected()));
}

// The window leaves A, whose daemon hangs, and goes on to B before A has
// taken the goodbye. What the leave does after A's answer (or its tunnel's
// end) belongs to A: B's tunnel and link stay, and the page is not told the
// link went.
TEST_F(WsTunnelHostsTest, ALeaveThatEndsAfterTheNextConnectLeavesTheNewHostsLink) {
  // The leave waits for A's answer for as long as the test needs.
  WsTimings t;
  t.reconnect_unit = 20ms;
  t.close_limit = 120s;
  ws.set_timings(t);

  VoidResult on_a = run(connect_to(*a));
  ASSERT_TRUE(on_a) << on_a.error() << "\n" << a->sshd.log();
  ASSERT_EQ(::kill(a->daemon.pid(), SIGSTOP), 0);
  auto left = start(ws.disconnect());
  ASSERT_TRUE(wait_until([&] { return !run(ws.is_connected()); }));
  ASSERT_EQ(left.wait_for(0s), std::future_status::timeout) << "the leave did not wait for A";

  VoidResult on_b = run(connect_to(*b));
  ASSERT_TRUE(on_b) << on_b.error() << "\n" << b->sshd.log();
  const std::size_t events_on_b = event_names().size();
  const pid_t b_forward = forwards_now().back().pid;
  ASSERT_EQ(forwards_now().back().ssh_port, b->sshd.port());

  // A answers, if its tunnel's end has not ended the leave already.
  ASSERT_EQ(::kill(a->daemon.pid(), SIGCONT), 0);
  ASSERT_EQ(left.wait_for(60s), std::future_status::ready);
  left.get();

  EXPECT_FALSE(test::process_ended(b_forward)) << "the leave ended B's forward";
  EXPECT_TRUE(run(ws.is_connected()));
  EXPECT_EQ(run(ws.connected_target()),
            WsClient::target_of(b->sshd.host(), b->sshd.user(), b->sshd.port(), b->daemon.port()));
  const auto names = event_names();
  for (std::size_t i = events_on_b; i < names.size(); ++i)
    EXPECT_NE(names[i], "remote:disconnected") << "the page was told B's link went";
  auto pong = run(ws.call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
}

}  // namespace
}  // namespace velkor::remote
