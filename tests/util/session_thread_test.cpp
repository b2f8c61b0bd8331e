/*
 * Runs posted functions and spawned coroutines on a session thread and checks where they run, that
 * they do not overlap, and how the thread ends: stopped from outside, from within, or by its main
 * task's completion. Promises and oneshots carry thread ids and results back, so the tests wait
 * for events rather than for lengths of time.
 */
#include "util/session_thread.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_awaitable.h"
#include "util/channel.h"
#include "util/oneshot.h"
#include "util/runtime.h"

namespace asio = boost::asio;
using velkor::SessionThread;
using velkor::test::run_awaitable;
using velkor::test::wait_for;

namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(SessionThread, RunsItsTasksOnItsOwnNamedThreadOneAtATime) {
  SessionThread session;
  session.start("velkor-session-with-long-name");
  std::promise<std::thread::id> posted_on;
  // `post` answers true while the session takes work; the stop test below expects false.
  ASSERT_TRUE(session.post([&] { posted_on.set_value(std::this_thread::get_id()); }));
  auto posted = posted_on.get_future();
  auto id = wait_for(posted);
  EXPECT_NE(id, std::this_thread::get_id());

  // Coroutines spawned from a command on the multi-threaded runtime run on
  // the session thread, and answer through a oneshot.
  velkor::Runtime rt({.worker_threads = 2});
  auto [tx, rx] = velkor::make_oneshot<std::pair<std::thread::id, std::string>>();
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto reply = run_awaitable(
      rt.executor(),
      [&, tx = std::move(tx)]() mutable
      -> asio::awaitable<velkor::Result<std::pair<std::thread::id, std::string>>> {
        for (int i = 0; i < 20; ++i) {
          session.spawn([&]() -> asio::awaitable<void> {
            // The count is back at 0 before the coroutine suspends, so a value other than 1 here
            // means two tasks were between these lines together, not merely both unfinished.
            if (++inside != 1) overlap = true;
            --inside;
            // Queues the rest of the coroutine as a separate step, so the second check can
            // interleave with other tasks.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (++inside != 1) overlap = true;
            --inside;
          });
        }
        // The lambda's captures must outlive the coroutine: spawn keeps it.
        session.spawn([&session, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          EXPECT_TRUE(session.running_in_this_thread());
          std::move(tx).send({std::this_thread::get_id(), thread_name()});
          co_return;
        });
        co_return co_await rx.recv();
      }());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, id);
  // Linux keeps at most 15 characters of a thread name, which cuts the given name after its second
  // hyphen.
  EXPECT_EQ(reply->second, "velkor-session-");
  EXPECT_FALSE(session.running_in_this_thread());
  EXPECT_FALSE(overlap.load());
}

TEST(SessionThread, StopDropsWaitingTasksOnTheSessionThreadAndTheirRepliesReportSenderDropped) {
  velkor::Runtime rt({.worker_threads = 2});
  auto session = std::make_unique<SessionThread>();
  session->start("session");
  auto [cmd_tx, cmd_rx] = velkor::make_channel<int>(32);
  auto [reply_tx, reply_rx] = velkor::make_oneshot<int>();
  std::promise<std::thread::id> dropped_on;
  struct OnDrop {
    std::promise<std::thread::id>* p;
    // Runs when the coroutine frame is destroyed, and so records which thread destroyed it.
    ~OnDrop() { p->set_value(std::this_thread::get_id()); }
  };
  std::promise<std::thread::id> session_id;
  // Both channel ends are parameters, so the coroutine frame owns them and destroying the frame
  // releases them.
  auto loop = [&](velkor::ChannelReceiver<int> rx,
                  velkor::OneshotSender<int> tx) -> asio::awaitable<void> {
    session_id.set_value(std::this_thread::get_id());
    OnDrop guard{&dropped_on};
    auto cmd = co_await rx.async_recv();  // nothing ever comes
    // If the wait were resumed instead of dropped, this would send -1 and the reply would hold a
    // value, failing the test.
    std::move(tx).send(cmd.value_or(-1));
  };
  session->spawn(loop(std::move(cmd_rx), std::move(reply_tx)));
  auto sid = session_id.get_future();
  // Stopping before the coroutine has begun would leave no guard to report the drop, so wait for
  // its id first.
  auto expected_thread = wait_for(sid);
  auto reply = asio::co_spawn(rt.executor(), reply_rx.recv(), asio::use_future);

  session->stop();
  session->join();
  auto dropped = dropped_on.get_future();
  EXPECT_EQ(wait_for(dropped), expected_thread);
  auto r = wait_for(reply);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sender dropped");
  // The command channel's receiver went with the task: sends now fail.
  EXPECT_TRUE(cmd_tx.is_closed());
  EXPECT_FALSE(session->post([] {}));
}

TEST(SessionThread, StoppingAndDestroyingFromItsOwnThreadDoesNotDeadlock) {
  auto* session = new SessionThread();
  session->start("self-ending");
  std::promise<void> done;
  session->post([&] {
    session->stop();
    session->join();  // on its own thread: must not wait for itself
    // The closure goes on to use `done` after this, so it must outlive the SessionThread object it
    // runs on.
    delete session;
    done.set_value();
  });
  auto f = done.get_future();
  wait_for(f);
}

TEST(SessionThread, SelfOwningThreadEndsWithItsMainTask) {
  auto [done_tx, done_rx] = velkor::make_oneshot<int>();
  auto [go_tx, go_rx] = velkor::make_oneshot<int>();
  std::promise<std::thread::id> released_on;
  std::thread::id session_id;
  {
    // The deleter runs wherever the last handle is released, and signals only after the delete has
    // returned. The promise it fills is declared outside this block because that happens after the
    // block ends.
    std::shared_ptr<SessionThread> t(new SessionThread, [&](SessionThread* p) {
      delete p;  // on the session thread: must not wait for itself
      released_on.set_value(std::this_thread::get_id());
    });
    t->start("");
    std::promise<std::thread::id> id;
    t->post([&] { id.set_value(std::this_thread::get_id()); });
    auto id_future = id.get_future();
    session_id = wait_for(id_future);
    auto main_task = [](velkor::OneshotReceiver<int> go,
                        velkor::OneshotSender<int> tx) -> asio::awaitable<void> {
      auto v = co_await go.recv();
      std::move(tx).send(v.value_or(-1));
    };
    // The completion handler holds the last handle once the block closes. The task waits for `go`,
    // sent only after that, so the test's own handle cannot be the last one.
    t->spawn(main_task(std::move(go_rx), std::move(done_tx)),
             [t](std::exception_ptr) { t->stop(); });
  }
  // Only the task's completion holds the thread now.
  std::move(go_tx).send(42);
  velkor::Runtime rt({.worker_threads = 1});
  EXPECT_EQ(run_awaitable(rt.executor(), done_rx.recv()), velkor::Result<int>(42));
  // The thread releases its own handle once the task is done.
  auto released = released_on.get_future();
  EXPECT_EQ(wait_for(released), session_id);
}

}  // namespace
