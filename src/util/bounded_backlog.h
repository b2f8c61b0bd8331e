// BoundedBacklog: the recent entries of a stream the daemon keeps for a
// window whose link may drop (a terminal's output, an agent session's
// events), oldest first. Each entry tells what keeping it costs
// (`Entry::cost()`, in bytes); once more than `keep` bytes are kept the
// oldest are let go, and the newest stays whatever its size. A reply to a
// window reads the entries from where it asks, within a byte budget.
//
// Not locked: its holder keeps it under the lock that guards the rest of
// what it numbers.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace velkor {

// About this many bytes are kept per stream.
inline constexpr std::size_t kBacklogKeep = std::size_t{4} << 20;
// A reply carries about this many bytes at most.
inline constexpr std::size_t kBacklogReplyBudget = std::size_t{1} << 20;

template <typename Entry>
class BoundedBacklog {
 public:
  explicit BoundedBacklog(std::size_t keep) : keep_(keep) {}

  std::size_t keep() const { return keep_; }
  // The bytes kept now, as the entries count them.
  std::size_t kept_bytes() const { return kept_bytes_; }
  // The newest entry; null while none is kept.
  const Entry* newest() const { return kept_.empty() ? nullptr : &kept_.back(); }

  void add(Entry entry) {
    kept_bytes_ += entry.cost();
    kept_.push_back(std::move(entry));
    let_oldest_go();
  }

  // Changes the newest entry (there is one) with `change`, counting what it
  // costs after.
  template <typename Change>
  void change_newest(Change&& change) {
    Entry& newest = kept_.back();
    kept_bytes_ -= newest.cost();
    std::forward<Change>(change)(newest);
    kept_bytes_ += newest.cost();
    let_oldest_go();
  }

  // Hands `take` the kept entries, oldest first, past those `before` says
  // the reader has, while the `size` of those taken stays within `budget`
  // (the first is taken whatever its size). Returns whether more is kept
  // past the last taken.
  template <typename Before, typename Size, typename Take>
  bool read(std::size_t budget, Before&& before, Size&& size, Take&& take) const {
    std::size_t taken = 0;
    for (const Entry& entry : kept_) {
      if (before(entry)) continue;
      const std::size_t bytes = size(entry);
      if (taken > 0 && taken + bytes > budget) return true;
      take(entry);
      taken += bytes;
    }
    return false;
  }

 private:
  void let_oldest_go() {
    while (kept_bytes_ > keep_ && kept_.size() > 1) {
      kept_bytes_ -= kept_.front().cost();
      kept_.pop_front();
    }
  }

  const std::size_t keep_;
  std::deque<Entry> kept_;  // oldest first
  std::size_t kept_bytes_ = 0;
};

}  // namespace velkor
