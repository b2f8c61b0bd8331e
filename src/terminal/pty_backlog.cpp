/*
 * Numbers a terminal's output by byte offset, keeps the recent part and hands back what a client
 * missed, along with the JSON form of that answer. `record` advances one running offset under the
 * lock and joins small messages into pieces; `since` turns kept pieces back into events, so
 * message boundaries may differ from those recorded.
 */
#include "terminal/pty_backlog.h"

#include <algorithm>
#include <utility>

#include "util/base64.h"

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
    // Without an offset the reader could not place the event or notice a gap, so one such event
    // rejects the whole reply.
    if (!event->seq) return Err("an event of a resume reply has no `seq`");
    reply.events.push_back(std::move(*event));
  }
  return reply;
}

namespace {

constexpr std::size_t kLargestPiece = 4096;

}  // namespace

// A `keep` of 8000 gives pieces of at most 1000 joined bytes; from 32768 on the cap of 4096
// applies. A larger single message still becomes one piece.
PtyBacklog::PtyBacklog(std::size_t keep)
    : piece_size_(std::min(kLargestPiece, keep / 8)), kept_(keep) {}

PtyEvent PtyBacklog::record(PtyEvent event) {
  // Decoded outside the lock; what does not decode is kept as no bytes.
  std::string bytes;
  if (event.type == PtyEvent::Type::Data) bytes = base64_decode(event.data).value_or("");
  std::lock_guard lock(mutex_);
  event.seq = end_;
  const std::uint64_t size = raw_size(event);
  end_ += size;
  const bool exit = event.type == PtyEvent::Type::Exit;
  const Piece* last = kept_.newest();
  // Joined bytes must be contiguous. A message that did not decode can still move `end_` while
  // adding no bytes, so the next one fails the offset test and starts a piece at its own `seq`.
  if (!exit && last && !last->exit && last->bytes.size() + bytes.size() <= piece_size_ &&
      last->seq + last->bytes.size() == *event.seq) {
    kept_.change_newest([&bytes](Piece& piece) { piece.bytes += bytes; });
  } else {
    kept_.add(Piece{exit, event.code, *event.seq, std::move(bytes)});
  }
  return event;
}

PtyResumeReply PtyBacklog::since(std::uint64_t from, std::size_t budget) const {
  PtyResumeReply reply;
  reply.known = true;
  std::lock_guard lock(mutex_);
  // Pieces come back whole: one at 100 with 50 bytes is skipped for `from` 150, but for 120 it is
  // returned with `seq` 100. `budget` counts decoded bytes, not base64.
  reply.more = kept_.read(
      budget,
      // Already there: wholly before `from` (an Exit is never).
      [from](const Piece& piece) { return !piece.exit && piece.seq + piece.bytes.size() <= from; },
      [](const Piece& piece) { return piece.bytes.size(); },
      [&reply](const Piece& piece) {
        PtyEvent event =
            piece.exit ? PtyEvent::exit(piece.code) : PtyEvent::output(base64_encode(piece.bytes));
        event.seq = piece.seq;
        reply.events.push_back(std::move(event));
      });
  return reply;
}

void PtyBacklog::note_end(std::string why) {
  std::lock_guard lock(mutex_);
  end_note_ = std::move(why);
}

std::optional<std::string> PtyBacklog::take_end_note() {
  std::lock_guard lock(mutex_);
  return std::exchange(end_note_, std::nullopt);
}

std::size_t PtyBacklog::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_.kept_bytes();
}

}  // namespace velkor::terminal
