// Handing work straight to a Runtime worker that stays awake for a quick
// answer (QuickWait, util/runtime.h), for the completions of parked
// coroutines (util/detail/waiter.h). The Runtime (util/runtime.cpp) keeps
// the threads that take handed work.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace velkor::detail {

// Work handed to a thread that stays awake for a quick answer (see
// QuickWait and `post_or_hand_over`).
struct HandedWork {
  virtual ~HandedWork() = default;
  virtual void run() = 0;
};

template <typename F>
struct HandedWorkFor final : HandedWork {
  template <typename G>
  explicit HandedWorkFor(G&& g) : fn(std::forward<G>(g)) {}
  void run() override { std::move(fn)(); }
  F fn;
};

// True while some thread anywhere stays awake for a quick answer and takes
// work handed to it; a cheap first look.
bool quick_handoff_open() noexcept;
// Hands `work` to that thread of `executor`'s context; false, leaving `work`
// as it was, when the context has none at this moment.
bool hand_over(const boost::asio::any_io_executor& executor, std::unique_ptr<HandedWork>& work);

// Completes `fn` on `executor` as asio::post would, except that in a
// Runtime of several workers in which a worker stays awake for a quick
// answer, `fn` is handed straight to that worker: no sleeping worker is
// woken for it (a system call for the thread that posts, and a race the
// woken one may win, running the answer on a thread just woken). Only for
// the Runtime's own executor (not a strand): order between its handlers is
// not promised anyway, while an I/O thread keeps the order of what is posted
// to it. A handed `fn` that never runs (the Runtime stops first) is
// destroyed, as a posted one would be.
template <typename F>
void post_or_hand_over(const boost::asio::any_io_executor& executor, F&& fn) {
  if (quick_handoff_open()) {
    std::unique_ptr<HandedWork> work =
        std::make_unique<HandedWorkFor<std::decay_t<F>>>(std::forward<F>(fn));
    if (hand_over(executor, work)) return;
    boost::asio::post(executor, [work = std::move(work)]() mutable { work->run(); });
    return;
  }
  boost::asio::post(executor, std::forward<F>(fn));
}

}  // namespace velkor::detail
