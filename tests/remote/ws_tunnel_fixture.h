// The desktop's client through a real ssh forward: sshd on loopback stands
// for the remote host, and the real daemon runs there with the host's HOME
// (where the client reads its token over ssh) on its loopback. Suites add
// what they watch of the forwards the client starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "remote/ws_client.h"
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
  }
  void TearDown() override {
    run(ws.disconnect());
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

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  std::unique_ptr<test::DaemonProcess> daemon;
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  WsClient ws;
};

}  // namespace velkor::remote::test_tunnel
