// The app with its window on a host: a real sshd on loopback standing for
// the host, the real daemon there, the ssh client on the app's PATH, and the
// real app under Xvfb driven through its UI page.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/real_daemon.h"
#include "support/sshd_fixture.h"
#include "support/ui_driver.h"

namespace velkor::test::e2e {

struct AppOnAHost {
  // `events`: what the page listens to; `on_host`: the host daemon's
  // options (its home is the host's).
  explicit AppOnAHost(std::vector<std::string> events, DaemonProcessOptions on_host = {})
      : client(sshd.client_options()),
        daemon(with_home(std::move(on_host), sshd)),
        ui(std::move(events)) {}

  static DaemonProcessOptions with_home(DaemonProcessOptions options, const Sshd& server) {
    options.home = server.remote_home();
    return options;
  }

  // The local project the window names.
  std::filesystem::path project() const { return app.dir() / "project"; }

  // Starts the app (it finds the ssh client above on its PATH) and waits
  // until its page is connected.
  void start() {
    app.env()["PATH"] = std::getenv("PATH");
    ASSERT_TRUE(ui.error().empty()) << ui.error();
    ui.give_up_when([&] { return app.exited(); });
    std::filesystem::create_directories(project());
    app.start();
    for (int i = 0; i < 1800 && !ui.page_connected() && !app.exited(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ui.page_connected()) << app.output();
  }

  // Puts the window on the host's `remote_project` through an ssh tunnel.
  UiDriver::Reply use_host(const std::filesystem::path& remote_project) {
    return ui.invoke("remote_use_remote", {{"host", sshd.host()},
                                           {"user", sshd.user()},
                                           {"port", sshd.port()},
                                           {"localPath", project().string()},
                                           {"wsUrl", "ws://127.0.0.1:1"},
                                           {"remoteProjectPath", remote_project.string()},
                                           {"githubUrl", ""},
                                           {"tunnel", true},
                                           {"remoteWsPort", daemon.port()}});
  }

  Sshd sshd;
  SshClientOnPath client;
  DaemonProcess daemon;
  DesktopRun app;
  UiDriver ui;
};

}  // namespace velkor::test::e2e
