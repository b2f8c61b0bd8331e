/*
 * Gives each subscriber a queue of its own and copies each sent event into it. The broadcast holds
 * the queues weakly, so one whose receiver is gone drops out at the next send.
 */
#include "app/daemon_events.h"

namespace velkor::app {

std::variant<DaemonEvent, DaemonEventBroadcast::Lagged, DaemonEventBroadcast::Empty>
DaemonEventBroadcast::Receiver::try_recv() {
  std::lock_guard lock(queue_->mutex);
  // A loss is reported once, ahead of the events still queued, and the count restarts from zero.
  if (queue_->missed) {
    Lagged lagged{queue_->missed};
    queue_->missed = 0;
    return lagged;
  }
  if (queue_->events.empty()) return Empty{};
  DaemonEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

std::size_t DaemonEventBroadcast::send(DaemonEvent event) {
  std::vector<std::shared_ptr<Receiver::Queue>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    for (auto& w : receivers_) {
      if (auto q = w.lock()) live.push_back(std::move(q));
    }
  }
  // The list's lock is released by now, so a busy queue does not hold up `subscribe`.
  for (auto& q : live) {
    std::lock_guard lock(q->mutex);
    // At a capacity of 1,024, a 1,025th unread event pushes out the first and makes `missed` 1.
    if (q->events.size() == capacity_) {
      q->events.pop_front();
      ++q->missed;
    }
    q->events.push_back(event);
  }
  return live.size();
}

DaemonEventBroadcast::Receiver DaemonEventBroadcast::subscribe() {
  Receiver r;
  r.queue_ = std::make_shared<Receiver::Queue>();
  std::lock_guard lock(mutex_);
  receivers_.push_back(r.queue_);
  return r;
}

}  // namespace velkor::app
