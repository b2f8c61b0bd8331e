// EventBacklog: the recent events of one of the daemon's agent sessions,
// numbered one by one. Every event the session's sink emits passes through
// `record`, which writes its number ("seq", from 1) and the backlog's own
// name ("stream", unique in the daemon's life, so that a session made
// afresh under the same key is never read as the old one going on) into
// the payload, keeps it, and hands it on while still holding the lock, so
// that events leave in the order of their numbers. The oldest events are
// let go once more than `keep` bytes are kept; the newest stays whatever
// its size. Each is kept as the frame the sink wrote for it (written once,
// shared with the broadcast), so what is kept costs about the bytes
// counted, not a parsed tree of each.
//
// The backlog also notes when a prompt reached the session (`prompted`:
// the number the next event had then), so that a window whose prompt's
// call lost its link learns whether the host ever got it, and when its
// session ended ("acp:disconnected" through `record`), so that its
// holder can let it go some time after.
//
// A window whose link dropped asks with `since` for what came from the
// event it waits for on: what is still kept comes back in order, and what
// is not shows as the distance between where it asked and the first event
// returned (the window reports that as one gap).
//
// It keeps its events in the bounded backlog (util/bounded_backlog.h) the
// terminal's PtyBacklog (terminal/pty_backlog.h) keeps its output in: a
// terminal numbers bytes and joins small writes, an agent session numbers
// whole events, which the window must get whole.
//
// `AgentResumeReply` is the daemon's answer to `AcpResume`, with its JSON
// form. One backlog per window agent session, held by the daemon's session
// registry; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/bounded_backlog.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::base {

// One kept event: its name and its payload (a JSON object with "seq" and
// "stream").
struct NumberedEvent {
  std::uint64_t seq = 0;
  std::string name;
  nlohmann::json payload;
};

// What the daemon keeps of one session's events from a given number on.
struct EventResume {
  std::string stream;
  std::uint64_t next = 1;  // the number the next event will get
  std::vector<NumberedEvent> events;
  bool more = false;  // more is kept past the last event: ask again from there
  // The number the next event had when the latest prompt reached the
  // session (0: none did); unset from a daemon that does not say.
  std::optional<std::uint64_t> prompted;
};

// The daemon's answer to `AcpResume`. JSON form: {"known":bool,
// "active":bool,"stream":text,"next":n,"events":[{"event":name,
// "payload":object}…],"more":bool,"questions":[object…],"prompted":n}
// ("prompted" may be absent).
struct AgentResumeReply {
  bool known = false;   // the daemon keeps events of this session
  bool active = false;  // the session is live
  EventResume kept;
  // The permission questions still open, each as the payload of its
  // "acp:permission-request" (with its "seq"): they are asked again.
  std::vector<nlohmann::json> questions;
};

nlohmann::ordered_json agent_resume_reply_json(const AgentResumeReply& reply);
Result<AgentResumeReply> read_agent_resume_reply(JsonValue value);

class EventBacklog {
 public:
  // About this many bytes of events (counted as their written frames) are
  // kept per session.
  static constexpr std::size_t kDefaultKeep = kBacklogKeep;
  // A reply to `since` carries about this many bytes at most.
  static constexpr std::size_t kReplyBudget = kBacklogReplyBudget;

  // An event as sent to clients: the text of its `ServerMsg` Event frame.
  using Frame = std::shared_ptr<const std::string>;
  // Called under the backlog's lock with the numbered event; returns the
  // frame it wrote for it, which the backlog keeps (null: none is kept).
  using Send = std::function<Frame(std::string_view name, nlohmann::json payload)>;

  explicit EventBacklog(std::size_t keep = kDefaultKeep);

  const std::string& stream() const { return stream_; }

  // Numbers `payload` (an object; anything else is handed on unnumbered and
  // not kept), keeps it and hands it to `send`. Returns its number.
  std::uint64_t record(std::string_view name, nlohmann::json payload, const Send& send);
  // What is kept from number `from` on, at most about `budget` bytes of it.
  EventResume since(std::uint64_t from, std::size_t budget = kReplyBudget) const;

  // A prompt reached the session: its turn's events come from here on.
  void prompted();
  // When the session ended, once it has.
  std::optional<std::chrono::steady_clock::time_point> ended_at() const;
  // The bytes kept now, counted with what keeping each event costs.
  std::size_t kept_bytes() const;

 private:
  struct Kept {
    std::uint64_t seq = 0;
    Frame frame;
    // With the shared string's own block.
    std::size_t cost() const {
      return sizeof(Kept) + sizeof(std::string) + 2 * sizeof(void*) + frame->capacity();
    }
  };

  const std::string stream_;
  mutable std::mutex mutex_;
  BoundedBacklog<Kept> kept_;
  std::uint64_t next_ = 1;
  std::uint64_t prompted_ = 0;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
};

}  // namespace velkor::base
