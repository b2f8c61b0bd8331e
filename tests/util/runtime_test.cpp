#include "util/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "util/oneshot.h"

namespace {

TEST(Runtime, WorkerThreadsGetTheRequestedStackAndRunCoroutines) {
  velkor::Runtime rt({.worker_threads = 2, .stack_size = velkor::kDesktopStackSize});
  auto stack = boost::asio::co_spawn(
      rt.executor(),
      []() -> boost::asio::awaitable<std::size_t> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        co_return size;
      },
      boost::asio::use_future);
  EXPECT_GE(stack.get(), velkor::kDesktopStackSize);

  auto blocking = boost::asio::post(rt.blocking_pool(), boost::asio::use_future([] { return 42; }));
  EXPECT_EQ(blocking.get(), 42);
  rt.shutdown();
  rt.shutdown();
}

TEST(IoThread, OnePerContextRunsAllItsWorkOnOneThreadAndEndsWithItsOwner) {
  std::weak_ptr<int> pending_work;
  {
    velkor::Runtime rt({.worker_threads = 2});
    auto io = velkor::io_thread_executor(rt.executor());
    EXPECT_TRUE(io == velkor::io_thread_executor(rt.executor()));
    EXPECT_TRUE(io == velkor::io_thread_executor(io));
    EXPECT_NE(&boost::asio::query(io, boost::asio::execution::context),
              static_cast<boost::asio::execution_context*>(&rt.io()));

    // Work handed over from many threads at once runs on one thread.
    std::vector<std::future<std::thread::id>> ran;
    std::vector<std::thread> senders;
    std::mutex m;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto one = boost::asio::post(
              io, boost::asio::use_future([] { return std::this_thread::get_id(); }));
          std::lock_guard lock(m);
          ran.push_back(std::move(one));
        }
      });
    }
    for (auto& t : senders) t.join();
    std::set<std::thread::id> threads;
    for (auto& r : ran) threads.insert(r.get());
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    // Work still waiting there goes with the owner.
    auto marker = std::make_shared<int>(1);
    pending_work = marker;
    boost::asio::co_spawn(
        io,
        [marker = std::move(marker)]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                            std::chrono::hours(1));
          co_await forever.async_wait(boost::asio::use_awaitable);
        },
        boost::asio::detached);
    EXPECT_FALSE(pending_work.expired());
  }
  EXPECT_TRUE(pending_work.expired());
}

// Workers and I/O threads that stay awake for quick answers still run all
// work handed to them (also work that throws), and still stop: a context is
// shut down and destroyed with waits open, which may outlive it.
TEST(QuickWait, ThreadsKeptAwakeRunAllWorkAndStillStop) {
  std::vector<velkor::QuickWait> open_waits;
  {
    velkor::Runtime rt({.worker_threads = 1});
    auto io = velkor::io_thread_executor(rt.executor());
    for (const auto& ex : {rt.executor(), io}) {
      std::atomic<int> ran{0};
      std::vector<std::future<void>> done;
      std::thread sender([&] {
        for (int i = 0; i < 200; ++i) {
          // A fresh wait keeps the context's thread looking for work.
          velkor::QuickWait wait(ex);
          boost::asio::post(ex, [] { throw std::runtime_error("handler failed"); });
          done.push_back(boost::asio::post(ex, boost::asio::use_future([&] { ++ran; })));
          if (i % 50 == 0) std::this_thread::yield();
        }
      });
      sender.join();
      for (auto& d : done) d.get();
      EXPECT_EQ(ran.load(), 200);
      open_waits.emplace_back(ex);
    }
    rt.shutdown();
  }
  open_waits.clear();
}

// Answers to coroutines that wait with a QuickWait in a Runtime of several
// workers go straight to the worker that stays awake for them. Every one
// still arrives, a coroutine on a strand still never runs beside another
// of its strand, and answers still in flight when the Runtime stops are
// dropped, telling their waiters nothing more (no crash, no hang).
TEST(QuickWait, AnswersHandedToTheAwakeWorkerArriveAndKeepStrandsApart) {
  for (bool stop_early : {false, true}) {
    velkor::Runtime rt({.worker_threads = 3});
    auto strand = boost::asio::make_strand(rt.executor());
    // The answering side: a thread of its own, like a connection's reader.
    std::mutex m;
    std::vector<velkor::OneshotSender<int>> to_answer;
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
      while (answering) {
        std::vector<velkor::OneshotSender<int>> now;
        {
          std::lock_guard lock(m);
          now.swap(to_answer);
        }
        for (auto& tx : now) std::move(tx).send(7);
        if (now.empty()) std::this_thread::yield();
      }
    });
    std::atomic<int> answered{0};
    std::atomic<int> inside_strand{0};
    std::atomic<int> overlaps{0};
    auto ask = [&](bool on_strand) -> boost::asio::awaitable<void> {
      auto [tx, rx] = velkor::make_oneshot<int>();
      velkor::QuickWait quick(co_await boost::asio::this_coro::executor);
      {
        std::lock_guard lock(m);
        to_answer.push_back(std::move(tx));
      }
      auto got = co_await rx.recv();
      if (on_strand) {
        if (inside_strand.fetch_add(1) != 0) ++overlaps;
        // Long enough for another of the strand's coroutines to run into it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        inside_strand.fetch_sub(1);
      }
      if (got && *got == 7) ++answered;
    };
    constexpr int kRounds = 2000;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kRounds; ++i) {
      const bool on_strand = i % 3 == 0;
      if (on_strand) {
        done.push_back(boost::asio::co_spawn(strand, ask(true), boost::asio::use_future));
      } else {
        done.push_back(boost::asio::co_spawn(rt.executor(), ask(false), boost::asio::use_future));
      }
      if (!stop_early && i % 8 == 7) done.back().wait();
    }
    if (stop_early) {
      rt.shutdown();
    } else {
      // A lost answer would leave its coroutine waiting for good.
      for (auto& d : done)
        ASSERT_EQ(d.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(answered.load(), kRounds);
    }
    EXPECT_EQ(overlaps.load(), 0);
    answering = false;
    answerer.join();
  }
}

// The worker that stays awake for an answer takes nothing else while it
// waits: work posted meanwhile goes to another worker. Here that work itself
// waits for the answer, so an answer kept for a worker busy with it would
// hold both up until the work's safety limit.
TEST(QuickWait, AnAnswerNeverWaitsBehindWorkPostedWhileItWasAwaited) {
  velkor::Runtime rt({.worker_threads = 2});
  for (int round = 0; round < 300; ++round) {
    struct Round {
      std::atomic<bool> work_started{false};
      std::atomic<bool> outlasted{false};
      std::promise<void> answered;
      std::shared_future<void> answered_f = answered.get_future().share();
      std::promise<void> work_done;
      std::promise<void> ended;
    };
    auto r = std::make_shared<Round>();
    auto [tx, rx] = velkor::make_oneshot<int>();
    auto ex = rt.executor();
    boost::asio::co_spawn(
        ex,
        [r, ex, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
          velkor::QuickWait quick(ex);
          boost::asio::post(ex, [r] {
            r->work_started = true;
            if (r->answered_f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
              r->outlasted = true;
            r->work_done.set_value();
          });
          co_await rx.recv();
          r->answered.set_value();
        },
        [r](std::exception_ptr) { r->ended.set_value(); });
    while (!r->work_started) std::this_thread::yield();
    std::move(tx).send(1);
    r->ended.get_future().wait();
    r->work_done.get_future().wait();
    ASSERT_FALSE(r->outlasted) << "round " << round << ": the answer waited for the work";
  }
}

}  // namespace
