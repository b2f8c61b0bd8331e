// What the tests' desktop clients share when they connect to a daemon: the
// variable that carries the daemon's token, and an event sink for the
// client's own connection events that nobody reads.
#pragma once

#include "base/daemon_events.h"
#include "base/event_sink.h"

namespace velkor::test {

inline constexpr const char* kDaemonTokenVariable = "VELKOR_DROM_DAEMON_TOKEN";

inline base::EventSink quiet_sink() {
  static base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  return base::EventSink::daemon(events);
}

}  // namespace velkor::test
