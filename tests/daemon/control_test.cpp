// End-to-end runs of the daemon actions against a temp HOME, with real
// daemon processes.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using velkor::test::ChildProcess;
using velkor::test::read_text_file;
using velkor::test::run_binary;
using velkor::test::TempDir;
using velkor::test::TempHome;
using velkor::test::write_text_file;

// The PID in a "daemon started (PID 123)" line, or -1.
pid_t started_pid(const std::string& out) {
  std::smatch m;
  if (!std::regex_match(out, m, std::regex("daemon started \\(PID (\\d+)\\)\n"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DaemonControl : public ::testing::Test {
 protected:
  // Daemons started by `daemon start` are orphaned when the start process
  // exits; as a subreaper this test process inherits and reaps them.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    if (std::filesystem::exists(pid_file())) run_binary({"daemon", "stop"});
    // Whatever is still running of ours is killed; only our own live
    // children are signalled (waitpid says so), then reaped.
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  std::filesystem::path state() const { return home_.path() / ".velkor-drom"; }
  std::filesystem::path pid_file() const { return state() / "daemon.pid"; }

  // Remembers a daemon to reap at the end.
  pid_t track(pid_t pid) {
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  TempHome home_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonControl, StartStatusStopRoundTrip) {
  const std::map<std::string, std::string> env = {{"VELKOR_DROM_BIND", "127.0.0.1:0"}};
  auto started = run_binary({"daemon", "start"}, env);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  pid_t pid = track(started_pid(started.out));
  ASSERT_GT(pid, 0) << started.out;

  EXPECT_EQ(read_text_file(pid_file()), std::to_string(pid));
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(pid_file()), 0600u);
  EXPECT_EQ(mode_of(state() / "daemon.log"), 0600u);

  auto status = run_binary({"daemon", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "running pid=" + std::to_string(pid) + "\n");

  auto again = run_binary({"daemon", "start"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "daemon already running (PID " + std::to_string(pid) + ")\n");

  auto stopped = run_binary({"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "daemon stopped (PID " + std::to_string(pid) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  started_.clear();

  // The log is complete once the daemon is gone.
  auto logs = run_binary({"daemon", "logs"});
  EXPECT_EQ(logs.status, 0);
  EXPECT_EQ(logs.out, read_text_file(state() / "daemon.log"));

  EXPECT_EQ(run_binary({"daemon", "status"}).out, "stopped\n");
  EXPECT_EQ(run_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");

  // The token the daemon created stays private.
  auto token = read_text_file(state() / "daemon.token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(mode_of(state() / "daemon.token"), 0600u);
}

TEST_F(DaemonControl, StartReportsADaemonThatEndsAtOnce) {
  // An empty token file makes `daemon run` fail before it builds its
  // runtime, so the failure lands well inside the start check's wait.
  write_text_file(state() / "daemon.token", "");
  chmod((state() / "daemon.token").c_str(), 0600);

  // Earlier runs' lines count towards the tail.
  write_text_file(state() / "daemon.log", "older line\n");
  chmod((state() / "daemon.log").c_str(), 0600);

  // The start check waits a fixed 300 ms; on a machine too loaded for the
  // daemon to fail within it, start succeeds and the daemon dies later.
  // Retry a few times rather than depend on the machine's speed.
  velkor::test::BinaryRun r;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = run_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
    if (r.status != 0) break;
    track(started_pid(r.out));
    run_binary({"daemon", "stop"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.err, m,
      std::regex("error: daemon failed to start \\(PID (\\d+) exited\\)\\.\nlog tail:\n"
                 "([\\s\\S]*)\n")))
      << r.err;
  std::string tail = m[2];
  EXPECT_EQ(tail.rfind("older line\n", 0), 0u) << tail;
  EXPECT_NE(tail.find("daemon error: "), std::string::npos) << tail;
  EXPECT_NE(tail.find("holds no token"), std::string::npos) << tail;
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

TEST_F(DaemonControl, AStalePidFileIsReportedAndRemovedByStop) {
  pid_t dead;
  {
    ChildProcess gone({"true"});
    gone.wait();
    dead = gone.pid();
  }
  std::filesystem::create_directories(state());
  write_text_file(pid_file(), std::to_string(dead) + "\n");

  auto status = run_binary({"daemon", "status"});
  EXPECT_EQ(status.out, "stopped stale_pid=" + std::to_string(dead) + "\n");
  EXPECT_TRUE(std::filesystem::exists(pid_file()));

  auto stop = run_binary({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon was not running (stale PID " + std::to_string(dead) + " removed)\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(run_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");
}

TEST_F(DaemonControl, AReusedPidOfAnotherProgramIsNeverSignalled) {
  ChildProcess other({"sleep", "600"});
  std::filesystem::create_directories(state());
  write_text_file(pid_file(), std::to_string(other.pid()));
  const std::string pid = std::to_string(other.pid());

  EXPECT_EQ(run_binary({"daemon", "status"}).out, "stopped stale_pid=" + pid + "\n");
  EXPECT_EQ(run_binary({"daemon", "stop"}).out,
            "daemon was not running (stale PID " + pid + " removed)\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));

  int wstatus = 0;
  EXPECT_EQ(waitpid(other.pid(), &wstatus, WNOHANG), 0) << "the other program was signalled";
}

TEST_F(DaemonControl, AnUnreadablePidFileCountsAsNone) {
  std::filesystem::create_directories(state());
  write_text_file(pid_file(), "42a");
  EXPECT_EQ(run_binary({"daemon", "status"}).out, "stopped\n");
  EXPECT_EQ(run_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");
  EXPECT_EQ(read_text_file(pid_file()), "42a");
}

TEST_F(DaemonControl, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  // A stand-in daemon: its command line is "cat daemon run" and it ignores
  // SIGTERM (an ignored signal stays ignored across exec). `cat` blocks on
  // the FIFO "daemon" once we hold its write end open.
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "daemon").c_str(), 0600), 0);
  ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; exec cat daemon run"}, {}, dir.path());
  int fifo = open((dir / "daemon").c_str(), O_WRONLY);  // returns once cat has opened it
  ASSERT_GE(fifo, 0);
  std::filesystem::create_directories(state());
  write_text_file(pid_file(), std::to_string(stubborn.pid()));

  auto stop = run_binary({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon killed (PID " + std::to_string(stubborn.pid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(stubborn.wait(), 128 + SIGKILL);
  close(fifo);
}

}  // namespace
