// A window's link to a host across a real ssh forward: sshd on loopback
// stands for the host, the real daemon runs there, and the window's
// WebSocket client reaches it through forwards the test can see, drop
// (kill) or keep from coming back (`tunnel_blocked`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>

#include "base/event_sink.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "util/process.h"
#include "util/runtime.h"

namespace velkor::test {

class HostLinkTest : public SshdTest {
 protected:
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    DaemonProcessOptions on_host;
    on_host.home = sshd->remote_home();
    on_host.env["VELKOR_DROM_TERMINAL_GRACE_SECS"] = std::to_string(grace_secs());
    daemon = std::make_unique<DaemonProcess>(on_host);
    remote::WsTimings t;
    t.reconnect_unit = reconnect_unit();
    t.keepalive_interval = keepalive_interval();
    ws->set_timings(t);
    ws->set_ssh_ops(link_ops());
  }
  void TearDown() override {
    if (daemon) run(ws->disconnect());
    runtime.shutdown();
    daemon.reset();
    SshdTest::TearDown();
  }

  // How long the host's daemon keeps a dropped window's work.
  virtual int grace_secs() const { return 120; }
  virtual std::chrono::milliseconds reconnect_unit() const { return std::chrono::milliseconds(20); }
  virtual std::chrono::milliseconds keepalive_interval() const {
    return remote::WsTimings{}.keepalive_interval;
  }

  // The system's ssh, with every forward recorded and none made while the
  // link is kept down.
  virtual remote::SshOps link_ops() {
    remote::SshOps ops = remote::SshOps::system();
    ops.spawn_tunnel = [this](const boost::asio::any_io_executor& ex, const std::string& host,
                              const std::string& user, std::uint16_t port, std::uint16_t local,
                              const std::string& remote_socket) -> Result<Process> {
      if (tunnel_blocked) return Err(std::string("the test keeps the link down"));
      auto child = remote::spawn_tunnel(ex, host, user, port, local, remote_socket);
      std::lock_guard lock(m);
      if (child) forwards.push_back(child->pid());
      return child;
    };
    return ops;
  }

  // Links the window to the host's daemon, its connection events going to
  // `sink`.
  void connect_window(base::EventSink sink) {
    VoidResult connected = link_window(std::move(sink));
    ASSERT_TRUE(connected) << connected.error() << "\n" << sshd->log();
  }
  VoidResult link_window(base::EventSink sink) {
    return run(ws->connect_tunneled(std::move(sink), sshd->host(), sshd->user(), sshd->port(),
                                    daemon->port()));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(runtime.executor(), std::move(task), std::chrono::seconds(60));
  }

  // The pid of the `i`th forward made (-1 while there is none).
  pid_t forward(std::size_t i) {
    std::lock_guard lock(m);
    return i < forwards.size() ? forwards[i] : -1;
  }
  std::size_t forward_count() {
    std::lock_guard lock(m);
    return forwards.size();
  }

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  std::unique_ptr<DaemonProcess> daemon;
  std::shared_ptr<remote::WsClient> ws = std::make_shared<remote::WsClient>();
  std::mutex m;
  std::vector<pid_t> forwards;
  std::atomic<bool> tunnel_blocked{false};
};

}  // namespace velkor::test
