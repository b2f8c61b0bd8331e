// The desktop's side of terminals that run in the daemon. The daemon sends a
// terminal's output as the events "pty:{id}:data" and "pty:{id}:exit"; the
// bridge takes every daemon event from the WsClient (its event observer, in
// arrival order) and puts those of each remote terminal into the page's
// channel for it, as the same `PtyEvent` messages a local terminal sends.
//
// The daemon's reader starts before the spawn's reply leaves, so a
// terminal's first output can arrive before its id is known here: events
// of an id without a bridge are held (a bounded number, for a short while)
// and handed over, in order, when the bridge for that id is installed. A
// bridge ends at its terminal's first exit event, whether that arrives
// before or after the install.
//
// Managed state on the desktop; any thread. `send` callbacks are called
// under the bridge's lock, in event order: they must not block (the page's
// channel only queues).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "remote/ws_client.h"
#include "terminal/pty_event.h"
#include "util/result.h"

namespace velkor::terminal {

class RemotePtyBridge {
 public:
  // Events held for one unknown id at most, and for how long.
  static constexpr std::size_t kHeldPerTerminal = 4096;
  static constexpr std::size_t kHeldTerminals = 64;
  static constexpr std::chrono::seconds kHoldFor{60};

  // One daemon event (every name comes here; others than a terminal's are
  // ignored).
  void on_event(std::string_view name, const nlohmann::json& payload);

  // From now on the terminal's events go to `send`, starting with those
  // held for it. A payload that does not read as a `PtyEvent` is dropped;
  // the first exit event (readable or not) ends the bridge.
  void install_remote_pty_bridge(const std::string& id, PtySend send);

  // Bridges open, and ids with events held (for tests).
  std::size_t bridges() const;
  std::size_t held_terminals() const;

 private:
  struct Held {
    std::chrono::steady_clock::time_point since;
    std::deque<std::pair<bool, nlohmann::json>> events;  // (is exit, payload)
  };
  // Under `mutex_`. True when the bridge ended.
  static bool deliver(const PtySend& send, bool exit, const nlohmann::json& payload);
  void prune_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, PtySend, std::less<>> bridges_;
  std::map<std::string, Held, std::less<>> held_;
};

// A terminal id as the daemon makes them: a UUID v4 in canonical lower-case
// form. Ids from the wire become event names, so nothing else is accepted.
bool is_terminal_id(std::string_view id);

// The remote branch of `pty_spawn`: asks the daemon to open the terminal
// and, once its id is back, installs the bridge for it. "unexpected
// pty_spawn response: {}" for a reply of another kind than Text.
boost::asio::awaitable<Result<std::string>> pty_spawn_remote(
    std::shared_ptr<remote::WsClient> client, std::shared_ptr<RemotePtyBridge> bridge,
    proto::ops::PtySpawn request, PtySend send);

}  // namespace velkor::terminal
