#include "util/child_table.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

// The first line child `process` prints (read to its end).
std::string printed_line(asio::io_context& io, Process& process) {
  std::string line;
  io.restart();
  test::run_awaitable(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_read_until(*process.stdout_pipe(), asio::dynamic_buffer(line), '\n',
                                    asio::as_tuple(asio::use_awaitable));
  }());
  return line.substr(0, line.find('\n'));
}

// Waits up to a minute for `done`.
bool wait_until_table_sees(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool gone_from_proc(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Runs in a process of its own, a subreaper: a child that runs a command of
// its own and reads its status, and leaves an orphan in a session of its
// own; a child of ours in our own group that the table does not hold.
void take_in_orphans_and_steal_no_status() {
  if (!become_child_subreaper()) fail_end("cannot become a subreaper");
  asio::io_context io;
  // Ours, but not entered in the table (as a toolkit's helpers are): only
  // its own waitpid may reap it, after several searches have run.
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::usleep(900'000);
    ::_exit(9);
  }
  ProcessSpec spec;
  spec.argv = {
      "/bin/sh", "-c",
      "(setsid sleep 600 & echo $!); sh -c 'sleep 0.6; exit 7'; echo \"inner $?\"; exit 3"};
  auto starter = Process::spawn(io.get_executor(), spec);
  if (!starter) fail_end("the child did not start");
  const pid_t orphan = static_cast<pid_t>(std::atol(printed_line(io, *starter).c_str()));
  if (orphan <= 0) fail_end("no orphan");
  if (printed_line(io, *starter) != "inner 7")
    fail_end("the child did not get its own child's status");
  io.restart();
  auto status = test::run_awaitable(io, starter->async_wait());
  if (!status || status->code != 3) fail_end("the child's own status was not ours to read");
  if (!wait_until_table_sees([&] { return unreaped_child(orphan).has_value(); }))
    fail_end("the orphan was not taken in");
  int helper_status = 0;
  if (::waitpid(helper, &helper_status, 0) != helper || !WIFEXITED(helper_status) ||
      WEXITSTATUS(helper_status) != 9)
    fail_end("the helper's status was taken");

  end_all_children();
  if (!gone_from_proc(orphan)) fail_end("the orphan outlived the end or was not reaped");
  std::fprintf(stderr, "ended\n");
  std::_Exit(0);
}

// A child subreaper takes in what its children leave (an orphan in a
// session of its own, which no group or session of a child holds), ends
// and reaps it at the end; it reaps nothing else: its children read their
// own children's statuses, and its own children's statuses stay for whoever
// waits for them, entered in the table or not.
TEST(ChildTable, ASubreaperTakesInWhatItsChildrenLeftAndStealsNoStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(take_in_orphans_and_steal_no_status(), ::testing::ExitedWithCode(0), "ended");
}

// Runs in a process of its own, a subreaper with a child running (so that
// its searches for orphans run): a quick child whose starter is held up
// past several searches before it enters it, as on a busy machine.
void start_a_quick_child_while_held_up() {
  if (!become_child_subreaper()) fail_end("cannot become a subreaper");
  asio::io_context io;
  ProcessSpec running;
  running.argv = {"sleep", "600"};
  auto live = Process::spawn(io.get_executor(), running);
  if (!live) fail_end("the running child did not start");
  detail::set_child_entry_delay(900ms);
  ProcessSpec quick;
  quick.argv = {"/bin/sh", "-c", "exit 5"};
  auto child = Process::spawn(io.get_executor(), quick);
  detail::set_child_entry_delay(0ms);
  if (!child) fail_end(("the quick child did not start: " + child.error().message()).c_str());
  auto status = test::run_awaitable(io, child->async_wait());
  if (!status || status->code != 5) fail_end("the quick child's status was taken");
  end_all_children();
  std::fprintf(stderr, "waited\n");
  std::_Exit(0);
}

// A child that ends before the code that started it has entered it is that
// code's to wait for, however long it took: the search for orphans does not
// take it for one and reap it (its starter would find it gone and the start
// failed, "No such process").
TEST(ChildTable, AQuickChildOfAHeldUpStarterIsNotTakenForAnOrphan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_quick_child_while_held_up(), ::testing::ExitedWithCode(0), "waited");
}

// Starts a process numbered `number` that leads a group of that number
// and is no descendant of this one (its starter's parent has ended and
// this process was no subreaper then). Its number once it is in its
// group, or -1.
pid_t start_stranger_numbered(pid_t number) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t first = ::fork();
  if (first == 0) {
    if (::fork() != 0) ::_exit(0);
    // Re-parented away from us: start the stranger with that very number.
    ::usleep(100'000);
    pid_t wanted = number;
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long stranger = ::syscall(SYS_clone3, &args, sizeof args);
    if (stranger == 0) {
      ::setpgid(0, 0);
      const pid_t self = ::getpid();
      (void)::write(ready[1], &self, sizeof self);
      for (;;) ::pause();
    }
    const pid_t failed = -1;
    if (stranger < 0) (void)::write(ready[1], &failed, sizeof failed);
    ::waitpid(static_cast<pid_t>(stranger), nullptr, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::waitpid(first, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t started = -1;
  if (::read(ready[0], &started, sizeof started) != static_cast<ssize_t>(sizeof started))
    started = -1;
  ::close(ready[0]);
  return started;
}

// Runs in a process of its own, a subreaper: a child's group outlives the
// child, empties, and its number passes to a stranger's group.
void leave_a_handed_on_group_alone() {
  if (!become_child_subreaper()) fail_end("cannot become a subreaper");
  asio::io_context io;
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"};
  auto leader = Process::spawn(io.get_executor(), spec);
  if (!leader) fail_end("the child did not start");
  const pid_t group = leader->pid();
  const pid_t member = static_cast<pid_t>(std::atol(printed_line(io, *leader).c_str()));
  io.restart();
  if (!test::run_awaitable(io, leader->async_wait()) || member <= 0)
    fail_end("the leader did not end");
  ::kill(member, SIGKILL);
  if (!wait_until_table_sees([&] { return gone_from_proc(member); }))
    fail_end("the member was not reaped");

  const pid_t stranger = start_stranger_numbered(group);
  if (stranger != group) fail_end("the group's number could not be handed on");
  end_all_children();
  const bool untouched = !test::process_ended(stranger);
  ::kill(stranger, SIGKILL);
  if (!untouched) fail_end("the stranger's group was ended");
  std::fprintf(stderr, "left alone\n");
  std::_Exit(0);
}

// A group a reaped child left behind is ended with us only while it is
// that group: once it has emptied, a stranger's group with the same number
// is left alone.
TEST(ChildTable, AGroupNumberHandedOnToAnotherProcessIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leave_a_handed_on_group_alone(), ::testing::ExitedWithCode(0), "left alone");
}

}  // namespace
}  // namespace velkor
