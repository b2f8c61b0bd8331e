// The app ends while a window is connected to a host through its ssh tunnel
// (a real sshd on loopback standing for the host, the real daemon there):
// whether it is ended by a signal (to it or to its process group), by the
// loss of its display or by closing its last window, every ssh it started
// ends with it, the tunnel's `ssh -L` included, and nothing it started is
// left running; what its window started on the host ends too, at once.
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

#include "e2e/app_on_a_host.h"
#include "support/process_table.h"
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
struct AppOnAHostTunnel : AppOnAHost {
  explicit AppOnAHostTunnel(DaemonProcessOptions on_host = {})
      : AppOnAHost({"remote:connected"}, std::move(on_host)) {}

  // Starts the app and connects its window to the host.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(start());
    auto used = use_host(sshd.remote_home() / "project");
    ASSERT_TRUE(used.ok) << used.error << "\n" << app.output();
    ASSERT_TRUE(ui.wait_for_event(
        [](const UiDriver::Event& e) { return e.name == "remote:connected"; }, 60s))
        << app.output();
    ASSERT_FALSE(tunnel_processes(sshd.port()).empty());
    // The test's own shared ssh login is not the app's.
    client.end_shared_connections();
  }
};

class AppWithATunnel : public ::testing::TestWithParam<bool> {};

TEST_P(AppWithATunnel, EndsEverySshItStarted) {
  const bool by_signal = GetParam();
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  AppOnAHostTunnel run;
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

// How the app is ended.
enum class Ending {
  sigterm,                  // SIGTERM to the app's own process
  sigterm_to_its_group,     // as a session's end sends it
  sigint_to_its_group,      // Ctrl-C in the terminal it was started from
  sighup_to_its_group,      // that terminal hung up
  closing_its_window,       // the user closes the window
  sigterm_with_its_display  // the display server goes first, as at logout
};

// The processes of the window's shells on the host: each shell (bash) and
// the jobs started in it, all below the daemon there.
std::vector<pid_t> shells_and_jobs_on_the_host(pid_t daemon) {
  return processes_below(daemon, [](const ProcessRow& row) {
    if (row.argv.empty()) return false;
    if (row.argv[0].ends_with("bash")) return true;
    return row.argv.size() == 2 && row.argv[0] == "sleep" &&
           (row.argv[1] == "4711" || row.argv[1] == "4712" || row.argv[1] == "4714");
  });
}

class AppWithRemoteShells : public ::testing::TestWithParam<Ending> {};

// The app's end, however it comes (but a kill -9 or a crash), is a close on
// purpose: it says goodbye to the host before its ssh forward ends, and the
// host ends the window's shells and every job in them at once (their
// daemon would keep them an hour for a window whose link merely dropped).
TEST_P(AppWithRemoteShells, EndTheirJobsOnTheHostWhenTheAppEnds) {
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  DaemonProcessOptions host_options;
  host_options.env["VELKOR_DROM_TERMINAL_GRACE_SECS"] = "3600";
  AppOnAHostTunnel run(host_options);
  run.connect();
  if (HasFatalFailure()) return;
  auto& app = run.app;

  // Two shells, each with a background job, a job that ignores hang-ups and
  // a job in the foreground.
  for (const char* name : {"first", "second"}) {
    auto spawned = run.ui.invoke("pty_spawn", {{"shell", "/bin/bash"},
                                               {"cols", 80},
                                               {"rows", 24},
                                               {"cwd", run.project().string()},
                                               {"channel", UiDriver::channel(name)}});
    ASSERT_TRUE(spawned.ok) << spawned.error << "\n" << app.output();
    auto typed = run.ui.invoke(
        "pty_write",
        {{"id", spawned.value},
         {"data", base64_encode("sleep 4711 & nohup sleep 4712 >/dev/null 2>&1 & sleep 4714\n")}});
    ASSERT_TRUE(typed.ok) << typed.error;
  }
  std::vector<pid_t> on_host;
  for (int i = 0; i < 600 && on_host.size() < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    on_host = shells_and_jobs_on_the_host(run.daemon.pid());
  }
  ASSERT_EQ(on_host.size(), 8u) << run.daemon.output();

  switch (GetParam()) {
    case Ending::sigterm:
      ASSERT_TRUE(app.signal_app(SIGTERM));
      break;
    case Ending::sigterm_to_its_group:
      ASSERT_TRUE(app.signal_app_group(SIGTERM));
      break;
    case Ending::sigint_to_its_group:
      ASSERT_TRUE(app.signal_app_group(SIGINT));
      break;
    case Ending::sighup_to_its_group:
      ASSERT_TRUE(app.signal_app_group(SIGHUP));
      break;
    case Ending::closing_its_window:
      run.ui.send("plugin:window|close");
      break;
    case Ending::sigterm_with_its_display:
      ASSERT_TRUE(app.end_display());
      ASSERT_TRUE(app.wait_for_display_end(60s));
      app.signal_app_group(SIGTERM);  // it may have ended already
      break;
  }
  auto leftovers = app.finish(false);
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app";
  EXPECT_TRUE(tunnel_processes(run.sshd.port()).empty());
  // A host that got no goodbye keeps them for the grace: an hour.
  std::vector<pid_t> running = on_host;
  for (int i = 0; i < 300 && !running.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::erase_if(running, [](pid_t pid) { return process_ended(pid); });
  }
  EXPECT_TRUE(running.empty()) << running.size() << " of " << on_host.size()
                               << " shells and jobs still run on the host\n"
                               << run.daemon.output();
}

INSTANTIATE_TEST_SUITE_P(EndedBy, AppWithRemoteShells,
                         ::testing::Values(Ending::sigterm, Ending::sigterm_to_its_group,
                                           Ending::sigint_to_its_group, Ending::sighup_to_its_group,
                                           Ending::closing_its_window,
                                           Ending::sigterm_with_its_display),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::sigterm:
                               return "Sigterm";
                             case Ending::sigterm_to_its_group:
                               return "SigtermToItsGroup";
                             case Ending::sigint_to_its_group:
                               return "SigintToItsGroup";
                             case Ending::sighup_to_its_group:
                               return "SighupToItsGroup";
                             case Ending::closing_its_window:
                               return "ClosingItsWindow";
                             case Ending::sigterm_with_its_display:
                               return "SigtermWithItsDisplay";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace velkor::test::e2e
