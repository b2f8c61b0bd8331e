/*
 * Keeps the sender of each waiting call by id until `take`, `expire` or `drain` removes it. The
 * removal happens under the lock, so only one of them gets a given sender. `take` leaves the
 * call's deadline queued, and `expire` discards it on reaching the front.
 */
#include "remote/pending_calls.h"

#include <vector>

namespace velkor::remote {

void PendingCalls::expect_quick_reply(std::uint64_t id, QuickWait wait) {
  std::lock_guard lock(m_);
  // The reply may have been taken already; a wait stored then would have no entry to be removed
  // with.
  if (entries_.count(id) != 0) quick_reads_.emplace(id, std::move(wait));
}

std::optional<std::size_t> PendingCalls::insert(std::uint64_t id, OneshotSender<CallReply> tx,
                                                std::optional<Clock::duration> limit) {
  // Declared before the lock guard, so it is destroyed after the mutex is released.
  std::optional<OneshotSender<CallReply>> replaced;  // closed outside the lock
  std::lock_guard lock(m_);
  if (closed_) return std::nullopt;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(tx);
  } else {
    entries_.emplace(id, std::move(tx));
  }
  if (limit) deadlines_.emplace_back(Clock::now() + *limit, id);
  return entries_.size();
}

std::optional<OneshotSender<CallReply>> PendingCalls::take(std::uint64_t id) {
  std::lock_guard lock(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  std::optional<OneshotSender<CallReply>> out(std::move(it->second));
  entries_.erase(it);
  quick_reads_.erase(id);
  return out;
}

std::optional<PendingCalls::Clock::time_point> PendingCalls::expire(Clock::time_point now) {
  std::vector<OneshotSender<CallReply>> due;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(m_);
    while (!deadlines_.empty()) {
      auto [deadline, id] = deadlines_.front();
      auto it = entries_.find(id);
      if (it == entries_.end()) {  // answered already
        deadlines_.pop_front();
        continue;
      }
      // The front is the earliest, so the scan can stop here. With deadlines at 10, 12 and 15 and
      // `now` at 12, the first two expire and 15 is returned.
      if (deadline > now) {
        next = deadline;
        break;
      }
      due.push_back(std::move(it->second));
      entries_.erase(it);
      quick_reads_.erase(id);
      deadlines_.pop_front();
    }
  }
  for (auto& tx : due) std::move(tx).send(std::nullopt);
  return next;
}

void PendingCalls::drain(const std::string& message) {
  std::map<std::uint64_t, OneshotSender<CallReply>> all;
  {
    std::lock_guard lock(m_);
    // Set in the same locked step as the swap: an `insert` either lands before it and is answered
    // below, or is refused.
    closed_ = true;
    all.swap(entries_);
    deadlines_.clear();
    quick_reads_.clear();
  }
  for (auto& [id, tx] : all) std::move(tx).send(proto::WsResponse::error(message));
}

bool PendingCalls::drained() {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace velkor::remote
