// WindowLeases: what each window still has in the daemon — its terminals
// and the agent sessions it started. A connection holds a thing from the
// moment it opens it or names it in a request (a terminal it writes to,
// resizes or resumes; a session it initialises or prompts). When a
// connection ends, each thing it held and no other connection holds (nor
// waits for within its grace):
//   - ends at once when the window closed the link on purpose (a WebSocket
//     close: `remote_disconnect`, or the desktop's own end);
//   - waits `grace` when the link dropped (a lost tunnel, a sleeping
//     laptop), for a window to come back and hold it again, then ends.
// A thing the window ended itself (a killed terminal, a shut-down session)
// is simply let go.
//
// Things are named by a key ("pty:<id>", "acp:<session key>") and each is
// held with the way it ends, run as a task on `executor`. Owned by the
// daemon's server; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velkor::daemon {

class WindowLeases : public std::enable_shared_from_this<WindowLeases> {
 public:
  // How long a window's things wait for it after a dropped link.
  static constexpr std::chrono::seconds kDefaultGrace{120};

  enum class Release { ended, closed, dropped };
  using End = std::function<boost::asio::awaitable<void>()>;

  WindowLeases(boost::asio::any_io_executor executor,
               std::chrono::milliseconds grace = kDefaultGrace);

  // One more connection holds `key` (call once per connection); `end` ends
  // it when the last holder lets it go.
  void hold(const std::string& key, End end);
  // A connection that held `key` no longer does, for the reason given.
  void release(const std::string& key, Release why);

  // Things held by at least one connection, or waiting out their grace.
  std::size_t tracked() const;

 private:
  struct Lease {
    int holders = 0;
    int graces = 0;  // dropped links whose grace has not run out
    End end;
  };
  void end_now(End end);

  const boost::asio::any_io_executor executor_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  std::map<std::string, Lease> leases_;
};

}  // namespace velkor::daemon
