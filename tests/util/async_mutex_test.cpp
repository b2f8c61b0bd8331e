#include "util/async_mutex.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_awaitable.h"
#include "util/runtime.h"
#include "util/session_thread.h"
#include "util/timeout.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkor::AsyncMutex;
using velkor::AsyncRwLock;
using velkor::test::run_awaitable;
using velkor::test::wait_for;

namespace {

// Hands the thread back to the scheduler, so other coroutines interleave.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class AsyncLockTest : public ::testing::Test {
 protected:
  velkor::Runtime rt{{.worker_threads = 4}};
};

TEST_F(AsyncLockTest, MutexExcludesManyCoroutinesThatAwaitWhileHoldingIt) {
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: the mutex is the only guard
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 64, kRounds = 50;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await mutex.lock();
            if (++inside != 1) overlap = true;
            long seen = counter;
            co_await yield();  // held across a wait
            counter = seen + 1;
            --inside;
          }
        },
        asio::use_future));
  }
  for (auto& f : tasks) wait_for(f);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long(kTasks) * kRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(AsyncLockTest, MutexWaitersAreServedInArrivalOrderAndTimedOutOnesSkipped) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  // A waiter that gives up is passed over later.
  EXPECT_FALSE(run_awaitable(rt.executor(), velkor::with_timeout(mutex.lock(), 20ms)).has_value());

  // On one thread the waiters queue in spawn order.
  asio::io_context io;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back(i);
          co_await yield();  // hold it a little while others wait
        },
        asio::detached);
  }
  io.poll();  // every waiter is now parked
  EXPECT_TRUE(order.empty());
  held->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(AsyncLockTest, RwLockReadersShareAndWriterIsExclusive) {
  AsyncRwLock rw;
  constexpr int kReaders = 6;
  // All readers hold the lock at the same time: each waits inside until
  // every reader has arrived, which only works if they share it.
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto g = co_await rw.lock_shared();
          ++arrived;
          while (arrived.load() < kReaders) co_await yield();
        },
        asio::use_future));
  }
  for (auto& f : readers) wait_for(f);
  EXPECT_EQ(arrived.load(), kReaders);

  // Writers and readers mixed: a writer never overlaps anyone.
  std::atomic<int> readers_in{0}, writers_in{0};
  std::atomic<bool> violated{false};
  std::vector<std::future<void>> mixed;
  for (int i = 0; i < 40; ++i) {
    bool writer = i % 4 == 0;
    mixed.push_back(asio::co_spawn(
        rt.executor(),
        [&, writer]() -> asio::awaitable<void> {
          for (int r = 0; r < 20; ++r) {
            if (writer) {
              auto g = co_await rw.lock();
              if (++writers_in != 1 || readers_in != 0) violated = true;
              co_await yield();
              --writers_in;
            } else {
              auto g = co_await rw.lock_shared();
              ++readers_in;
              if (writers_in != 0) violated = true;
              co_await yield();
              --readers_in;
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : mixed) wait_for(f);
  EXPECT_FALSE(violated.load());
}

// A guard gives up the lock it held when it is unlocked or another guard is
// assigned over it, and only then; a moved-from guard holds nothing.
TEST(AsyncLockGuardTest, AssigningOverOrUnlockingAGuardReleasesTheLockItHeld) {
  AsyncMutex a, b;
  auto ga = a.try_lock();
  auto gb = b.try_lock();
  ASSERT_TRUE(ga && gb);
  *ga = std::move(*gb);
  EXPECT_FALSE(gb->owns_lock());
  EXPECT_TRUE(a.try_lock());
  EXPECT_FALSE(b.try_lock());
  ga->unlock();
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(b.try_lock());

  AsyncRwLock written, read;
  auto writer = written.try_lock();
  auto reader = read.try_lock_shared();
  ASSERT_TRUE(writer && reader);
  *writer = std::move(*reader);  // now a shared guard of `read`
  EXPECT_TRUE(written.try_lock());
  EXPECT_FALSE(read.try_lock());
  EXPECT_TRUE(read.try_lock_shared());
  writer->unlock();
  EXPECT_FALSE(writer->owns_lock());
  EXPECT_TRUE(read.try_lock());
}

TEST_F(AsyncLockTest, WaitingWriterIsNotOvertakenByNewReaders) {
  AsyncRwLock rw;
  auto reader = rw.try_lock_shared();
  ASSERT_TRUE(reader);
  std::vector<std::string> order;
  std::mutex order_m;
  // Takes the lock (shared or not), then notes `name` in `order`.
  auto noted_once_locked = [&](bool shared, std::string name) {
    return asio::co_spawn(
        rt.executor(),
        [&rw, &order, &order_m, shared, name]() -> asio::awaitable<void> {
          auto note = [&] {
            std::lock_guard l(order_m);
            order.push_back(name);
          };
          if (shared) {
            auto g = co_await rw.lock_shared();
            note();
          } else {
            auto g = co_await rw.lock();
            note();
          }
        },
        asio::use_future);
  };
  auto writer = noted_once_locked(false, "writer");
  // Wait until the writer is really queued: a new shared lock is refused.
  while (auto r = rw.try_lock_shared()) {
    r->unlock();
    std::this_thread::yield();
  }
  auto late_reader = noted_once_locked(true, "late reader");
  reader->unlock();
  wait_for(writer);
  wait_for(late_reader);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST_F(AsyncLockTest, LockWaitingOnADeadSessionThreadIsPassedOn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // Queues a waiter for `mutex` on `session` and returns once it waits; the
  // waiter fails the test with `failure` should it ever go on.
  auto queue_waiter = [&](velkor::SessionThread& session, const char* failure) {
    std::promise<void> queued;
    session.spawn([&mutex, &queued, failure]() -> asio::awaitable<void> {
      auto lock = mutex.lock();
      queued.set_value();
      auto g = co_await std::move(lock);
      ADD_FAILURE() << failure;
    });
    queued.get_future().wait();
  };

  // Case 1: the waiter's context is destroyed while it waits.
  {
    velkor::SessionThread session;
    session.start("lock-waiter");
    queue_waiter(session, "a stopped session must not get the lock");
    session.stop();
    session.join();
  }
  // Case 2: the lock is handed over, but the context dies before the
  // waiter resumes (its thread is busy, then stopped).
  {
    velkor::SessionThread session;
    session.start("lock-handover");
    std::promise<void> release_thread;
    auto release = release_thread.get_future().share();
    queue_waiter(session, "a stopped session must not resume");
    // Keep the session thread busy so the hand-over cannot run yet.
    std::promise<void> busy;
    session.post([&] {
      busy.set_value();
      release.wait();
    });
    busy.get_future().wait();
    // Let the parked coroutine be reached by park() before unlocking: it has
    // parked once `queue_waiter` returned and the handler above runs after it.
    held->unlock();  // hands the lock to the session's waiter
    session.stop();
    release_thread.set_value();
    session.join();
  }
  // Either way the lock is free again for others.
  auto g = run_awaitable(rt.executor(), velkor::with_timeout(mutex.lock(), 60s));
  EXPECT_TRUE(g.has_value());
}

}  // namespace
