/*
 * Passes an agent event to the page or queues it under its session key, and later replays the
 * queues. `offer` decides by that key and the flag that `hold` sets and `release` clears. All of
 * them take one mutex, so a session's event arriving during a replay waits for it to end and
 * cannot overtake older ones.
 */
#include "remote/local_session_hold.h"

#include <array>

namespace velkor::remote {

namespace {

// Events that settle something the page shows: kept past the bound.
bool settles(std::string_view name) {
  constexpr std::array<std::string_view, 7> kSettling{
      "acp:turn-complete", "acp:permission-request", "acp:disconnected", "acp:agent-error",
      "acp:config-update", "acp:usage-update",       "acp:plan-update"};
  for (std::string_view settling : kSettling) {
    if (name == settling) return true;
  }
  return false;
}

void tell_dropped(const base::EventSink& page, const std::string& key, std::uint64_t dropped) {
  page.emit_json(
      "acp:message-chunk",
      nlohmann::ordered_json{{"sessionKey", key},
                             {"text", "\n\n[" + std::to_string(dropped) +
                                          (dropped == 1 ? " event of this session was"
                                                        : " events of this session were") +
                                          " dropped while the window showed another project]\n\n"},
                             {"done", false}});
}

}  // namespace

std::string local_session_key(std::string_view name, const nlohmann::ordered_json& payload) {
  if (!name.starts_with("acp:")) return {};
  // Has to come before the object check: this payload is a bare string, which that check would
  // turn into an empty key.
  if (name == "acp:disconnected" && payload.is_string()) return payload.get<std::string>();
  if (!payload.is_object()) return {};
  auto key = payload.find("sessionKey");
  if (key == payload.end() || !key->is_string()) return {};
  return key->get<std::string>();
}

void LocalSessionHold::offer(std::string_view name, nlohmann::ordered_json payload,
                             const base::EventSink& page) {
  std::string key = local_session_key(name, payload);
  std::lock_guard lock(mutex_);
  // An empty key passes even while holding, since there is no session to queue it under.
  if (!held_ || key.empty()) {
    page.emit_json(name, std::move(payload));
    return;
  }
  Session& session = sessions_[key];
  // With 4096 events kept, three message chunks only raise `dropped` to 3. A following
  // "acp:turn-complete" is still queued, carrying 3 as its `dropped_before`, and the count
  // restarts at 0. Settling events can therefore take a queue past the bound.
  if (session.events.size() >= kHeldPerSession && !settles(name)) {
    ++session.dropped;
    return;
  }
  session.events.push_back(Entry{std::string(name), std::move(payload), session.dropped});
  session.dropped = 0;
}

void LocalSessionHold::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void LocalSessionHold::release(const base::EventSink& page) {
  std::lock_guard lock(mutex_);
  held_ = false;
  auto sessions = std::move(sessions_);
  sessions_.clear();
  // Sessions are replayed one after another in key order, so the arrival order between different
  // sessions is not kept.
  for (auto& [key, session] : sessions) {
    for (Entry& entry : session.events) {
      if (entry.dropped_before != 0) tell_dropped(page, key, entry.dropped_before);
      page.emit_json(entry.name, std::move(entry.payload));
    }
    // Drops after the last kept event have no later entry to carry their count.
    if (session.dropped != 0) tell_dropped(page, key, session.dropped);
  }
}

bool LocalSessionHold::holding() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t LocalSessionHold::held(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second.events.size();
}

}  // namespace velkor::remote
