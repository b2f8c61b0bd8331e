// The desktop's client through a real ssh forward: sshd on loopback stands
// for the remote host, and the real daemon runs there with the host's HOME
// (where the client reads its token over ssh) on its loopback. Suites add
// what they watch of the forwards the client starts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/port_squatter.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "util/runtime.h"

namespace velkor::remote::test_tunnel {

// The ssh processes still running (zombies left out) that forward local
// port `port`.
inline std::vector<pid_t> running_forwards_now(std::uint16_t port) {
  const std::string forward = "127.0.0.1:" + std::to_string(port) + ":";
  std::vector<pid_t> out;
  for (const auto& row : test::process_table(true)) {
    if (row.state == 'Z') continue;
    for (const auto& arg : row.argv)
      if (arg.starts_with(forward)) out.push_back(row.pid);
  }
  return out;
}

// The same once those the client has just killed are gone: a killed process
// on a loaded machine takes a while to end. What is left after ten seconds.
inline std::vector<pid_t> running_forwards(std::uint16_t port) {
  auto left = running_forwards_now(port);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !left.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = running_forwards_now(port);
  }
  return left;
}

// Takes `port` the moment it is free, for up to `limit`.
inline std::unique_ptr<test::PortSquatter> squat_when_free(std::uint16_t port,
                                                           std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    try {
      return std::make_unique<test::PortSquatter>(port);
    } catch (const std::runtime_error&) {
    }
  }
  return nullptr;
}

// A thread that takes `port` into `squatter` the moment process `pid` is
// gone (a zombie not yet reaped counts), as another program could.
inline std::thread take_port_once_gone(pid_t pid, std::uint16_t port,
                                       std::unique_ptr<test::PortSquatter>& squatter) {
  return std::thread([&squatter, pid, port] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (test::process_ended(pid)) {
        squatter = squat_when_free(port, std::chrono::seconds(5));
        return;
      }
    }
  });
}

class TunnelTest : public test::SshdTest {
 protected:
  void SetUp() override {
    test::SshdTest::SetUp();
    if (IsSkipped()) return;
    test::DaemonProcessOptions on_host;
    on_host.home = sshd->remote_home();
    daemon = std::make_unique<test::DaemonProcess>(on_host);
    WsTimings t;
    t.reconnect_unit = std::chrono::milliseconds(20);
    ws.set_timings(t);
    use_forward("", nullptr, nullptr);
  }
  void TearDown() override {
    run(ws.disconnect());
    // A forward that escaped the client (an ssh that forked itself away) is
    // not left behind by the test.
    for (const Started& forward : forwards())
      for (pid_t pid : running_forwards_now(forward.local_port)) ::kill(pid, SIGTERM);
    runtime.shutdown();
    daemon.reset();
    test::SshdTest::TearDown();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test::run_awaitable(runtime.executor(), std::move(task), std::chrono::seconds(90));
  }

  // A connect through sshd to the daemon's port on the host.
  VoidResult connect() {
    return run(ws.connect_tunneled(base::EventSink::daemon(events), sshd->host(), sshd->user(),
                                   sshd->port(), daemon->port()));
  }

  // The real forward, as `user` (the client's own when empty), with
  // `before` run just before ssh starts and `after` with its pid just
  // after; each forward started is noted.
  void use_forward(std::string user, std::function<void(std::uint16_t)> before,
                   std::function<void(pid_t, std::uint16_t)> after) {
    SshOps ops = SshOps::system();
    ops.spawn_tunnel = [=, this](const boost::asio::any_io_executor& ex, const std::string& host,
                                 const std::string& own_user, std::uint16_t port,
                                 std::uint16_t local, const std::string& remote) {
      if (before) before(local);
      auto child = spawn_tunnel(ex, host, user.empty() ? own_user : user, port, local, remote);
      if (child) {
        std::lock_guard lock(forwards_m);
        started.push_back({child->pid(), local});
      }
      if (child && after) after(child->pid(), local);
      return child;
    };
    ws.set_ssh_ops(ops);
  }

  struct Started {
    pid_t pid;
    std::uint16_t local_port;
  };
  // The forwards started so far, oldest first.
  std::vector<Started> forwards() {
    std::lock_guard lock(forwards_m);
    return started;
  }
  void forget_forwards() {
    std::lock_guard lock(forwards_m);
    started.clear();
  }

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  std::unique_ptr<test::DaemonProcess> daemon;
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  WsClient ws;

 private:
  std::mutex forwards_m;
  std::vector<Started> started;
};

}  // namespace velkor::remote::test_tunnel
