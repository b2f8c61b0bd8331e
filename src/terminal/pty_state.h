// PtyState: the desktop's open terminals by id. Built empty at start-up and
// kept as managed state.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace velkor::terminal {

struct PtySession {};

struct PtyState {
  std::mutex mutex;
  std::map<std::string, PtySession> sessions;
};

}  // namespace velkor::terminal
