// A command harness's remote window on the real daemon: the table that says
// which window is remote and where, and the client the commands' remote
// branch sends through, both handed to the harness; the client is linked to
// a daemon process of its own for the object's life.
#pragma once

#include <memory>
#include <utility>

#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"

namespace velkor::test {

struct DaemonWindow {
  explicit DaemonWindow(CommandHarness& h, DaemonProcessOptions options = {})
      : daemon(std::move(options)), link(client, h.executor(), daemon.url(), daemon.token()) {
    h.manage(projects);
    h.manage(client);
  }

  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  DaemonProcess daemon;
  DaemonLink link;
};

}  // namespace velkor::test
