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
// The daemon numbers each terminal's messages by byte offset ("seq") and
// keeps its recent output. A bridge knows the offset of the next byte it
// waits for: a message it already has (sent again) is dropped. When a new
// link to the daemon comes up, the bridges of terminals on that link's host
// are resumed (a terminal is asked about only of the host it was opened
// on; one on a host the window left waits for its return): each asks the
// daemon for what came after the last byte it has, and the messages of the
// new link wait until that answer is in. What the daemon no longer keeps
// reaches the page as one notice line in the terminal (`PtyEvent::gap`,
// with the number of bytes lost); a terminal the daemon no longer has (it
// was restarted, or ended it too long ago) gets a notice saying so and an
// `Exit` of unknown status (-1), and its bridge ends. One the daemon ended
// while its window was away comes back with its output, the daemon's
// notice of why, and its program's real status.
//
// Managed state on the desktop; any thread. `send` callbacks are called
// under the bridge's lock, in event order: they must not block (the page's
// channel only queues). The page's messages never carry "seq".
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "remote/ws_client.h"
#include "terminal/pty_backlog.h"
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

  // A new link to the daemon of `host` is about to carry events: from now
  // on each bridge of a terminal on that host holds the messages that come
  // past the byte it waits for until its resume is done. Returns each such
  // bridge's id and that byte's offset. Terminals of other hosts are left
  // as they are, for the window's return there.
  std::vector<std::pair<std::string, std::uint64_t>> begin_resume(const std::string& host = {});
  // The daemon's answer for terminal `id`: none when it could not be asked
  // (the next link asks again); an error answer ends the resume with what
  // has come since. Returns the offset to ask from again when the daemon
  // has more.
  std::optional<std::uint64_t> finish_resume(const std::string& id,
                                             const std::optional<Result<PtyResumeReply>>& reply);

  // The window left `host` on purpose and the host took the goodbye: it
  // has ended the window's terminals there. Each gets a notice saying so
  // and an `Exit` of unknown status (-1), and its bridge ends. Terminals of
  // other hosts stay.
  void left_host(const std::string& host);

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
  struct Bridge {
    PtySend send;
    std::string host;        // the host of the link it was opened on
    std::uint64_t next = 0;  // the offset of the next byte it waits for
    bool resuming = false;
    std::map<std::uint64_t, PtyEvent> early;  // past `next` while resuming
    bool let_go = false;                      // messages past `next` were let go: `early` was full
  };
  // Under `mutex_`. True when the bridge ended.
  static bool deliver(Bridge& bridge, bool exit, const nlohmann::json& payload);
  static bool deliver_event(Bridge& bridge, PtyEvent event);
  static bool flush_early(Bridge& bridge);
  void prune_locked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::map<std::string, Bridge, std::less<>> bridges_;
  std::map<std::string, Held, std::less<>> held_;
  std::string host_;  // the host of the latest link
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

// Asks the daemon, for each terminal `begin_resume` listed, for what it
// missed, and hands the answers to the bridge.
boost::asio::awaitable<void> resume_remote_terminals(
    std::shared_ptr<remote::WsClient> client, std::shared_ptr<RemotePtyBridge> bridge,
    std::vector<std::pair<std::string, std::uint64_t>> terminals);

// Makes `bridge` the desktop's road for the terminals of `client`: it takes
// their events, and every new link resumes them.
void attach_remote_pty_bridge(const std::shared_ptr<remote::WsClient>& client,
                              const std::shared_ptr<RemotePtyBridge>& bridge);

}  // namespace velkor::terminal
