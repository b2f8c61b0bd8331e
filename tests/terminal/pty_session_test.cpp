// Terminals against real shells in real pseudo-terminals: input and output,
// size, the one exit (killed, or ended by itself), reaping, descriptors,
// independent writers, and the refusals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pty_fixture.h"
#include "support/command_harness.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "terminal/commands/pty_commands.h"
#include "terminal/remote_pty_bridge.h"
#include "util/base64.h"

namespace velkor::terminal {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::write_script;

class Terminal : public ::testing::Test {
 protected:
  Result<std::string> spawn(Recorder& out, const std::string& shell, const std::string& cwd = "/",
                            std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return h.await(pty_spawn_inner(out.output(), terminals, cwd, rows, cols, shell));
  }
  VoidResult write(const std::string& id, const std::string& text) {
    return h.await(pty_write_impl(terminals, id, base64_encode(text)));
  }
  void kill(const std::string& id) { ASSERT_TRUE(h.await(pty_kill_impl(terminals, id))); }
  pid_t pid_of(const std::string& id) { return terminals.sessions.at(id)->pid(); }

  // Reaped: no process (not even a zombie) is left under the pid.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  velkor::test::CommandHarness h;
  PtyState terminals;
  velkor::test::TempDir dir;
};

class Shells : public Terminal, public ::testing::WithParamInterface<const char*> {};

TEST_P(Shells, EchoRoundTripThenKillGivesOneExitAndReaps) {
  Recorder out;
  auto id = spawn(out, GetParam());
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(is_terminal_id(*id));
  const pid_t pid = pid_of(*id);
  // The answer differs from the echoed input, so it can only come from the shell.
  ASSERT_TRUE(write(*id, "echo $((6*7))x\n"));
  out.wait_for_text("42x");
  kill(*id);
  out.wait_for_exit();
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(terminals.sessions.empty());
  EXPECT_TRUE(h.await(pty_kill_impl(terminals, *id)));  // again: nothing left to close
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(out.data_after_exit(), 0);
  EXPECT_FALSE(out.undecodable());
}

TEST_P(Shells, ResizeIsWhatTheShellSees) {
  Recorder out;
  auto id = spawn(out, GetParam(), "/", 24, 80);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(h.await(pty_resize_impl(terminals, *id, 33, 101)));
  ASSERT_TRUE(write(*id, "stty size\n"));
  out.wait_for_text("33 101");
  kill(*id);
  out.wait_for_exit();
}

TEST_P(Shells, ShellThatExitsByItselfGivesOneExitAndLeavesNoZombie) {
  Recorder out;
  auto id = spawn(out, GetParam());
  ASSERT_TRUE(id) << id.error();
  const pid_t pid = pid_of(*id);
  ASSERT_TRUE(write(*id, "exit 3\n"));
  out.wait_for_exit();
  EXPECT_EQ(out.exit_code(), 3);  // the program's own status
  EXPECT_TRUE(gone(pid));
  // The session stays until it is killed; that still succeeds.
  EXPECT_EQ(terminals.sessions.count(*id), 1u);
  kill(*id);
  EXPECT_TRUE(terminals.sessions.empty());
  EXPECT_EQ(out.exits(), 1);
}

// The pid after "<name>=" in the terminal's output.
pid_t reported_pid(const std::string& text, const std::string& name) {
  const std::string tag = name + "=";
  auto at = text.find(tag);
  while (at != std::string::npos &&
         (text.size() <= at + tag.size() ||
          !std::isdigit(static_cast<unsigned char>(text[at + tag.size()]))))
    at = text.find(tag, at + 1);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + tag.size());
}

