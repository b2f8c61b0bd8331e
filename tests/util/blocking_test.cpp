#include "util/blocking.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"

namespace velkor {
namespace {

TEST(RunBlocking, RunsOffTheCallersThreadAndResumesOnIt) {
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  auto result = test::run_awaitable(io, [&]() -> boost::asio::awaitable<std::string> {
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool ran = false;
    co_await run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    co_return std::string("done");
  }());
  EXPECT_EQ(result, "done");
}

}  // namespace
}  // namespace velkor
