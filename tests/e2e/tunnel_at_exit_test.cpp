// The app ends while a window is connected to a host through its ssh tunnel
// (a real sshd on loopback standing for the host, the real daemon there):
// whether it is ended by SIGTERM or by closing its last window, every ssh
// it started ends with it, the tunnel's `ssh -L` included, and nothing it
// started is left running; what its window started on the host ends too.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/sshd_fixture.h"
#include "support/ui_driver.h"
#include "util/base64.h"

namespace velkor::test::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The `ssh -L` processes to the server on `ssh_port` running now.
std::vector<pid_t> tunnel_processes(std::uint16_t ssh_port) {
  std::vector<pid_t> out;
  for (const ProcessRow& row : process_table(true)) {
    const auto& argv = row.argv;
    if (row.state == 'Z' || argv.empty() || !argv[0].ends_with("ssh")) continue;
    auto port = std::find(argv.begin(), argv.end(), "-p");
    if (port == argv.end() || ++port == argv.end() || *port != std::to_string(ssh_port)) continue;
    if (std::find(argv.begin(), argv.end(), "-L") != argv.end()) out.push_back(row.pid);
  }
  return out;
}

// The app, with a window connected to a host (a real sshd on loopback, the
// real daemon there) through its ssh tunnel.
struct AppOnAHost {
  explicit AppOnAHost(DaemonProcessOptions on_host = {})
      : client(sshd.client_options()), daemon(with_home(std::move(on_host), sshd)) {}

  static DaemonProcessOptions with_home(DaemonProcessOptions options, const Sshd& sshd) {
    options.home = sshd.remote_home();
    return options;
  }

  // Starts the app and connects its window to the host.
  void connect() {
    // The app finds the ssh client above on its PATH.
    app.env()["PATH"] = std::getenv("PATH");
    ASSERT_TRUE(ui.error().empty()) << ui.error();
    ui.give_up_when([&] { return app.exited(); });
    fs::create_directories(project());
    app.start();
    for (int i = 0; i < 1800 && !ui.page_connected() && !app.exited(); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(ui.page_connected()) << app.output();

    json args = {{"host", sshd.host()},
                 {"user", sshd.user()},
                 {"port", sshd.port()},
                 {"localPath", project().string()},
                 {"wsUrl", "ws://127.0.0.1:1"},
                 {"remoteProjectPath", (sshd.remote_home() / "project").string()},
                 {"githubUrl", ""},
                 {"tunnel", true},
                 {"remoteWsPort", daemon.port()}};
    auto used = ui.invoke("remote_use_remote", args);
    ASSERT_TRUE(used.ok) << used.error << "\n" << app.output();
    ASSERT_TRUE(ui.wait_for_event(
        [](const UiDriver::Event& e) { return e.name == "remote:connected"; }, 60s))
        << app.output();
    ASSERT_FALSE(tunnel_processes(sshd.port()).empty());
    // The test's own shared ssh login is not the app's.
    client.end_shared_connections();
  }

  fs::path project() const { return app.dir() / "project"; }

  Sshd sshd;
  SshClientOnPath client;
  DaemonProcess daemon;
  DesktopRun app;
  UiDriver ui{{"remote:connected"}};
};

class AppWithATunnel : public ::testing::TestWithParam<bool> {};

TEST_P(AppWithATunnel, EndsEverySshItStarted) {
  const bool by_signal = GetParam();
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  AppOnAHost run;
  run.connect();
  if (HasFatalFailure()) return;
  auto& app = run.app;

  if (by_signal) {
    // SIGTERM to the app's process group, as a session's end sends it. The
    // display server of the run is in that group too and may go first, in
    // which case the app cannot end its children itself.
    auto leftovers = app.finish(true);
    EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app\n"
                                   << app.output();
  } else {
    run.ui.send("plugin:window|close");
    auto leftovers = app.finish(false);
    expect_ended_cleanly(app, leftovers, HasFailure() ? app.output() : "");
  }
  EXPECT_TRUE(tunnel_processes(run.sshd.port()).empty());
}

INSTANTIATE_TEST_SUITE_P(EndedBy, AppWithATunnel, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Sigterm" : "ClosingItsWindow";
                         });

// The app's end is a close on purpose: its remote terminals end on the host
// at once (their daemon would keep them an hour for a window that dropped).
TEST(AppWithARemoteTerminal, EndsItsShellAndJobsOnTheHostWhenSignalled) {
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  DaemonProcessOptions on_host;
  on_host.env["VELKOR_DROM_TERMINAL_GRACE_SECS"] = "3600";
  AppOnAHost run(on_host);
  run.connect();
  if (HasFatalFailure()) return;

  const fs::path script = run.sshd.remote_home() / "jobs.sh";
  std::ofstream(script) << "#!/bin/sh\nsleep 1000 & a=$!\nsleep 1000 & b=$!\n"
                           "echo \"pids:$$:$a:$b:\"\nwait\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto spawned = run.ui.invoke("pty_spawn", {{"shell", script.string()},
                                             {"cols", 80},
                                             {"rows", 24},
                                             {"cwd", run.project().string()},
                                             {"channel", UiDriver::channel("jobs")}});
  ASSERT_TRUE(spawned.ok) << spawned.error << "\n" << run.app.output();
  std::vector<pid_t> pids;
  auto reported = [&] {
    std::string text;
    for (const auto& e : run.ui.events()) {
      if (e.name != "channel:jobs" || e.payload.value("type", "") != "Data") continue;
      text += base64_decode(e.payload.value("data", "")).value_or("");
    }
    const auto at = text.find("pids:");
    const auto end = text.rfind(':');
    if (at == std::string::npos || end <= at + 5) return false;
    std::stringstream fields(text.substr(at + 5, end - at - 5));
    pids.clear();
    for (std::string field; std::getline(fields, field, ':');) pids.push_back(std::stoi(field));
    return pids.size() == 3;
  };
  ASSERT_TRUE(run.ui.wait_for_event([&](const UiDriver::Event&) { return reported(); }, 60s))
      << run.app.output();

  ASSERT_TRUE(run.app.signal_app(SIGTERM));
  auto leftovers = run.app.finish(false);
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app";
  for (pid_t pid : pids) {
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "process " << pid << " still runs on the host\n" << run.daemon.output();
  }
}

}  // namespace
}  // namespace velkor::test::e2e
