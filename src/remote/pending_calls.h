// PendingCalls: the calls of one connection waiting for their reply, by
// request id, with the deadlines of those that have a limit; and
// LiveConnection, what a call needs of the open connection.
//
// One PendingCalls per connection, shared (shared_ptr) by the client's
// connection record, its calls and the connection's tasks; every member may
// be used from any thread (one mutex, never held while a call is answered).
// Calls register and give up from their own threads; the reader answers
// them, the link's clock expires them and the reader drains what is left when
// the link ends, all on the link's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "proto/messages.h"
#include "remote/ws_transport.h"
#include "util/oneshot.h"
#include "util/runtime.h"

namespace velkor::remote {

// What a call gets: the reply, or nothing when its limit passed first.
using CallReply = std::optional<proto::WsResponse>;

// Closed once the reader has drained it, so a call that registers afterwards
// is answered at once instead of waiting forever. Deadlines are kept in
// arrival order: every call of a connection has the same limit.
class PendingCalls {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` empty: the call waits without one. Returns how many calls are
  // waiting now, this one included; none once closed. A call already
  // registered under `id` is replaced (and answered "sender dropped").
  std::optional<std::size_t> insert(std::uint64_t id, OneshotSender<CallReply> tx,
                                    std::optional<Clock::duration> limit);

  // The connection's thread stays awake for the reply to `id` while it is
  // still waited for.
  void expect_quick_reply(std::uint64_t id, QuickWait wait);

  // Takes the call `id` off the list; none when it was answered already.
  std::optional<OneshotSender<CallReply>> take(std::uint64_t id);

  // Answers every call whose deadline is past with nothing; returns the
  // next deadline still ahead.
  std::optional<Clock::time_point> expire(Clock::time_point now);

  // Answers every call left with the error `message` and closes the list.
  void drain(const std::string& message);
  bool drained();

 private:
  std::mutex m_;
  bool closed_ = false;
  std::map<std::uint64_t, OneshotSender<CallReply>> entries_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  // Calls whose reply the connection's thread stays awake for; each goes
  // with its entry.
  std::map<std::uint64_t, QuickWait> quick_reads_;
};

// A call holds it only while it sends its request; once the connection is
// dropped and the last call lets go, `in_use` goes with it and the link is
// closed (WsLink::close_when_released).
struct LiveConnection {
  LiveConnection(std::uint64_t g, std::shared_ptr<WsLink> l, std::shared_ptr<PendingCalls> p,
                 std::chrono::milliseconds limit, OneshotSender<bool> use)
      : generation(g),
        link(std::move(l)),
        pending(std::move(p)),
        call_limit(limit),
        in_use(std::move(use)) {}

  std::uint64_t generation;
  std::shared_ptr<WsLink> link;
  std::shared_ptr<PendingCalls> pending;
  std::atomic<std::uint64_t> next_id{1};
  std::chrono::milliseconds call_limit;
  OneshotSender<bool> in_use;  // never sent: dropped
};

}  // namespace velkor::remote
