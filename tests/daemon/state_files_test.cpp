/*
 * Checks how the daemon reads and writes its state on disk: the locked pid file, the private
 * directory around it, the token and its leftover temporary files. The pid parsing and log tail
 * tests only pass text in, while the file tests compare what a call returns with the content and
 * permission bits it leaves behind. HOME decides where state_dir() points, so a temporary home has
 * to be in place before a path is asked for.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "daemon/control.h"
#include "daemon/pid_lock.h"
#include "daemon/state_files.h"
#include "daemon/token.h"
#include "support/child_process.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using velkor::test::TempDir;
using velkor::test::TempHome;
namespace daemon = velkor::daemon;

TEST(PidFile, ParsesOnlyAPlainProcessId) {
  // Whitespace around the number, Unicode spaces included, and a single plus sign are accepted.
  // 4294967296 is 2^32 and would turn into 0 if cut to 32 bits, so the range has to be checked
  // before narrowing. The "\xff" literal is split from "4242" because a hex escape would swallow
  // the digits after it.
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {"4242", 4242},
      {"4242\n", 4242},
      {"  +4242 \t", 4242},
      {"\u00a0\u30004242\u2029", 4242},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"42a", std::nullopt},
      {"4 2", std::nullopt},
      {"99999999999", std::nullopt},
      {"4294967296", std::nullopt},
      // These would address a process group once used as a signal target.
      {"0", std::nullopt},
      {"2147483648", std::nullopt},
      {"4294967295", std::nullopt},
      {"\xff"
       "4242",
       std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(daemon::parse_pid(text), want) << '"' << text << '"';
  }
}

TEST(PidFile, HeldByItsDaemonAndGoneWithIt) {
  TempHome home;
  EXPECT_EQ(daemon::state_dir(), home.path() / ".velkor-drom");
  const auto path = daemon::pid_file_path();
  EXPECT_TRUE(std::holds_alternative<daemon::NoPidFile>(daemon::probe_daemon(path)));
  ASSERT_TRUE(daemon::ensure_state_dir());
  {
    // The lock lives until the end of this block, and its release also removes the file, which the
    // probe after the block relies on. Both acquires run in this one process, so a plain
    // per-process fcntl lock alone would not refuse the second.
    auto lock = daemon::PidLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(velkor::test::read_text_file(path), std::to_string(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(daemon::state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Probing must not disturb the holder: the acquire that follows it is still refused.
    auto state = daemon::probe_daemon(path);
    ASSERT_TRUE(std::holds_alternative<daemon::Running>(state));
    EXPECT_EQ(std::get<daemon::Running>(state).pid, getpid());
    // A second holder is refused with the first one's id.
    auto second = daemon::PidLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "daemon already running (PID " + std::to_string(getpid()) + ")");
  }
  EXPECT_TRUE(std::holds_alternative<daemon::NoPidFile>(daemon::probe_daemon(path)));
  // A file nobody holds is a stale one, whatever id it names.
  velkor::test::write_text_file(path, std::to_string(getpid()));
  // The id written is that of this running test, so a check that only asked whether the process
  // exists would wrongly answer Running.
  auto stale = daemon::probe_daemon(path);
  ASSERT_TRUE(std::holds_alternative<daemon::NotRunning>(stale));
  EXPECT_EQ(std::get<daemon::NotRunning>(stale).stale_pid, getpid());
}

TEST(StateDir, AnExistingDirectoryIsMadePrivate) {
  TempHome home;
  std::filesystem::create_directory(home.path() / ".velkor-drom");
  // The mode is set explicitly because create_directory is subject to the umask: under 077 the
  // directory would start out private and the test would prove nothing.
  chmod((home.path() / ".velkor-drom").c_str(), 0755);
  ASSERT_TRUE(daemon::ensure_state_dir());
  struct stat st {};
  ASSERT_EQ(stat(daemon::state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateDir, FallsBackToTheCurrentDirectoryWithoutAUsableHome) {
  TempHome home;
  unsetenv("HOME");
  EXPECT_EQ(daemon::state_dir(), std::filesystem::path(".") / ".velkor-drom");
  // A HOME that is set but is not valid UTF-8 counts as unusable too.
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_EQ(daemon::state_dir(), std::filesystem::path(".") / ".velkor-drom");
}

TEST(LogTail, KeepsTheLastLinesInFileOrder) {
  std::string log;
  for (int i = 1; i <= 25; ++i) log += "line " + std::to_string(i) + "\r\n";
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(daemon::log_tail(log, 20), want);

  EXPECT_EQ(daemon::log_tail("", 20), "");
  EXPECT_EQ(daemon::log_tail("one\ntwo", 20), "one\ntwo");
  EXPECT_EQ(daemon::log_tail("one\n\nthree\n", 20), "one\n\nthree");
  // The final newline ends "c" and does not begin an empty fourth line; counted as one, it would
  // push "b" out of the two lines kept.
  EXPECT_EQ(daemon::log_tail("a\nb\nc\n", 2), "b\nc");
}

TEST(Token, CreatedOnceAsPrivateHex) {
  TempDir dir;
  auto path = dir / "daemon.token";
  auto first = daemon::ensure_daemon_token(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(velkor::test::read_text_file(path), *first);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = daemon::ensure_daemon_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A second directory gets a different token, so the value is neither fixed nor the same for
  // every file of that name.
  TempDir other;
  EXPECT_NE(*daemon::ensure_daemon_token(other / "daemon.token"), *first);
}

// "daemon.token.tmp.<pid>" of a start that died before it put the token in
// place: removed once its process is gone and no one holds the file.
TEST(Token, TemporaryFilesOfProcessesThatAreGoneAreRemoved) {
  TempDir dir;
  // Yields the id of a process that has run and been waited for, as an unreaped child would still
  // count as existing.
  auto ended_pid = [] {
    velkor::test::ChildProcess ended({"true"});
    ended.wait();
    return std::to_string(ended.pid());
  };
  const auto gone = dir / ("daemon.token.tmp." + ended_pid());
  // Its writer is gone, but a process it started still holds the file.
  const auto still_held = dir / ("daemon.token.tmp." + ended_pid());
  // Process 1 exists as long as the system runs, so this file's writer counts as alive.
  const auto of_a_live_process = dir / "daemon.token.tmp.1";
  // The "x" makes the suffix something other than a plain process id, so the file must be left
  // alone even though the digits name an ended process.
  const auto lookalike = dir / ("daemon.token.tmp.x" + ended_pid());
  for (const auto& p : {gone, still_held, of_a_live_process, lookalike})
    velkor::test::write_text_file(p, "half");
  velkor::test::OtherLockHolder holder(still_held);
  ASSERT_TRUE(holder.holds());

  // The cleanup is a side effect of asking for the token in the same directory. The holder has to
  // have its lock before this call and keep it throughout.
  ASSERT_TRUE(daemon::ensure_daemon_token(dir / "daemon.token"));
  EXPECT_FALSE(std::filesystem::exists(gone));
  for (const auto& p : {still_held, of_a_live_process, lookalike})
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST(Token, AnExistingPrivateTokenIsKeptAndAWeakOneRefused) {
  TempDir dir;
  const auto path = dir / "daemon.token";
  const std::string kept(40, 'k');
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string want;  // the token, or a part of the error
  };
  // Length is judged after trimming: "abc\n" counts as 3 characters and " \n" as none. The last
  // two cases hold a token of good length, so only their mode can get them refused.
  const Case cases[] = {
      {"private and long enough", kept + "\n", 0600, kept},
      {"empty", " \n", 0600, "holds no token"},
      {"short", "abc\n", 0600, "holds a token of 3 characters; it must have 32 to 4096"},
      {"readable by others", kept, 0644, "may be read by other users (mode 0644)"},
      {"readable by the group", kept, 0640, "may be read by other users (mode 0640)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velkor::test::write_text_file(path, c.text);
    // The cases share one path and rewriting a file keeps its old mode, so the mode is set anew
    // each time.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto got = daemon::ensure_daemon_token(path);
    // Either branch catches a wrong outcome: a weak token that was accepted would not equal the
    // error text, and an error for the good one would not contain the token.
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.error().find(c.want), std::string::npos) << got.error();
    }
  }
}

}  // namespace
