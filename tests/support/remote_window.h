// A window of a test's command harness made remote and served by a real
// daemon: the harness's client connected to the daemon (a DaemonProcess or
// an InProcessDaemon, see support/real_daemon.h) for the object's life, and
// the window's project given by its local root and its path on the host.
//
// Any harness with a `client`, a `projects` and an `executor()` serves
// (test::Dispatch, test::SessionHarness). The harness and the daemon must
// outlive the object; declare it after both.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/event_sink.h"
#include "remote/active_project.h"
#include "support/real_daemon.h"

namespace velkor::test {

class RemoteWindow {
 public:
  template <typename Harness, typename Daemon>
  RemoteWindow(Harness& harness, const Daemon& daemon, remote::RemoteProject project,
               std::optional<base::EventSink> sink = std::nullopt,
               const std::string& window = "main")
      : link_(harness.client, harness.executor(), daemon.url(), daemon.token(), std::move(sink)) {
    harness.projects->set_remote(window, std::move(project));
  }

 private:
  DaemonLink link_;
};

}  // namespace velkor::test
