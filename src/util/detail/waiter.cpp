#include "util/detail/waiter.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/detail/hand_over.h"

namespace velkor::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked coroutine's completion handler, type-erased.
struct ParkedHandler {
  virtual ~ParkedHandler() = default;
  // Posts the completion to the handler's executor (or hands it to the
  // worker that stays awake for it, util/runtime.h). `on_abandon` runs if
  // the completion is destroyed without having run.
  virtual void complete(error_code ec, std::function<void()> on_abandon) = 0;
};

namespace {

template <typename Handler>
struct Completion {
  Handler handler;
  error_code ec;
  std::function<void()> on_abandon;
  bool ran = false;

  Completion(Handler h, error_code e, std::function<void()> a)
      : handler(std::move(h)), ec(e), on_abandon(std::move(a)) {}
  Completion(Completion&& other) noexcept
      : handler(std::move(other.handler)),
        ec(other.ec),
        on_abandon(std::move(other.on_abandon)),
        ran(other.ran) {
    other.on_abandon = nullptr;
  }
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (!ran && on_abandon) on_abandon();
  }
  void operator()() {
    ran = true;
    std::move(handler)(ec);
  }
};

template <typename Handler>
struct ParkedHandlerImpl final : ParkedHandler {
  Handler handler;
  asio::executor_work_guard<asio::any_io_executor> work;

  ParkedHandlerImpl(Handler h, asio::any_io_executor ex)
      : handler(std::move(h)), work(asio::make_work_guard(ex)) {}

  void complete(error_code ec, std::function<void()> on_abandon) override {
    auto ex = asio::get_associated_executor(handler, work.get_executor());
    post_or_hand_over(ex, Completion<Handler>(std::move(handler), ec, std::move(on_abandon)));
    work.reset();
  }
};

}  // namespace

// Every parked waiter of one execution context. Outlives the context's
// service so that late wakes find it marked dead instead of freed.
struct ParkingLot {
  std::mutex m;
  bool dead = false;
  std::unordered_set<std::shared_ptr<Waiter>> parked;

  // Moves a parked waiter to `to` and completes it. Returns false when the
  // waiter was no longer parked.
  bool finish(const std::shared_ptr<Waiter>& w, Waiter::State to) {
    std::lock_guard lock(m);
    std::unique_ptr<ParkedHandler> handler;
    std::function<void()> on_abandon;
    {
      std::lock_guard wl(w->m_);
      if (w->state_ != Waiter::State::Parked) return false;
      w->state_ = to;
      handler = std::move(w->handler_);
      w->lot_.reset();
      if (to == Waiter::State::Woken) on_abandon = w->on_abandon_;
    }
    parked.erase(w);
    // Posting under the lot's lock keeps the context alive meanwhile: its
    // shutdown takes this lock before anything is torn down.
    handler->complete(
        to == Waiter::State::Woken ? error_code{} : error_code(asio::error::operation_aborted),
        std::move(on_abandon));
    return true;
  }

  void shutdown() {
    std::vector<std::unique_ptr<ParkedHandler>> handlers;
    std::unordered_set<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(m);
      dead = true;
      waiters.swap(parked);
      for (const auto& w : waiters) {
        std::lock_guard wl(w->m_);
        if (w->state_ == Waiter::State::Parked) {
          w->state_ = Waiter::State::Dead;
          w->lot_.reset();
          handlers.push_back(std::move(w->handler_));
        }
      }
    }
    // Destroying the handlers destroys the suspended coroutines; they may
    // wake other waiters, so no lock is held here.
    handlers.clear();
  }
};

namespace {

class ParkingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkingService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), lot(std::make_shared<ParkingLot>()) {}
  void shutdown() override { lot->shutdown(); }
  std::shared_ptr<ParkingLot> lot;
};

asio::execution_context::id ParkingService::id;

}  // namespace

Waiter::Waiter() = default;
Waiter::~Waiter() = default;

std::shared_ptr<Waiter> Waiter::create() { return std::make_shared<Waiter>(); }

bool Waiter::wake() {
  std::shared_ptr<ParkingLot> lot;
  {
    std::lock_guard lock(m_);
    if (state_ == State::Idle) {
      state_ = State::Woken;
      return true;
    }
    if (state_ != State::Parked) return false;
    lot = lot_;
  }
  return lot->finish(shared_from_this(), State::Woken);
}

void Waiter::cancel() {
  std::shared_ptr<ParkingLot> lot;
  {
    std::lock_guard lock(m_);
    if (state_ != State::Parked) return;
    lot = lot_;
  }
  lot->finish(shared_from_this(), State::Cancelled);
}

bool Waiter::done() const {
  std::lock_guard lock(m_);
  return state_ != State::Idle && state_ != State::Parked;
}

asio::awaitable<void> park(std::shared_ptr<Waiter> w) {
  {
    std::lock_guard lock(w->m_);
    if (w->state_ == Waiter::State::Woken) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto lot = asio::use_service<ParkingService>(asio::query(ex, asio::execution::context)).lot;
  // Holds its own references: once the handler is reachable by other threads, the coroutine (and
  // its locals) may resume and end at once. Named, not a temporary of the co_await expression (see
  // "g++ 12 and co_await" in the README).
  auto initiation = [w, lot, ex](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<ParkedHandler> woken_early;
    std::function<void()> on_abandon;
    {
      std::lock_guard lock(lot->m);
      std::lock_guard wl(w->m_);
      if (w->state_ != Waiter::State::Idle) {
        // Woken between the check above and now.
        woken_early = std::make_unique<ParkedHandlerImpl<Handler>>(std::move(handler), ex);
        on_abandon = w->on_abandon_;
      } else {
        w->state_ = Waiter::State::Parked;
        w->lot_ = lot;
        w->handler_ = std::make_unique<ParkedHandlerImpl<Handler>>(std::move(handler), ex);
        lot->parked.insert(w);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel();
          });
        }
      }
    }
    if (woken_early) woken_early->complete(error_code{}, std::move(on_abandon));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      std::move(initiation), asio::use_awaitable);
}

bool wake_first(std::deque<std::shared_ptr<Waiter>>& queue) {
  while (!queue.empty()) {
    auto w = std::move(queue.front());
    queue.pop_front();
    if (w->wake()) return true;
  }
  return false;
}

asio::awaitable<bool> cancellation_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace velkor::detail
