/*
 * Numbers the events of one stream as they are sent and keeps their finished frames, so that a
 * client can later ask for what it missed. `record` stamps and sends under the lock, `since` reads
 * kept frames back from a given number on, and the two JSON functions write such an answer and
 * read it again. An event's number travels inside its payload, as `seq`, so the writer adds no
 * field for it and the reader takes it from there.
 */
#include "base/event_backlog.h"

#include <array>
#include <atomic>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace velkor::base {

namespace {

// Unique in this process, and with the process's random part unlike the
// names of an earlier daemon's backlogs.
std::string fresh_stream_name() {
  // Drawn once per process and padded to 16 hex digits: draws of 1 and 2 give `0000000100000002`,
  // and the first backlog's name then ends in `-1`.
  static const std::uint64_t process_part = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:016x}-{}", process_part, ++counter);
}

}  // namespace

nlohmann::ordered_json agent_resume_reply_json(const AgentResumeReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["known"] = reply.known;
  out["active"] = reply.active;
  out["stream"] = reply.kept.stream;
  out["next"] = reply.kept.next;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const NumberedEvent& event : reply.kept.events) {
    events.push_back(nlohmann::ordered_json{{"event", event.name},
                                            {"payload", nlohmann::ordered_json(event.payload)}});
  }
  out["events"] = std::move(events);
  out["more"] = reply.kept.more;
  nlohmann::ordered_json questions = nlohmann::ordered_json::array();
  for (const auto& question : reply.questions)
    questions.push_back(nlohmann::ordered_json(question));
  out["questions"] = std::move(questions);
  // Left out when unset, which the reader accepts; the other keys are required there.
  if (reply.kept.prompted) out["prompted"] = *reply.kept.prompted;
  return out;
}

Result<AgentResumeReply> read_agent_resume_reply(JsonValue value) {
  if (!value.is_object()) return Err("an agent session's resume reply must be a JSON object");
  auto [known, active, stream, next, events, more, questions] =
      value.find_all("known", "active", "stream", "next", "events", "more", "questions");
  if (!known.valid() || !known.is_bool()) return Err("`known` must be a boolean");
  if (!active.valid() || !active.is_bool()) return Err("`active` must be a boolean");
  if (!stream.valid() || !stream.is_string()) return Err("`stream` must be a string");
  if (!next.valid() || next.kind() != JsonKind::unsigned_) return Err("`next` must be a count");
  if (!events.valid() || !events.is_array()) return Err("`events` must be an array");
  if (!more.valid() || !more.is_bool()) return Err("`more` must be a boolean");
  if (!questions.valid() || !questions.is_array()) return Err("`questions` must be an array");
  AgentResumeReply reply;
  if (auto prompted = value.find("prompted"); prompted.valid()) {
    if (prompted.kind() != JsonKind::unsigned_) return Err("`prompted` must be a count");
    reply.kept.prompted = prompted.as_uint64();
  }
  reply.known = known.as_bool();
  reply.active = active.as_bool();
  reply.kept.stream = std::string(stream.as_string());
  reply.kept.next = next.as_uint64();
  reply.kept.more = more.as_bool();
  for (JsonValue element : events.elements()) {
    // An element that is not an object yields two empty values, so the check below refuses it with
    // the same message.
    auto [name, payload] =
        element.is_object() ? element.find_all("event", "payload") : std::array<JsonValue, 2>{};
    if (!name.valid() || !name.is_string() || !payload.valid() || !payload.is_object())
      return Err("an event of a resume reply must have an `event` name and a `payload` object");
    auto seq = payload.find("seq");
    if (!seq.valid() || seq.kind() != JsonKind::unsigned_)
      return Err("an event of a resume reply has no `seq`");
    reply.kept.events.push_back(
        NumberedEvent{seq.as_uint64(), std::string(name.as_string()), to_json(payload)});
  }
  for (JsonValue question : questions.elements()) {
    if (!question.is_object()) return Err("a question of a resume reply must be an object");
    reply.questions.push_back(to_json(question));
  }
  return reply;
}

EventBacklog::EventBacklog(std::size_t keep) : stream_(fresh_stream_name()), kept_(keep) {}

std::uint64_t EventBacklog::record(std::string_view name, nlohmann::json payload,
                                   const Send& send) {
  // Held across `send`, so that events from concurrent callers go out and are kept in the order of
  // their numbers.
  std::lock_guard lock(mutex_);
  // A payload that is not an object has no place for a number, so the event is sent but not kept,
  // and 0 is returned. Only the first disconnect sets the end time.
  if (!payload.is_object()) {
    if (name == "acp:disconnected" && !ended_at_) ended_at_ = std::chrono::steady_clock::now();
    send(name, std::move(payload));
    return 0;
  }
  const std::uint64_t seq = next_++;
  payload["seq"] = seq;
  payload["stream"] = stream_;
  // An event whose frame is null is not kept though its number is used up, so the kept numbers may
  // have gaps.
  if (Frame frame = send(name, std::move(payload))) kept_.add(Kept{seq, std::move(frame)});
  return seq;
}

EventResume EventBacklog::since(std::uint64_t from, std::size_t budget) const {
  EventResume out;
  out.stream = stream_;
  // The frames are shared: they are read back once the sink may write again.
  std::vector<Kept> picked;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock as the frames, so `next` agrees with them: no event can be recorded
    // in between.
    out.next = next_;
    out.prompted = prompted_;
    // The budget is measured in frame bytes; with `from` at 5, the first test matches event 4 but
    // not event 5.
    out.more = kept_.read(
        budget, [from](const Kept& kept) { return kept.seq < from; },
        [](const Kept& kept) { return kept.frame->size(); },
        [&picked](const Kept& kept) { picked.push_back(kept); });
  }
  for (const Kept& kept : picked) {
    nlohmann::json frame = nlohmann::json::parse(*kept.frame);
    out.events.push_back(
        NumberedEvent{kept.seq, frame["channel"].get<std::string>(), std::move(frame["payload"])});
  }
  return out;
}

void EventBacklog::prompted() {
  std::lock_guard lock(mutex_);
  // Marks the number the next numbered event will get: with `next_` at 12, events from 12 on were
  // recorded after the prompt.
  prompted_ = next_;
}

std::optional<std::chrono::steady_clock::time_point> EventBacklog::ended_at() const {
  std::lock_guard lock(mutex_);
  return ended_at_;
}

std::size_t EventBacklog::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_.kept_bytes();
}

}  // namespace velkor::base
