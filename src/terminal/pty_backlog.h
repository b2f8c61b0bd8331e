// PtyBacklog: the recent output of one of the daemon's terminals, numbered
// by byte offset. Every message the terminal sends passes through `record`
// before it goes out, which gives it its "seq" (see PtyEvent) and keeps it;
// the oldest messages are let go once more than `keep` bytes are kept.
// Small messages are kept joined into pieces (a program that writes a byte
// at a time sends a message per byte: kept one by one they would cost many
// times their bytes, and a reply would be mostly framing). A
// window whose link dropped asks with `since` for what came after the last
// byte it has: what is still kept comes back in order, and what is not
// shows as the distance between where it asked and the first message
// returned (the window reports that as a gap).
//
// A terminal the daemon ends on its own (its window was gone past its
// grace) gets a note of why (`note_end`): its output ends with that notice
// before the `Exit`, and the backlog outlives the terminal for a while so
// that the window learns all of it when it comes back.
//
// One per terminal, held by the daemon's terminal map; thread-safe (the
// terminal's reader records, request handlers read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/pty_event.h"
#include "util/bounded_backlog.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::terminal {

// The daemon's answer to `PtyResume`. JSON form: {"known":bool,
// "events":[PtyEvent with "seq"…],"more":bool}.
struct PtyResumeReply {
  bool known = false;  // false: the daemon has no such terminal
  std::vector<PtyEvent> events;
  bool more = false;  // more is kept past the last event: ask again from there
};

nlohmann::ordered_json resume_reply_json(const PtyResumeReply& reply);
Result<PtyResumeReply> read_resume_reply(JsonValue value);

class PtyBacklog {
 public:
  // About `keep` bytes of output are kept.
  explicit PtyBacklog(std::size_t keep = kBacklogKeep);

  // Numbers `event` (Data: the offset of its first byte; Exit: the bytes
  // before it) and keeps it; returns it numbered.
  PtyEvent record(PtyEvent event);
  // What is kept from byte `from` on (`known` is true), at most about
  // `budget` bytes of it; the Exit once the terminal has ended.
  PtyResumeReply since(std::uint64_t from, std::size_t budget = kBacklogReplyBudget) const;

  // Why the daemon ends the terminal, told in its output before its `Exit`.
  void note_end(std::string why);
  // The note, once: the terminal's reader takes it as it sends the `Exit`.
  std::optional<std::string> take_end_note();

  // The bytes of output kept now.
  std::size_t kept_bytes() const;

 private:
  // Output from `seq` on (`bytes`), or the terminal's end.
  struct Piece {
    bool exit = false;
    std::int32_t code = 0;  // the Exit's
    std::uint64_t seq = 0;
    std::string bytes;
    std::size_t cost() const { return bytes.size(); }
  };

  // Messages are joined into pieces up to this size, a small part of `keep`
  // so that letting the oldest piece go lets little go at once.
  const std::size_t piece_size_;
  mutable std::mutex mutex_;
  BoundedBacklog<Piece> kept_;
  std::uint64_t end_ = 0;  // the offset of the next byte
  std::optional<std::string> end_note_;
};

}  // namespace velkor::terminal
