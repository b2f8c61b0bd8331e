// The system's merges in a user's checkout, which nothing may leave half
// done: not a quit, not a crash.
//
// A `CheckoutMerge` is held for the whole of one merge of a task's work in
// the checkout (its conflict resolution included). It writes a marker,
// <git dir>/velkor-drom-merge, naming the merge (the branch, its commit
// before, the commit merged, the plan and task) and holds an `flock` on it
// while it lives; it removes the marker when it ends. A marker whose lock
// no one holds is therefore one a process left when it died in the middle
// of a merge.
//
// `back_out_left_merge` is the first step of a plan's work in a checkout
// (a start, a task's merge): a merge the system left there (MERGE_HEAD on
// the commit it merged, or what it staged on the commit it began from) is
// backed out through the door, which keeps it under a backup ref first.
// What the merge wrote is worked out again from the commits the marker
// names, so only that goes: the user's own changes, staged or not, stay. A
// merge in progress that no marker names is the user's own and is left
// alone, as is a marker whose merge a live process still runs.
//
// `settle_checkout_merges` is run by both executables' quit before their
// children end: it waits, within a bound, for the merges under way to end;
// then it ends the git steps of those still running (each backs out what
// it did through the door); a merge still there after that (one waiting on
// an agent) is backed out by the quit itself. Once it has begun, no merge
// begins.
//
// Process-wide table, thread-safe. The coroutines run on any executor;
// `settle_checkout_merges` blocks its thread and must not run on the
// runtime's own threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "git/work_door.h"
#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// What the marker of a merge in a checkout names.
struct CheckoutMergeRecord {
  std::string plan_execution_id;
  std::string task_id;
  std::string branch;  // the branch merged into, "" for a detached HEAD
  std::string before;  // its commit when the merge began
  std::string source;  // the commit merged into it
  friend bool operator==(const CheckoutMergeRecord&, const CheckoutMergeRecord&) = default;
};

// A merge of the system's that a process left in a checkout and that was
// backed out: what the marker named, and what the door kept.
// Only what the merge wrote goes (worked out again from the commits the
// marker names); when its commits are gone, everything staged goes, and
// the backup may hold the user's changes too (`whole`).
struct LeftMerge {
  CheckoutMergeRecord record;
  DoorReport report;
  // Paths that held the user's content besides the merge's: kept in the
  // backup, then put back with the merge's.
  std::vector<std::string> users{};
  bool whole = false;
};

// Where a checkout keeps its git folder, and the commit a ref of it named
// (none when there is no such ref), as one look (libgit2's or one git run)
// answered both.
struct CheckoutPlace {
  std::filesystem::path git_dir;
  std::string ref;  // "refs/heads/<branch>", or "HEAD"
  std::optional<std::string> commit;
};

// What the look at a checkout found.
struct CheckoutMergeState {
  // A merge the system left, backed out now.
  std::optional<LeftMerge> backed_out;
  // A merge in progress there that the system did not start (or that a
  // live process of it runs): it is left as it is; text for the user.
  std::optional<std::string> busy;
  // The checkout's place as the look found it, for the merge that follows
  // (`CheckoutMerge::begin`); none when a merge was backed out.
  std::optional<CheckoutPlace> place;
};

// Backs out a merge the system left in `checkout` (see above). The git run
// that finds the checkout's git folder also reads where `branch` (HEAD's
// branch when none) stands, for a merge into it that follows. An error
// when the checkout cannot be read or the back out failed (nothing is
// dropped then).
boost::asio::awaitable<Result<CheckoutMergeState>> back_out_left_merge(
    std::filesystem::path checkout, std::optional<std::string> branch = std::nullopt);

class CheckoutMerge {
 public:
  // Begins the merge of `source` into `branch` (HEAD's branch when none)
  // of `checkout`: writes and locks the marker and enters the merge in the
  // process's table. `check` and `kept` are what a quit that backs the
  // merge out passes to the door. An error when a quit has begun or the
  // marker cannot be made (another live process holds one). `known` is the
  // checkout's place as `back_out_left_merge` found it a moment before,
  // under the same merge lock; without it (or for another ref) git is
  // asked.
  static boost::asio::awaitable<Result<CheckoutMerge>> begin(
      std::filesystem::path checkout, std::optional<std::string> branch, std::string source,
      std::string plan_execution_id, std::string task_id, DropCheck check = {},
      KeptNotice kept = {}, std::optional<CheckoutPlace> known = std::nullopt);

  CheckoutMerge(CheckoutMerge&&) noexcept;
  CheckoutMerge& operator=(CheckoutMerge&&) noexcept;
  CheckoutMerge(const CheckoutMerge&) = delete;
  CheckoutMerge& operator=(const CheckoutMerge&) = delete;
  // Removes the marker and leaves the table.
  ~CheckoutMerge();

  // Triggered when a quit waits no longer for this merge: its git steps
  // end, and it backs out what it did.
  CancelToken quit() const;

  struct Entry;

 private:
  explicit CheckoutMerge(std::shared_ptr<Entry> entry);
  void end();
  std::shared_ptr<Entry> entry_;
};

// How long a quit waits for the merges under way, then for those it ended
// to back out.
struct SettleLimits {
  std::chrono::milliseconds wait{1000};
  std::chrono::milliseconds back_out{5000};
};

// See above. Blocks for at most about wait + 2 * back_out; safe to call
// more than once. `executor` runs the quit's own back outs.
void settle_checkout_merges(boost::asio::any_io_executor executor, SettleLimits limits = {});

}  // namespace velkor::git
