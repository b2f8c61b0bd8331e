#include "daemon/window_leases.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velkor::daemon {

namespace asio = boost::asio;

WindowLeases::WindowLeases(asio::any_io_executor executor, std::chrono::milliseconds grace)
    : executor_(std::move(executor)), grace_(grace) {}

void WindowLeases::hold(const std::string& key, End end) {
  std::lock_guard lock(mutex_);
  Lease& lease = leases_[key];
  ++lease.holders;
  lease.end = std::move(end);
}

void WindowLeases::release(const std::string& key, Release why) {
  End end;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(key);
    if (it == leases_.end()) return;
    Lease& lease = it->second;
    if (--lease.holders > 0) return;
    lease.holders = 0;
    if (why == Release::dropped) {
      ++lease.graces;
    } else if (why == Release::ended || lease.graces == 0) {
      // A window whose link dropped still has its grace: a close elsewhere
      // leaves the thing to that grace's end.
      end = std::move(lease.end);
      leases_.erase(it);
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
  timer->async_wait([self = shared_from_this(), timer, key](boost::system::error_code ec) {
    if (ec) return;
    End ending;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->leases_.find(key);
      if (it == self->leases_.end()) return;
      Lease& lease = it->second;
      if (--lease.graces > 0 || lease.holders > 0) return;
      ending = std::move(lease.end);
      self->leases_.erase(it);
    }
    self->end_now(std::move(ending));
  });
}

std::size_t WindowLeases::tracked() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

void WindowLeases::end_now(End end) {
  if (end) asio::co_spawn(executor_, std::move(end), asio::detached);
}

}  // namespace velkor::daemon
