// What the tests' desktop clients share when they connect to a daemon: the
// variable that carries the daemon's token, and an event sink for the
// client's own connection events that nobody reads.
#pragma once

#include "base/daemon_events.h"
#include "base/event_sink.h"

namespace velkor::test {

inline constexpr const char* kDaemonTokenVariable = "VELKOR_DROM_DAEMON_TOKEN";

inline app::EventSink quiet_sink() {
  static app::DaemonEventBroadcast events{app::kDaemonEventCapacity};
  return app::EventSink::daemon(events);
}

}  // namespace velkor::test
