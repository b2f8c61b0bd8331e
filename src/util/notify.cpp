#include "util/notify.h"

namespace velkor {

struct Notify::State {
  std::mutex m;
  bool permit = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters;

  void notify_one() {
    std::lock_guard lock(m);
    if (!detail::wake_first(waiters)) permit = true;
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { state_->notify_one(); }

boost::asio::awaitable<void> Notify::notified() { return notified_impl(state_); }

boost::asio::awaitable<void> Notify::notified_impl(std::shared_ptr<State> state) {
  if (co_await detail::cancellation_requested()) detail::throw_aborted();
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(state->m);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
    w = detail::Waiter::create();
    w->set_on_abandon([weak = std::weak_ptr<State>(state)] {
      if (auto s = weak.lock()) s->notify_one();
    });
    state->waiters.push_back(w);
  }
  co_await detail::park(std::move(w));
  if (co_await detail::cancellation_requested()) {
    state->notify_one();  // give the wake-up back
    detail::throw_aborted();
  }
}

}  // namespace velkor
