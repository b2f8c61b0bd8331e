// The daemon's event broadcast: one `DaemonEvent` per emitted event, on a
// broadcast channel of 1,024 entries that every connected client's
// forwarder subscribes to (a receiver that falls further behind loses the
// oldest and is told how many). An event meant for one desktop names it
// (`audience`), and only that desktop's connections send it on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/broadcast.h"

namespace velkor::base {

struct DaemonEvent {
  std::string name;
  nlohmann::json payload;  // a JSON value: object keys in name order
  // The finished `ServerMsg` Event frame for this event, written once by the
  // daemon's EventSink and shared by every connection that forwards it.
  // Null for an event put on the broadcast by other means.
  std::shared_ptr<const std::string> frame;
  // The desktop whose work the event tells of (`EventAudience::name`): only
  // its connections send it. Null: every connection does (a plan's events).
  std::shared_ptr<const std::string> audience;
};

// The desktop a daemon sink emits for: its name, and what its events'
// payloads become before they are written for it (the daemon's names of
// the desktop's sessions turned back into the desktop's own). Any thread.
struct EventAudience {
  std::shared_ptr<const std::string> name;
  std::function<void(std::string_view event, nlohmann::json& payload)> localize;
};

inline constexpr std::size_t kDaemonEventCapacity = 1024;

using DaemonEventBroadcast = Broadcast<DaemonEvent>;

}  // namespace velkor::base
