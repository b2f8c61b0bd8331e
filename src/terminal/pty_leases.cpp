/*
 * Counts the holders of each terminal and acts when the last one lets go: a closed terminal is
 * ended at once, a dropped one after the grace, and a killed one is just forgotten. Callers and
 * timer handlers share the lease table under one mutex, which is released before a terminal is
 * ended.
 */
#include "terminal/pty_leases.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "terminal/commands/pty_commands.h"

namespace velkor::terminal {

namespace asio = boost::asio;

PtyLeases::PtyLeases(std::shared_ptr<PtyState> terminals, asio::any_io_executor executor,
                     std::chrono::milliseconds grace)
    : terminals_(std::move(terminals)), executor_(std::move(executor)), grace_(grace) {}

void PtyLeases::hold(const std::string& id) {
  std::lock_guard lock(mutex_);
  Lease& lease = leases_[id];
  ++lease.holders;
  // Makes a timer already running out of date. Dropped at generation 1, held again (2) and dropped
  // again, a terminal is left alone by the first timer and gets a full grace from the second.
  ++lease.generation;
}

void PtyLeases::release(const std::string& id, Release why) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return;
    if (--it->second.holders > 0) return;
    if (why != Release::dropped) {
      leases_.erase(it);
      if (why == Release::killed) return;
    } else {
      it->second.holders = 0;
      generation = it->second.generation;
    }
  }
  if (why == Release::closed) {
    end_terminal(id);
    return;
  }
  // Dropped: a window that comes back within the grace holds it again.
  auto timer = std::make_shared<asio::steady_timer>(executor_, grace_);
  // The handler keeps the timer alive, since destroying it would cancel the wait, and also this
  // object, which must be owned by a `shared_ptr`.
  timer->async_wait(
      [self = shared_from_this(), timer, id, generation](boost::system::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(self->mutex_);
          auto it = self->leases_.find(id);
          if (it == self->leases_.end() || it->second.holders > 0 ||
              it->second.generation != generation)
            return;
          self->leases_.erase(it);
        }
        self->end_terminal(id);
      });
}

std::size_t PtyLeases::tracked() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

void PtyLeases::end_terminal(const std::string& id) {
  // The coroutine can outlive this call, so it holds the map's `shared_ptr` and its own copy of
  // `id`.
  auto ending = [terminals = terminals_, id]() -> asio::awaitable<void> {
    // Already closed by a window: nothing left to end.
    auto killing = pty_kill_impl(*terminals, id);
    (void)co_await std::move(killing);
  };
  asio::co_spawn(executor_, std::move(ending), asio::detached);
}

}  // namespace velkor::terminal
