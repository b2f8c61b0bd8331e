#include "util/runtime.h"

#include <pthread.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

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

}  // namespace
