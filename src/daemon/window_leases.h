// WindowLeases: what each window still has in the daemon — its terminals
// and the agent sessions it started. A connection holds a thing from the
// moment it opens it or names it in a request (a terminal it writes to,
// resizes or resumes; a session it initialises or prompts). Connections
// name their window (one id per desktop client, the same across its
// reconnects; a connection that names none is a window of its own). When a
// connection ends, each thing it held and no other connection holds (nor
// waits for within its grace):
//   - ends at once when the window closed the link on purpose (a WebSocket
//     close: `remote_disconnect`, or the desktop's own end), whatever graces
//     earlier drops of that same window started; the connections of that
//     window that the daemon still counts hold it no longer;
//   - waits `grace` when the link dropped (a lost tunnel, a sleeping
//     laptop), for a window to come back and hold it again, then ends (its
//     `abandoned` ending when it has one).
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
#include <set>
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

  // One more connection of `window` holds `key` (call once per
  // connection); `end` ends it when its holders let it go, `abandoned` (when
  // set) when a dropped window's grace runs out instead.
  void hold(const std::string& key, const std::string& window, End end, End abandoned = {});
  // A connection of `window` that held `key` no longer does, for the reason
  // given.
  void release(const std::string& key, const std::string& window, Release why);
  // `window` closed a link on purpose: everything it holds, or waits for
  // within a grace, over any of its links, and no other window holds or
  // waits for, ends now; the rest no longer counts it.
  void close_window(const std::string& window);

  // Things held by at least one connection, or waiting out their grace.
  std::size_t tracked() const;

 private:
  struct Lease {
    std::map<std::string, int> holders;  // by window: its connections that hold it
    // By window: the dropped links whose grace has not run out.
    std::map<std::string, std::set<std::uint64_t>> graces;
    End end;
    End abandoned;
  };
  void end_now(End end);
  void grace_over(const std::string& key, const std::string& window, std::uint64_t grace);

  const boost::asio::any_io_executor executor_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex mutex_;
  std::map<std::string, Lease> leases_;
  std::uint64_t next_grace_ = 0;
};

}  // namespace velkor::daemon
