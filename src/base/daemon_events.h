// The daemon's event broadcast: one `DaemonEvent` per emitted event, on a
// broadcast channel of 1,024 entries that every connected client's
// forwarder subscribes to (a receiver that falls further behind loses the
// oldest and is told how many).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
};

inline constexpr std::size_t kDaemonEventCapacity = 1024;

using DaemonEventBroadcast = Broadcast<DaemonEvent>;

}  // namespace velkor::base
