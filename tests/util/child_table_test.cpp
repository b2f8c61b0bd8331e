#include "util/child_table.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/process_table.h"
#include "support/run_awaitable.h"
#include "util/process.h"

namespace velkor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

[[noreturn]] void fail_end(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::_Exit(1);
}

// Runs in a process of its own: starts an agent-like group that runs on, a
// group whose leader exits (and is reaped) leaving a member behind, and a
// child that has ended and been reaped; then ends everything.
void end_a_live_group_and_an_orphaned_one() {
  asio::io_context io;
  ProcessSpec running;
  running.argv = {"sleep", "600"};
  auto live = Process::spawn(io.get_executor(), running);
  ProcessSpec leaving;
  leaving.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"};
  auto leader = Process::spawn(io.get_executor(), leaving);
  ProcessSpec quick;
  quick.argv = {"true"};
  auto done = Process::spawn(io.get_executor(), quick);
  if (!live || !leader || !done) fail_end("a child did not start");

  std::string line;
  test::run_awaitable(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read_until(*leader->stdout_pipe(), asio::dynamic_buffer(line), '\n',
                                    asio::as_tuple(asio::use_awaitable));
  }());
  const pid_t member = static_cast<pid_t>(std::atol(line.c_str()));
  io.restart();
  auto leader_status = test::run_awaitable(io, leader->async_wait());
  io.restart();
  auto done_status = test::run_awaitable(io, done->async_wait());
  if (!leader_status || !done_status || member <= 0) fail_end("the leaving children did not end");

  end_all_children();

  auto live_status = live->try_wait();
  if (!live_status || !*live_status || (*live_status)->signal != SIGKILL)
    fail_end("the live group was not killed and reaped by the end");
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!test::process_ended(member)) {
    if (std::chrono::steady_clock::now() > limit) fail_end("the orphaned member outlived the end");
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "ended\n");
  std::_Exit(0);
}

// The end kills every group it holds: one whose leader runs, and one whose
// leader was reaped while a member of its group ran on. A death test runs
// it in a fresh process, since the end ends every child of the process that
// runs it.
TEST(ChildTable, TheEndKillsLiveGroupsAndWhatLeadersThatWereReapedLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_a_live_group_and_an_orphaned_one(), ::testing::ExitedWithCode(0), "ended");
}

}  // namespace
}  // namespace velkor
