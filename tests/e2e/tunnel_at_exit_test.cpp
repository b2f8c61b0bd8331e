// The app ends while a window is connected to a host through its ssh tunnel
// (a real sshd on loopback standing for the host, the real daemon there):
// whether it is ended by SIGTERM or by closing its last window, every ssh
// it started ends with it, the tunnel's `ssh -L` included, and nothing it
// started is left running.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

class AppWithATunnel : public ::testing::TestWithParam<bool> {};

TEST_P(AppWithATunnel, EndsEverySshItStarted) {
  const bool by_signal = GetParam();
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  Sshd sshd;
  SshClientOnPath client(sshd.client_options());
  DaemonProcessOptions on_host;
  on_host.home = sshd.remote_home();
  DaemonProcess daemon(on_host);

  DesktopRun app;
  // The app finds the ssh client above on its PATH.
  app.env()["PATH"] = std::getenv("PATH");
  UiDriver ui({"remote:connected"});
  ASSERT_TRUE(ui.error().empty()) << ui.error();
  ui.give_up_when([&] { return app.exited(); });
  const fs::path project = app.dir() / "project";
  fs::create_directories(project);
  app.start();
  for (int i = 0; i < 1800 && !ui.page_connected() && !app.exited(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ui.page_connected()) << app.output();

  json args = {{"host", sshd.host()},
               {"user", sshd.user()},
               {"port", sshd.port()},
               {"localPath", project.string()},
               {"wsUrl", "ws://127.0.0.1:1"},
               {"remoteProjectPath", (sshd.remote_home() / "project").string()},
               {"githubUrl", ""},
               {"tunnel", true},
               {"remoteWsPort", daemon.port()}};
  auto used = ui.invoke("remote_use_remote", args);
  ASSERT_TRUE(used.ok) << used.error << "\n" << app.output();
  ASSERT_TRUE(
      ui.wait_for_event([](const UiDriver::Event& e) { return e.name == "remote:connected"; }, 60s))
      << app.output();
  ASSERT_FALSE(tunnel_processes(sshd.port()).empty());
  // The test's own shared ssh login is not the app's.
  client.end_shared_connections();

  if (by_signal) {
    // SIGTERM to the app's process group, as a session's end sends it. The
    // display server of the run is in that group too and may go first, in
    // which case the app cannot end its children itself.
    auto leftovers = app.finish(true);
    EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app\n"
                                   << app.output();
  } else {
    ui.send("plugin:window|close");
    auto leftovers = app.finish(false);
    expect_ended_cleanly(app, leftovers, HasFailure() ? app.output() : "");
  }
  EXPECT_TRUE(tunnel_processes(sshd.port()).empty());
}

INSTANTIATE_TEST_SUITE_P(EndedBy, AppWithATunnel, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Sigterm" : "ClosingItsWindow";
                         });

}  // namespace
}  // namespace velkor::test::e2e
