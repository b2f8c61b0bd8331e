#include "terminal/pty_backlog.h"

#include <utility>

namespace velkor::terminal {

nlohmann::ordered_json resume_reply_json(const PtyResumeReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["known"] = reply.known;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const PtyEvent& event : reply.events) events.push_back(to_json_value(event));
  out["events"] = std::move(events);
  out["more"] = reply.more;
  return out;
}

Result<PtyResumeReply> read_resume_reply(JsonValue value) {
  if (!value.is_object()) return Err("a terminal's resume reply must be a JSON object");
  auto [known, events, more] = value.find_all("known", "events", "more");
  if (!known.valid() || !known.is_bool()) return Err("`known` must be a boolean");
  if (!events.valid() || !events.is_array()) return Err("`events` must be an array");
  if (!more.valid() || !more.is_bool()) return Err("`more` must be a boolean");
  PtyResumeReply reply;
  reply.known = known.as_bool();
  reply.more = more.as_bool();
  for (JsonValue element : events.elements()) {
    auto event = read_pty_event(element);
    if (!event) return Err(event.error());
    if (!event->seq) return Err("an event of a resume reply has no `seq`");
    reply.events.push_back(std::move(*event));
  }
  return reply;
}

PtyBacklog::PtyBacklog(std::size_t keep) : keep_(keep) {}

PtyEvent PtyBacklog::record(PtyEvent event) {
  std::lock_guard lock(mutex_);
  event.seq = end_;
  const std::uint64_t size = raw_size(event);
  end_ += size;
  kept_.push_back(event);
  kept_bytes_ += size;
  // The newest message stays whatever its size.
  while (kept_bytes_ > keep_ && kept_.size() > 1) {
    kept_bytes_ -= raw_size(kept_.front());
    kept_.pop_front();
  }
  return event;
}

PtyResumeReply PtyBacklog::since(std::uint64_t from, std::size_t budget) const {
  PtyResumeReply reply;
  reply.known = true;
  std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  for (const PtyEvent& event : kept_) {
    const std::uint64_t size = raw_size(event);
    // Already there: wholly before `from` (an Exit is never).
    if (event.type == PtyEvent::Type::Data && *event.seq + size <= from) continue;
    if (taken > 0 && taken + size > budget) {
      reply.more = true;
      break;
    }
    reply.events.push_back(event);
    taken += size;
  }
  return reply;
}

}  // namespace velkor::terminal
