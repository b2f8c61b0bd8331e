// PtyLeases: which of the daemon's terminals a window still has. A
// connection holds a terminal from the moment it opens, writes to, resizes
// or resumes it. When a connection ends, each terminal it held and no other
// connection holds:
//   - ends at once when the window closed the link on purpose (a WebSocket
//     close: `remote_disconnect`, or the desktop's own end);
//   - waits `grace` when the link dropped (a lost tunnel, a sleeping
//     laptop), for a window to come back and hold it again, then ends.
// A terminal killed by a window is simply let go.
//
// Owned by the daemon's server; thread-safe. Ending a terminal runs
// `pty_kill_impl` on the daemon's terminal map, as a task on `executor`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "terminal/pty_state.h"

namespace velkor::terminal {

class PtyLeases : public std::enable_shared_from_this<PtyLeases> {
 public:
  // How long a terminal waits for its window after a dropped link.
  static constexpr std::chrono::seconds kDefaultGrace{120};

  enum class Release { killed, closed, dropped };

  PtyLeases(std::shared_ptr<PtyState> terminals, boost::asio::any_io_executor executor,
            std::chrono::milliseconds grace = kDefaultGrace);

  // One more connection holds `id` (call once per connection).
  void hold(const std::string& id);
  // A connection that held `id` no longer does, for the reason given.
  void release(const std::string& id, Release why);

  // Terminals held by at least one connection, or waiting out their grace.
  std::size_t tracked() const;

 private:
  struct Lease {
    int holders = 0;
    std::uint64_t generation = 0;  // bumped by each hold: a pending end is void
  };
  void end_terminal(const std::string& id);

  const std::shared_ptr<PtyState> terminals_;
  const boost::asio::any_io_executor executor_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  std::map<std::string, Lease> leases_;
};

}  // namespace velkor::terminal
