// The terminal map: open terminals by id. `PtyState` is the desktop's
// (managed state, built empty at start-up); the daemon keeps one of its own
// for all its connections, with each terminal's recent output in a backlog
// (a window that lost its link resumes from there), and for a while the
// backlogs of terminals it ended because their window was gone. The lock guards the map only — a
// lookup, an insertion, a removal — never a session's work: each session serialises its own writes,
// so a terminal that does not take its input holds up no other.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "terminal/pty_backlog.h"
#include "terminal/pty_session.h"
#include "util/async_mutex.h"

namespace velkor::terminal {

struct PtyState {
  AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
  // The daemon's terminals only; added and removed with their sessions.
  std::map<std::string, std::shared_ptr<PtyBacklog>> backlogs;
  // The daemon's terminals that it ended for a window that was gone: what
  // they printed, kept for that window's return for a while after.
  struct Ended {
    std::shared_ptr<PtyBacklog> backlog;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Ended> ended;
};

}  // namespace velkor::terminal