// Running (a zombie waits only for its parent to reap it). Waits a while
// for the signal's work to show; a generous guard, not a measurement.
bool still_running(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    bool running = false;
    for (const auto& row : velkor::test::process_table()) {
      if (row.pid == pid && row.state != 'Z') running = true;
    }
    if (!running) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_P(Shells, KillEndsEveryProgramOfTheTerminalsSession) {
  Recorder out;
  auto id = spawn(out, GetParam());
  ASSERT_TRUE(id) << id.error();
  const pid_t shell = pid_of(*id);
  // A background job, a program that ignores the hang-up, a shell that
  // ignores it with a child of its own, and in the foreground a program that
  // ignores it too.
  ASSERT_TRUE(write(*id,
                    "sleep 1001 & echo bg=$!\n"
                    "sh -c 'trap \"\" HUP; exec sleep 1002' & echo deaf=$!\n"
                    "sh -c 'trap \"\" HUP; sleep 1003 & echo child=$!; wait' &\n"
                    "sh -c 'trap \"\" HUP; echo f$((1+1))g=$$; exec sleep 1004'\n"));
  out.wait_for_text("f2g=");
  std::vector<pid_t> programs = {shell};
  for (const char* name : {"bg", "deaf", "child", "f2g"}) {
    pid_t p = 0;
    for (int i = 0; i < 600 && p == 0; ++i) {
      p = reported_pid(out.text(), name);
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(p, 0) << name << " never reported: " << out.text();
    programs.push_back(p);
  }
  kill(*id);
  EXPECT_EQ(out.exits(), 1);
  EXPECT_TRUE(gone(shell));
  for (pid_t p : programs) EXPECT_FALSE(still_running(p)) << p << " outlived its terminal";
}

INSTANTIATE_TEST_SUITE_P(RealShells, Shells, ::testing::Values("/bin/sh", "/bin/bash"));

TEST_F(Terminal, ProgramInheritsOnlyTheStandardDescriptors) {
  // A descriptor of ours that would be inherited if nothing closed it.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  Recorder out;
  // cat opens nothing of its own: what it holds is what it was given.
  auto id = spawn(out, "/bin/cat");
  ::close(leak);
  ASSERT_TRUE(id) << id.error();
  // Right after exec the dynamic loader briefly holds a descriptor of its own
  // while it maps libraries; an inherited one never goes away.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  for (int tries = 0; tries < 1000; ++tries) {
    fds.clear();
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_of(*id)) + "/fd"))
      fds.insert(entry.path().filename().string());
    if (fds == standard) break;
    ::usleep(10000);
  }
  EXPECT_EQ(fds, standard);
  kill(*id);
  out.wait_for_exit();
}

// A terminal opened in a project works on that project's repository,
// whatever repository our own environment names.
TEST_F(Terminal, GitInTheTerminalWorksOnTheFolderItWasOpenedIn) {
  velkor::test::TempGitRepo project;
  project.commit_file("mine.txt", "mine\n", "first");
  velkor::test::TempGitRepo other;
  other.commit_file("theirs.txt", "theirs\n", "other's first");
  velkor::test::ScopedEnv env;
  env.set("GIT_DIR", (other.path() / ".git").string());
  env.set("GIT_WORK_TREE", other.path().string());
  env.set("GIT_INDEX_FILE", (other.path() / ".git" / "index").string());
  env.set("GIT_NAMESPACE", "elsewhere");
  const fs::path program = write_script(
      dir.path() / "where.sh",
      "git rev-parse --show-toplevel; git ls-files; echo \"namespace ${GIT_NAMESPACE-none}\"");
  Recorder out;
  auto id = spawn(out, program.string(), project.path().string());
  ASSERT_TRUE(id) << id.error();
  out.wait_for_exit();
  const std::string seen = out.text();
  EXPECT_EQ(seen, fs::canonical(project.path()).string() + "\r\nmine.txt\r\nnamespace none\r\n");
}

TEST_F(Terminal, WriterBlockedOnOneTerminalHoldsUpNoOther) {
  // A program that never reads: a large write to it cannot finish.
  auto stuck_shell =
      write_script(dir.path() / "stuck.sh", "stty raw -echo; echo ready; exec sleep 600");
  Recorder stuck_out, out;
  auto stuck = spawn(stuck_out, stuck_shell.string());
  ASSERT_TRUE(stuck) << stuck.error();
  stuck_out.wait_for_text("ready");
  auto id = spawn(out, "/bin/sh");
  ASSERT_TRUE(id) << id.error();
  std::promise<VoidResult> blocked_result;
  auto blocked_done = blocked_result.get_future();
  boost::asio::co_spawn(
      h.executor(), pty_write_impl(terminals, *stuck, base64_encode(std::string(1 << 20, 'x'))),
      [&](std::exception_ptr, VoidResult r) { blocked_result.set_value(std::move(r)); });
  // Once it is writing it cannot finish: the terminal takes a few KiB.
  auto session = terminals.sessions.at(*stuck);
  for (int i = 0; i < 60000 && !session->writing(); ++i) ::usleep(1000);
  ASSERT_TRUE(session->writing());
  // The other terminal answers while that write waits.
  ASSERT_TRUE(write(*id, "echo $((40+2))ok\n"));
  out.wait_for_text("42ok");
  EXPECT_NE(blocked_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Killing the stuck terminal ends its write with an error and its stream.
  kill(*stuck);
  auto blocked = blocked_done.get();
  EXPECT_FALSE(blocked);
  if (!blocked) {
    EXPECT_EQ(blocked.error().rfind("Failed to write to PTY session " + *stuck + ": ", 0), 0u);
  }
  stuck_out.wait_for_exit();
  kill(*id);
  out.wait_for_exit();
}

// A consumer that takes a while over each message: what the program wrote
// meanwhile comes in the next messages, each at most the output's bound,
// every byte in its place, and the program's end after the last of them.
TEST_F(Terminal, OutputThatPilesUpArrivesWholeInBoundedMessages) {
  constexpr int kLines = 300000;
  auto program = write_script(dir.path() / "burst.sh", "seq 1 " + std::to_string(kLines));
  Recorder out;
  PtyOutput output = out.output();
  output.message_bytes = kPageMessageBytes;
  output.room = []() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(2));
    co_await pause.async_wait(boost::asio::use_awaitable);
  };
  auto id = h.await(pty_spawn_inner(std::move(output), terminals, "/", 24, 80, program.string()));
  ASSERT_TRUE(id) << id.error();
  out.wait_for_exit();
  std::string want;
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";
  const std::string got = out.text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  EXPECT_LE(out.largest_data(), kPageMessageBytes);
  EXPECT_EQ(out.exit_code(), 0);
  EXPECT_EQ(out.data_after_exit(), 0);
  kill(*id);
}

