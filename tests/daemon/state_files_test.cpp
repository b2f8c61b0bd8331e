#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/control.h"
#include "daemon/liveness.h"
#include "daemon/state_files.h"
#include "daemon/token.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using velkor::test::TempDir;
using velkor::test::TempHome;
namespace daemon = velkor::daemon;

TEST(PidFile, ParsesOnlyAPlainProcessId) {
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

TEST(PidFile, WrittenWholeAndPrivateUnderHome) {
  TempHome home;
  EXPECT_EQ(daemon::state_dir(), home.path() / ".velkor-drom");
  EXPECT_EQ(daemon::read_pid(), std::nullopt);
  ASSERT_TRUE(daemon::ensure_state_dir());
  ASSERT_TRUE(daemon::write_pid_file(31337));
  EXPECT_EQ(velkor::test::read_text_file(daemon::pid_file_path()), "31337");
  EXPECT_EQ(daemon::read_pid(), 31337);

  struct stat st {};
  ASSERT_EQ(stat(daemon::pid_file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(daemon::state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  daemon::remove_pid_file();
  EXPECT_EQ(daemon::read_pid(), std::nullopt);
}

TEST(StateDir, AnExistingDirectoryIsMadePrivate) {
  TempHome home;
  std::filesystem::create_directory(home.path() / ".velkor-drom");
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
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_EQ(daemon::state_dir(), std::filesystem::path(".") / ".velkor-drom");
}

TEST(Liveness, OnlyTheDaemonCommandLineCounts) {
  EXPECT_TRUE(daemon::is_daemon_cmdline("/opt/velkor-drom\0daemon\0run\0"s));
  EXPECT_TRUE(daemon::is_daemon_cmdline("velkor-drom-daemon\0daemon\0run\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline(""));  // a zombie
  EXPECT_FALSE(
      daemon::is_daemon_cmdline("sleep\0"
                                "600\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline("velkor-drom\0daemon\0start\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline("sh\0-c\0daemon run\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline("x\0daemon\0run\0extra\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline("\0daemon\0run\0"s));
  EXPECT_FALSE(daemon::is_daemon_cmdline("x daemon run"));

  EXPECT_FALSE(daemon::is_running_daemon(getpid()));  // alive, but a test binary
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

  TempDir other;
  EXPECT_NE(*daemon::ensure_daemon_token(other / "daemon.token"), *first);
}

TEST(Token, AnExistingTokenIsKeptAndAnEmptyOneRefused) {
  TempDir dir;
  velkor::test::write_text_file(dir / "daemon.token", "abc123\n");
  EXPECT_EQ(daemon::ensure_daemon_token(dir / "daemon.token"), "abc123");

  velkor::test::write_text_file(dir / "daemon.token", " \n");
  auto empty = daemon::ensure_daemon_token(dir / "daemon.token");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("holds no token"), std::string::npos);
}

}  // namespace
