/*
 * Counts, per key, the connections of each window that hold a thing, and runs its ending, unless
 * it was released as ended, once no holder and no pending grace is left. One mutex guards the map
 * and the grace counter; endings are moved out under it and spawned after it is released. Timers
 * are not cancelled: each grace has a number, and a timer whose number is gone from the lease does
 * nothing. A release without a matching hold is ignored.
 */
#include "daemon/window_leases.h"

#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velkor::daemon {

namespace asio = boost::asio;

WindowLeases::WindowLeases(asio::any_io_executor executor, std::chrono::milliseconds grace)
    : executor_(std::move(executor)), grace_(grace) {}

void WindowLeases::hold(const std::string& key, const std::string& window, End end, End abandoned) {
  std::lock_guard lock(mutex_);
  // Makes the lease on first use. A later hold replaces both endings, so the last ones given
  // count. Pending graces stay, since their timers look at the holders when they fire.
  Lease& lease = leases_[key];
  ++lease.holders[window];
  lease.end = std::move(end);
  lease.abandoned = std::move(abandoned);
}

void WindowLeases::release(const std::string& key, const std::string& window, Release why) {
  End end;
  std::uint64_t grace = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key);
    if (it == leases_.end()) return;
    Lease& lease = it->second;
    auto holding = lease.holders.find(window);
    // A connection the window's close on purpose already counted out.
    if (holding == lease.holders.end()) return;
    if (why == Release::closed) {
      // The window is done with it, over every link it had.
      lease.holders.erase(holding);
      lease.graces.erase(window);
    } else if (--holding->second == 0) {
      lease.holders.erase(holding);
    }
    if (!lease.holders.empty()) return;
    if (why == Release::dropped) {
      grace = ++next_grace_;
      lease.graces[window].insert(grace);
    } else if (why == Release::ended || lease.graces.empty()) {
      // Another window whose link dropped still has its grace: a close
      // elsewhere leaves the thing to that grace's end.
      end = std::move(lease.end);
      leases_.erase(it);
      // The thing is already over, so its ending is discarded without being run.
      if (why == Release::ended) return;
    } else {
      return;
    }
  }
  if (why == Release::closed) {
    end_now(std::move(end));
    return;
  }
  // Dropped: a window that comes back within the grace holds it again.
  auto timer = std::make_shared<asio::steady_timer>(executor_, grace_);
  // The handler owns the timer and this object, so both outlive the wait; shared_from_this needs a
  // shared_ptr owner.
  timer->async_wait(
      [self = shared_from_this(), timer, key, window, grace](boost::system::error_code ec) {
        if (!ec) self->grace_over(key, window, grace);
      });
}

void WindowLeases::grace_over(const std::string& key, const std::string& window,
                              std::uint64_t grace) {
  End ending;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key);
    if (it == leases_.end()) return;
    Lease& lease = it->second;
    auto graces = lease.graces.find(window);
    // Ended by the window's close on purpose meanwhile.
    if (graces == lease.graces.end() || graces->second.erase(grace) == 0) return;
    if (graces->second.empty()) lease.graces.erase(graces);
    // If a window drops, returns and drops again, graces 1 and 2 are pending: the timer of 1
    // leaves 2 in the set and stops here, so the later one decides. A window that came back shows
    // in holders.
    if (!lease.graces.empty() || !lease.holders.empty()) return;
    ending = lease.abandoned ? std::move(lease.abandoned) : std::move(lease.end);
    leases_.erase(it);
  }
  end_now(std::move(ending));
}

void WindowLeases::close_window(const std::string& window) {
  std::vector<End> ends;
  {
    std::lock_guard lock(mutex_);
    for (auto it = leases_.begin(); it != leases_.end();) {
      Lease& lease = it->second;
      // Added rather than joined with ||, so that both erases run.
      const bool had = lease.holders.erase(window) + lease.graces.erase(window) > 0;
      if (had && lease.holders.empty() && lease.graces.empty()) {
        ends.push_back(std::move(lease.end));
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (End& end : ends) end_now(std::move(end));
}

std::size_t WindowLeases::tracked() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

void WindowLeases::end_now(End end) {
  if (end) asio::co_spawn(executor_, std::move(end), asio::detached);
}

}  // namespace velkor::daemon