TEST_F(Terminal, BlankShellRunsDefaultShellInHomeWhenCwdIsNoDirectory) {
  velkor::test::ScopedEnv env;
  auto home = dir.path() / "home";
  fs::create_directories(home);
  env.set("HOME", home.string());
  env.set("SHELL",
          write_script(dir.path() / "default.sh", "echo from-default; exec /bin/sh").string());
  for (const std::string& cwd :
       {std::string(), (dir.path() / "missing").string(), std::string("/etc/passwd")}) {
    Recorder out;
    auto id = spawn(out, "   ", cwd);
    ASSERT_TRUE(id) << id.error();
    out.wait_for_text("from-default");
    ASSERT_TRUE(write(*id, "pwd\n"));
    out.wait_for_text(home.string() + "\r\n");
    kill(*id);
    out.wait_for_exit();
  }
}

TEST_F(Terminal, DefaultShellReadsShellVariable) {
  velkor::test::ScopedEnv env;
  env.set("SHELL", "   ");
  const std::string fallback = default_shell();
  EXPECT_TRUE(fallback == "/bin/zsh" || fallback == "/bin/bash" || fallback == "/bin/sh")
      << fallback;
  env.set("SHELL", std::nullopt);
  EXPECT_EQ(default_shell(), fallback);
  env.set("SHELL", "/no/such/shell");
  EXPECT_EQ(default_shell(), "/no/such/shell");
}

TEST_F(Terminal, ProgramsThatCannotStartAreRefusedAndLeaveTheMapEmpty) {
  auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "x";
  const std::string missing = (dir.path() / "none").string();
  struct Case {
    std::string shell;
    std::string reason;
  };
  const Case cases[] = {
      {missing, missing + " does not exist"},
      {" /bin/bash ", " /bin/bash  does not exist"},
      {dir.path().string(), dir.path().string() + " is a directory"},
      {plain.string(), plain.string() + " is not executable"},
      {"no-such-shell-here", "no-such-shell-here not found on PATH"},
      {std::string("/bin/sh\0x", 9), "the program contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Recorder out;
    auto id = spawn(out, c.shell);
    ASSERT_FALSE(id) << c.shell;
    EXPECT_EQ(id.error(), "Failed to spawn shell command " + c.shell + ": " + c.reason);
  }
  EXPECT_TRUE(terminals.sessions.empty());
}

TEST_F(Terminal, UnknownIdsAreErrorsAndBadBase64FailsFirst) {
  Recorder out;
  auto closed = spawn(out, "/bin/cat");
  ASSERT_TRUE(closed) << closed.error();
  kill(*closed);
  out.wait_for_exit();
  // Never issued, or already closed: input and sizes are refused, and the
  // caller is told; a close has nothing left to do and succeeds.
  for (const std::string& id : {std::string("00000000-0000-4000-8000-000000000000"), *closed}) {
    const std::string unknown = "Unknown terminal " + id + ": it was closed or never opened here";
    for (const VoidResult& result : {h.await(pty_write_impl(terminals, id, base64_encode("x"))),
                                     h.await(pty_write_impl(terminals, id, "")),
                                     h.await(pty_resize_impl(terminals, id, 10, 10))}) {
      ASSERT_FALSE(result) << id;
      EXPECT_EQ(result.error(), unknown);
    }
    VoidResult again = h.await(pty_kill_impl(terminals, id));
    EXPECT_TRUE(again) << id << ": " << again.error();
  }
  const std::string id = "00000000-0000-4000-8000-000000000000";
  auto bad = h.await(pty_write_impl(terminals, id, "*A=="));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to decode base64 data: Invalid symbol 42, offset 0.");
}

TEST_F(Terminal, TwoSpawnsNeverShareAnId) {
  Recorder a, b;
  auto first = spawn(a, "/bin/cat");
  auto second = spawn(b, "/bin/cat");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  kill(*first);
  kill(*second);
  a.wait_for_exit();
  b.wait_for_exit();
}

}  // namespace
}  // namespace velkor::terminal
