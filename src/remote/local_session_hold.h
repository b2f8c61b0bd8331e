// LocalSessionHold: the gate of the local project's agent session events
// while the window shows a host's project. A chat's output reaches only its
// own project: while the window is on a host (`hold`), the events of the
// local sessions are kept, per session and in order, and given to the page
// when the window is back on its local project (`release`); a host's own
// sessions are held by RemoteAgentSessions the other way round.
//
// A session's events are "acp:" events whose payload names its
// "sessionKey" (and "acp:disconnected", whose payload is the key). Every
// other event passes at once. Each session keeps at most `kHeldPerSession`
// events; past it the events that settle something (a turn's end, a
// question, the session's end, an error, its settings and usage) are still
// kept, the rest are dropped, and the page gets one notice of how many
// were dropped, where they were.
//
// Managed state on the desktop ("LocalSessionHold"); any thread. Events are
// passed on under the lock, in order (the page's sink only queues).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"

namespace velkor::remote {

class LocalSessionHold : public base::EventGate {
 public:
  static constexpr std::size_t kHeldPerSession = 4096;

  void offer(std::string_view name, nlohmann::ordered_json payload,
             const base::EventSink& page) override;

  // The window shows a host's project.
  void hold();
  // The window shows its local project again: what was kept goes to
  // `page`, each session's in order, and later events pass at once.
  void release(const base::EventSink& page);

  bool holding() const;
  // Events kept for `key` now (for tests).
  std::size_t held(const std::string& key) const;

 private:
  struct Entry {
    std::string name;
    nlohmann::ordered_json payload;
    std::uint64_t dropped_before = 0;  // events dropped just before this one
  };
  struct Session {
    std::deque<Entry> events;
    std::uint64_t dropped = 0;  // dropped since the last one kept
  };

  mutable std::mutex mutex_;
  bool held_ = false;
  std::map<std::string, Session> sessions_;
};

// The session key of an agent session event; empty for other events.
std::string local_session_key(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace velkor::remote
