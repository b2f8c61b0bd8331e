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

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/state_files.h"
#include "held_port.h"
#include "support/child_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"

namespace {

using velkor::test::ChildProcess;
using velkor::test::read_text_file;
using velkor::test::run_daemon_binary;
using velkor::test::TempDir;
using velkor::test::TempHome;
using velkor::test::write_text_file;

// The PID in a "daemon started (PID 123)" line, or -1.
pid_t started_pid(const std::string& out) {
  std::smatch m;
  if (!std::regex_match(out, m, std::regex("daemon started \\(PID (\\d+)\\)\n"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

// The parent of process `pid`, 0 when it is gone: the watcher above a
// daemon, which `daemon start` started and which ends after the daemon.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// What `daemon start` says when the daemon it started ended before it
// listened: that daemon's id and the tail of the log; none when the error
// says anything else.
struct FailedDaemonStart {
  pid_t pid = 0;
  std::string tail;
};
std::optional<FailedDaemonStart> failed_daemon_start(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(
          err, m,
          std::regex("error: daemon failed to start \\(PID (\\d+) exited(?:: .*)?\\)\\.\n"
                     "log tail:\n([\\s\\S]*)\n"))) {
    return std::nullopt;
  }
  return FailedDaemonStart{static_cast<pid_t>(std::stol(m[1])), m[2]};
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using velkor::test::HeldPort;

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The pid of a process that has ended and been reaped.
pid_t reaped_pid() {
  ChildProcess gone({"true"});
  gone.wait();
  return gone.pid();
}

class DaemonControl : public ::testing::Test {
 protected:
  // Daemons started by `daemon start` are orphaned when the start process
  // exits; as a subreaper this test process inherits and reaps them.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    if (std::filesystem::exists(pid_file())) run_daemon_binary({"daemon", "stop"});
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

  // A pid file holding `content`, as a daemon gone without its clean-up
  // (or another program) left it.
  void leave_pid_file(const std::string& content) {
    std::filesystem::create_directories(state());
    write_text_file(pid_file(), content);
  }

  // `daemon status` names `pid` as stale and `daemon stop` says it removed
  // it (both run with `env`).
  static void expect_stale_and_removed(pid_t pid,
                                       const std::map<std::string, std::string>& env = {}) {
    const std::string id = std::to_string(pid);
    EXPECT_EQ(run_daemon_binary({"daemon", "status"}, env).out, "stopped stale_pid=" + id + "\n");
    EXPECT_EQ(run_daemon_binary({"daemon", "stop"}, env).out,
              "daemon was not running (stale PID " + id + " removed)\n");
  }

  // Remembers a daemon, and the watcher above it, to reap at the end.
  pid_t track(pid_t pid) {
    if (pid <= 0) return pid;
    // Its watcher, our child (this process inherits it), comes first.
    if (const pid_t watcher = parent_of(pid); watcher > 1 && watcher != getpid())
      started_.push_back(watcher);
    started_.push_back(pid);
    return pid;
  }

  // Runs `daemon start` while the new daemon is held before it binds: its
  // token file is a FIFO, which `daemon run` reads first. The daemon is
  // released a second after it reached the FIFO, well past any fixed
  // start-up window, so what `start` reports can only come from the daemon.
  velkor::test::BinaryRun start_held(const std::map<std::string, std::string>& env) {
    const auto token = state() / "daemon.token";
    std::filesystem::create_directories(state());
    EXPECT_EQ(mkfifo(token.c_str(), 0600), 0);
    ChildProcess start({VELKOR_DAEMON_BINARY, "daemon", "start"}, env);
    // The write end opens once the daemon has opened the read end (bounded,
    // so that a start that never gets there fails instead of hanging).
    int fifo = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fifo < 0 && std::chrono::steady_clock::now() < give_up) {
      fifo = open(token.c_str(), O_WRONLY | O_NONBLOCK);
      if (fifo < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(fifo, 0) << "the daemon never read its token";
    if (fifo >= 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string value(64, 'a');
      EXPECT_EQ(write(fifo, value.data(), value.size()), static_cast<ssize_t>(value.size()));
      close(fifo);
    }
    velkor::test::BinaryRun r;
    while (auto line = start.read_stdout_line()) r.out += *line + "\n";
    while (auto line = start.read_stderr_line()) r.err += *line + "\n";
    r.status = start.wait();
    return r;
  }

  TempHome home_;
  std::vector<pid_t> started_;
};

TEST_F(DaemonControl, StartStatusStopRoundTrip) {
  const std::map<std::string, std::string> env = {{"VELKOR_DROM_BIND", "127.0.0.1:0"}};
  auto started = run_daemon_binary({"daemon", "start"}, env);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  pid_t pid = track(started_pid(started.out));
  ASSERT_GT(pid, 0) << started.out;
  const pid_t watcher = parent_of(pid);
  // The daemon executable starts itself again, not the desktop one.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(VELKOR_DAEMON_BINARY));

  EXPECT_EQ(read_text_file(pid_file()), std::to_string(pid));
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(pid_file()), 0600u);
  EXPECT_EQ(mode_of(state() / "daemon.log"), 0600u);

  auto status = run_daemon_binary({"daemon", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "running pid=" + std::to_string(pid) + "\n");

  auto again = run_daemon_binary({"daemon", "start"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "daemon already running (PID " + std::to_string(pid) + ")\n");

  auto stopped = run_daemon_binary({"daemon", "stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "daemon stopped (PID " + std::to_string(pid) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  int wstatus = 0;
  ASSERT_EQ(waitpid(watcher, &wstatus, 0), watcher);
  started_.clear();

  // The log is complete once the daemon is gone.
  auto logs = run_daemon_binary({"daemon", "logs"});
  EXPECT_EQ(logs.status, 0);
  EXPECT_EQ(logs.out, read_text_file(state() / "daemon.log"));

  EXPECT_EQ(run_daemon_binary({"daemon", "status"}).out, "stopped\n");
  EXPECT_EQ(run_daemon_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");

  // The token the daemon created stays private.
  auto token = read_text_file(state() / "daemon.token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(mode_of(state() / "daemon.token"), 0600u);
}

// daemon.log stays under its cap: a file left past it turns over to
// daemon.log.1 at `daemon start`, and the running daemon turns its file over
// before its next line once the file is past the cap. One older file is
// kept, private like the log.
TEST_F(DaemonControl, TheLogTurnsOverToOneOlderFilePastItsCap) {
  const auto log = state() / "daemon.log";
  const auto older = state() / "daemon.log.1";
  auto filler = [](const std::string& word) {
    std::string text;
    const std::string line = word + " " + std::string(100, 'x') + "\n";
    while (text.size() < velkor::daemon::kLogFileCap) text += line;
    return text;
  };
  const std::string earlier = filler("earlier");
  write_text_file(log, earlier);
  chmod(log.c_str(), 0600);

  auto started = run_daemon_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = track(started_pid(started.out));
  ASSERT_GT(pid, 0) << started.out;
  const pid_t watcher = parent_of(pid);
  EXPECT_EQ(read_text_file(older), earlier);
  const std::string fresh = read_text_file(log);
  EXPECT_NE(fresh.find("daemon listening"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("earlier"), std::string::npos);

  // Lines written without a logger (others', or a session's printed ones)
  // fill the file past the cap while the daemon runs: it turns the file
  // over by itself, and its next line (the stop signal's) goes into the new
  // file.
  const std::string running = filler("running");
  {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, running.data(), running.size()), static_cast<ssize_t>(running.size()));
    close(fd);
  }
  // Between the turn-over's rename and its new file there is no file.
  auto turned_over = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    return !ec && size < running.size();
  };
  for (int i = 0; i < 6000 && !turned_over(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(turned_over()) << "the full file was not turned over";
  auto stopped = run_daemon_binary({"daemon", "stop"});
  EXPECT_EQ(stopped.out, "daemon stopped (PID " + std::to_string(pid) + ")\n");
  ASSERT_EQ(waitpid(watcher, nullptr, 0), watcher);
  started_.clear();

  const std::string turned = read_text_file(older);
  EXPECT_EQ(turned.rfind(fresh, 0), 0u);
  EXPECT_TRUE(turned.ends_with(running));
  EXPECT_EQ(turned.find("shutting down"), std::string::npos);
  const std::string last = read_text_file(log);
  EXPECT_NE(last.find("shutting down"), std::string::npos) << last;
  EXPECT_LT(last.size(), std::size_t{64 * 1024});
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(older), 0600u);
  EXPECT_FALSE(std::filesystem::exists(state() / "daemon.log.2"));
  EXPECT_EQ(run_daemon_binary({"daemon", "logs"}).out, last);
}

TEST_F(DaemonControl, LogsWithoutALogFileSaysWhereItLooked) {
  auto r = run_daemon_binary({"daemon", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no log file at " + (state() / "daemon.log").string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(state()));
}

TEST_F(DaemonControl, StartReportsADaemonThatEndsAtOnce) {
  // An empty token file makes `daemon run` fail before it builds its
  // runtime, so the failure lands well inside the start check's wait.
  write_text_file(state() / "daemon.token", "");
  chmod((state() / "daemon.token").c_str(), 0600);

  // Earlier runs' lines count towards the tail.
  write_text_file(state() / "daemon.log", "older line\n");
  chmod((state() / "daemon.log").c_str(), 0600);

  auto r = run_daemon_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto failed = failed_daemon_start(r.err);
  ASSERT_TRUE(failed) << r.err;
  const std::string& tail = failed->tail;
  EXPECT_EQ(tail.rfind("older line\n", 0), 0u) << tail;
  EXPECT_NE(tail.find("daemon error: "), std::string::npos) << tail;
  EXPECT_NE(tail.find("holds no token"), std::string::npos) << tail;
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

// A daemon that cannot write even its log (a full disk) still tells
// `daemon start` why it ended.
TEST_F(DaemonControl, StartNamesTheCauseTheLogCouldNotHold) {
  std::filesystem::create_directories(state());
  // A small file system of its own at the state folder, in a mount
  // namespace of the run's own, filled before the start.
  const std::string script =
      "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$1\" || exit 77\n"
      "head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \\n' > \"$1/daemon.token\"\n"
      "chmod 600 \"$1/daemon.token\"; : > \"$1/daemon.log\"; chmod 600 \"$1/daemon.log\"\n"
      "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null\n"
      "exec \"$2\" daemon start\n";
  auto r = velkor::test::run_process(
      {"unshare", "-rm", "sh", "-c", script, "sh", state().string(), VELKOR_DAEMON_BINARY},
      {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  if (r.status == 77 || r.err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  EXPECT_EQ(r.status, 1);
  auto failed = failed_daemon_start(r.err);
  ASSERT_TRUE(failed) << r.err;
  EXPECT_NE(
      r.err.find("exited: cannot write " + pid_file().string() + ": No space left on device)."),
      std::string::npos)
      << r.err;
}

TEST_F(DaemonControl, LogsShowBytesThatAreNotUtf8AsReplacementCharacters) {
  write_text_file(state() / "daemon.log", "first \xff\xfe line\ncut \xe2\x82\n");
  chmod((state() / "daemon.log").c_str(), 0600);
  auto r = run_daemon_binary({"daemon", "logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first \uFFFD\uFFFD line\ncut \uFFFD\n");
}

TEST_F(DaemonControl, StartReportsSuccessOnlyOnceTheDaemonListens) {
  HeldPort port(false);
  port.release();
  auto r = start_held({{"VELKOR_DROM_BIND", port.address()}});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = track(started_pid(r.out));
  ASSERT_GT(pid, 0) << r.out;
  EXPECT_TRUE(accepts_connections(port.port));
  EXPECT_EQ(read_text_file(pid_file()), std::to_string(pid));
}

TEST_F(DaemonControl, StartFailsWhenTheDaemonCannotListen) {
  HeldPort taken(true);
  struct Case {
    std::string bind;
    std::string last_log_line;
  };
  // The address it could not have is named with the system's reason (an
  // address no interface here has: TEST-NET-1).
  const Case cases[] = {
      {taken.address(),
       "daemon error: cannot listen on " + taken.address() + ": Address already in use"},
      {"192.0.2.1:9000",
       "daemon error: cannot listen on 192.0.2.1:9000: Cannot assign requested address"},
      {"nonsense", "daemon error: cannot listen on nonsense: invalid socket address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    std::filesystem::remove(state() / "daemon.token");
    auto r = start_held({{"VELKOR_DROM_BIND", c.bind}});
    track(started_pid(r.out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto failed = failed_daemon_start(r.err);
    ASSERT_TRUE(failed) << r.err;
    const std::string& tail = failed->tail;
    EXPECT_EQ(tail.substr(tail.rfind('\n') + 1), c.last_log_line) << tail;
    // It was our child and has been reaped: the id is gone.
    EXPECT_NE(kill(failed->pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
    EXPECT_EQ(run_daemon_binary({"daemon", "status"}).out, "stopped\n");
  }
}

TEST_F(DaemonControl, StartReplacesAStalePidFile) {
  const pid_t dead = reaped_pid();
  leave_pid_file(std::to_string(dead));
  auto r = run_daemon_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = track(started_pid(r.out));
  ASSERT_GT(pid, 0) << r.out;
  EXPECT_EQ(read_text_file(pid_file()), std::to_string(pid));
}

TEST_F(DaemonControl, AStalePidFileIsReportedAndRemovedByStop) {
  const pid_t dead = reaped_pid();
  leave_pid_file(std::to_string(dead) + "\n");

  auto status = run_daemon_binary({"daemon", "status"});
  EXPECT_EQ(status.out, "stopped stale_pid=" + std::to_string(dead) + "\n");
  EXPECT_TRUE(std::filesystem::exists(pid_file()));

  auto stop = run_daemon_binary({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon was not running (stale PID " + std::to_string(dead) + " removed)\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(run_daemon_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");
}

TEST_F(DaemonControl, AReusedPidOfAnotherProgramIsNeverSignalled) {
  ChildProcess other({"sleep", "600"});
  leave_pid_file(std::to_string(other.pid()));

  expect_stale_and_removed(other.pid());
  EXPECT_FALSE(std::filesystem::exists(pid_file()));

  int wstatus = 0;
  EXPECT_EQ(waitpid(other.pid(), &wstatus, WNOHANG), 0) << "the other program was signalled";
}

TEST_F(DaemonControl, AnUnreadablePidFileCountsAsNone) {
  leave_pid_file("42a");
  EXPECT_EQ(run_daemon_binary({"daemon", "status"}).out, "stopped\n");
  EXPECT_EQ(run_daemon_binary({"daemon", "stop"}).out, "daemon not running (no PID file)\n");
  EXPECT_EQ(read_text_file(pid_file()), "42a");
}

TEST_F(DaemonControl, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  // A stand-in daemon: it holds the pid file's lock, wrote its id there and
  // ignores SIGTERM (an ignored signal stays ignored across exec); `sleep`
  // keeps the locked descriptor.
  std::filesystem::create_directories(state());
  const std::string file = pid_file().string();
  ChildProcess stubborn({"/bin/sh", "-c",
                         "trap '' TERM; exec 9>>'" + file + "'; flock -x 9; printf %s $$ > '" +
                             file + "'; echo locked; exec sleep 600"});
  ASSERT_EQ(stubborn.read_stdout_line(), "locked");

  EXPECT_EQ(run_daemon_binary({"daemon", "status"}).out,
            "running pid=" + std::to_string(stubborn.pid()) + "\n");
  auto stop = run_daemon_binary({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "daemon killed (PID " + std::to_string(stubborn.pid()) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
  EXPECT_EQ(stubborn.wait(), 128 + SIGKILL);
}

// A process named by a pid file whose lock nobody holds is never taken for
// the daemon, whatever its command line says.
TEST_F(DaemonControl, AStalePidNamingADaemonLookalikeIsNeitherSignalledNorTrusted) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "daemon").c_str(), 0600), 0);
  ChildProcess lookalike({"/bin/sh", "-c", "exec cat daemon run"}, {}, dir.path());
  int fifo = open((dir / "daemon").c_str(), O_WRONLY);  // returns once cat has opened it
  ASSERT_GE(fifo, 0);
  leave_pid_file(std::to_string(lookalike.pid()));

  expect_stale_and_removed(lookalike.pid());
  EXPECT_EQ(waitpid(lookalike.pid(), nullptr, WNOHANG), 0) << "the lookalike was signalled";

  write_text_file(pid_file(), std::to_string(lookalike.pid()));
  auto started = run_daemon_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_GT(track(started_pid(started.out)), 0) << started.out;
  EXPECT_EQ(waitpid(lookalike.pid(), nullptr, WNOHANG), 0) << "the lookalike was signalled";
  close(fifo);
  // It ends by itself ("run" names no file), never by our signal.
  EXPECT_EQ(lookalike.wait(), 1);
}

// One HOME's pid file never reaches another HOME's daemon.
TEST_F(DaemonControl, AnotherHomesDaemonIsNeverStopped) {
  auto started = run_daemon_binary({"daemon", "start"}, {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = track(started_pid(started.out));
  ASSERT_GT(pid, 0) << started.out;

  TempDir other;
  write_text_file(other / ".velkor-drom" / "daemon.pid", std::to_string(pid));
  const std::map<std::string, std::string> there = {{"HOME", other.path().string()}};
  expect_stale_and_removed(pid, there);
  EXPECT_EQ(run_daemon_binary({"daemon", "status"}).out,
            "running pid=" + std::to_string(pid) + "\n");
}

// Starts that race: one daemon runs, every other start says so.
TEST_F(DaemonControl, ConcurrentStartsRunOneDaemon) {
  HeldPort port(false);
  port.release();
  const std::map<std::string, std::string> env = {{"VELKOR_DROM_BIND", port.address()}};
  std::vector<std::unique_ptr<ChildProcess>> starts;
  for (int i = 0; i < 5; ++i)
    starts.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{VELKOR_DAEMON_BINARY, "daemon", "start"}, env));
  std::vector<std::string> outs;
  for (auto& start : starts) {
    std::string out;
    std::string err;
    while (auto line = start->read_stdout_line()) out += *line + "\n";
    while (auto line = start->read_stderr_line()) err += *line + "\n";
    EXPECT_EQ(start->wait(), 0) << err;
    outs.push_back(out);
  }
  auto status = run_daemon_binary({"daemon", "status"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(status.out, m, std::regex("running pid=(\\d+)\n"))) << status.out;
  const pid_t pid = track(static_cast<pid_t>(std::stol(m[1])));
  int started = 0;
  for (const auto& out : outs) {
    if (started_pid(out) == pid) {
      ++started;
    } else {
      EXPECT_EQ(out, "daemon already running (PID " + std::to_string(pid) + ")\n");
    }
  }
  EXPECT_EQ(started, 1);
}

}  // namespace
