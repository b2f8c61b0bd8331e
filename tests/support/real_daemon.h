// The real daemon for tests, and a test's WsClient connected to it.
//
// `DaemonProcess` runs the built executable as `daemon run` with a HOME of
// its own (its token, its configuration and whatever its handlers write stay
// there), in that HOME as its current directory, on a free port of
// 127.0.0.1. The constructor returns once the
// daemon has said that it listens (the start-up handshake `daemon start`
// uses); the destructor stops it with SIGTERM (SIGKILL when it lingers) and
// reaps it. `bin()` comes first on the daemon's PATH, so a test can put
// programs there for the daemon to find.
//
// `InProcessDaemon` is the same server inside the test process, over the
// context `build_ctx` makes and the default request handler, on a runtime
// of its own: for tests that look at the daemon's own state (its session
// registry, its broadcast). It uses the test process's HOME.
//
// `DaemonLink` connects a test's WsClient to a daemon URL with the daemon's
// token (VELKOR_DROM_DAEMON_TOKEN, set for the object's life) and
// disconnects it on destruction.
//
// `SharedDaemonTest` is a GoogleTest fixture whose tests share one
// `DaemonProcess` per suite.
//
// All of them block the calling thread; use them from the test's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "handler/services.h"
#include "remote/ws_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::daemon {
struct DaemonCtx;
class Server;
}  // namespace velkor::daemon

namespace velkor {
class Runtime;
}

namespace velkor::test {

struct DaemonProcessOptions {
  // The daemon's HOME; empty: a temporary folder of its own.
  std::filesystem::path home;
  // Added to (or replacing) the environment the daemon inherits.
  std::map<std::string, std::string> env;
  // The file started; empty: the daemon executable of this build.
  std::filesystem::path executable;
};

class DaemonProcess {
 public:
  // Throws std::runtime_error (with the daemon's output) when it does not
  // start listening.
  explicit DaemonProcess(DaemonProcessOptions options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "ws://127.0.0.1:<port>"
  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path bin() const { return home_ / "bin"; }
  // The daemon's own process (the one its pid file names), below the
  // watcher that was started.
  pid_t pid() const { return pid_; }
  // The process started: the daemon's watcher.
  pid_t started_pid() const { return started_; }
  // Everything it wrote on standard output and error so far.
  std::string output() const;
  // Sends `signal` to the daemon and waits for it and its watcher to end
  // (SIGKILL after a generous guard); the wait status, which the watcher
  // passes on.
  int end_with(int signal);
  // Stops it (SIGTERM) and starts a new one with the same HOME on the same
  // port; throws std::runtime_error when it does not come back.
  void restart();

 private:
  bool try_start(std::uint16_t port);
  void stop();

  TempDir dir_;
  std::filesystem::path home_;
  DaemonProcessOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  pid_t started_ = -1;
  std::string token_;
};

class InProcessDaemon {
 public:
  // Throws std::runtime_error when it cannot listen.
  InProcessDaemon();
  // Stops serving, ends the agent sessions it holds, joins its threads.
  ~InProcessDaemon();
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  std::string url() const;
  const std::string& token() const { return token_; }
  // What its request handlers use: its sessions, its sink, its launcher.
  const handler::Services& services() const;
  base::DaemonEventBroadcast& events() { return events_; }
  // WebSocket connections open now (see `daemon::Server`).
  std::size_t connection_count() const;

 private:
  std::unique_ptr<Runtime> runtime_;
  base::DaemonEventBroadcast events_{base::kDaemonEventCapacity};
  std::shared_ptr<const daemon::DaemonCtx> ctx_;
  std::unique_ptr<daemon::Server> server_;
  std::string token_;
};

class DaemonLink {
 public:
  // Connects `client` through `executor` (which must outlive the object);
  // throws std::runtime_error when the connection fails. Events the daemon
  // sends go to `sink` (by default a broadcast nobody reads).
  DaemonLink(std::shared_ptr<remote::WsClient> client, boost::asio::any_io_executor executor,
             const std::string& url, const std::string& token,
             std::optional<base::EventSink> sink = std::nullopt, remote::WsTimings timings = {});
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Disconnects now (later calls answer "not connected").
  void disconnect();

 private:
  ScopedEnv token_env_;
  std::shared_ptr<remote::WsClient> client_;
  boost::asio::any_io_executor executor_;
};

class SharedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The suite's daemon.
  static DaemonProcess& daemon() { return *daemon_; }

 private:
  static std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace velkor::test
