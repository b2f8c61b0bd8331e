// The daemon's event broadcast: one `DaemonEvent` per emitted event, on a
// broadcast channel of 1,024 entries that every connected client's
// forwarder subscribes to (a receiver that falls further behind loses the
// oldest and is told how many).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "util/broadcast.h"

namespace velkor::app {

struct DaemonEvent {
  std::string name;
  nlohmann::json payload;  // a JSON value: object keys in name order
};

inline constexpr std::size_t kDaemonEventCapacity = 1024;

using DaemonEventBroadcast = Broadcast<DaemonEvent>;

}  // namespace velkor::app
