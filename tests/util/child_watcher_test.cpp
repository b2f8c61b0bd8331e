// The children's watcher of the real daemon, seen from outside: the daemon
// holds a terminal, and its watcher is the daemon's child that holds a
// pidfd of the terminal's shell.
#include "util/child_watcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/left_behind.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/detail/child_watcher_loop.h"
#include "util/runtime.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether `holder` has a pidfd open on `pid`.
bool holds_pidfd_of(pid_t holder, pid_t pid) {
  std::error_code ec;
  const fs::path fdinfo = fs::path("/proc") / std::to_string(holder) / "fdinfo";
  for (const auto& entry : fs::directory_iterator(fdinfo, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line == "Pid:\t" + std::to_string(pid)) return true;
    }
  }
  return false;
}

// The live child of `parent` that holds `pid`, other than `besides`; 0
// when there is none.
pid_t watcher_of(pid_t parent, pid_t pid, pid_t besides = 0) {
  for (const test::ProcessRow& row : test::process_table()) {
    if (row.ppid == parent && row.pid != besides && row.state != 'Z' &&
        holds_pidfd_of(row.pid, pid))
      return row.pid;
  }
  return 0;
}

// The file process `pid` runs, as /proc shows it.
std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class DaemonsChildWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    start_daemon({});
    if (!HasFatalFailure()) open_terminal();
  }

  void start_daemon(test::DaemonProcessOptions options) {
    daemon_.emplace(std::move(options));
    link_.emplace(client_, runtime_.executor(), daemon_->url(), daemon_->token());
  }

  // A terminal on the daemon, and its watcher. Its shell runs `lines`
  // first.
  void open_terminal(const std::string& lines = {}) {
    const fs::path script = dir_ / "terminal.sh";
    const fs::path pid_file = dir_ / "shell.pid";
    // Deaf to the hang-up the closing terminal sends: only the watcher ends
    // it once the daemon is gone.
    std::ofstream(script) << "#!/bin/sh\ntrap '' HUP\n"
                          << lines << "echo $$ > " << pid_file.string() << ".new\nmv "
                          << pid_file.string() << ".new " << pid_file.string()
                          << "\nexec sleep 1061\n";
    fs::permissions(script, fs::perms::owner_all);
    proto::ops::PtySpawn spawn;
    spawn.shell = script.string();
    spawn.cwd = dir_.path().string();
    spawn.rows = 24;
    spawn.cols = 80;
    auto id = test::run_awaitable(runtime_.executor(), client_->call(spawn), 60s);
    ASSERT_TRUE(id) << id.error() << "\n" << daemon_->output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); })) << daemon_->output();
    std::ifstream(pid_file) >> shell_;
    ASSERT_GT(shell_, 0);
    ASSERT_TRUE(wait_until([&] { return (watcher_ = watcher_of(daemon_->pid(), shell_)) > 0; }))
        << "no child of the daemon holds its terminal";
  }

  void TearDown() override {
    link_.reset();
    if (daemon_) daemon_->end_with(SIGKILL);
    runtime_.shutdown();
  }

  // What outlived the daemon, once it has been killed and reaped.
  std::vector<pid_t> left_over() {
    link_.reset();
    daemon_->end_with(SIGKILL);
    return left_behind_.collect(30s);
  }

  test::TempDir dir_;
  test::LeftBehind left_behind_;
  Runtime runtime_{RuntimeOptions{2, 0, 2}};
  std::shared_ptr<remote::WsClient> client_ = std::make_shared<remote::WsClient>();
  std::optional<test::DaemonProcess> daemon_;
  std::optional<test::DaemonLink> link_;
  pid_t shell_ = 0;
  pid_t watcher_ = 0;
};

// A watcher killed on its own is reaped and replaced at once by one that
// holds every child the daemon still has, so a later kill -9 of the daemon
// still ends its terminal.
TEST_F(DaemonsChildWatcher, AKilledWatcherIsReplacedAndTheChildrenStillEndWithTheDaemon) {
  ASSERT_EQ(::kill(watcher_, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return watcher_of(daemon_->pid(), shell_, watcher_) > 0; }))
      << "no new watcher took the terminal";
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(watcher_)); }))
      << "the killed watcher was not reaped";
  const auto leftovers = left_over();
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon";
}

// The lines of the file at `path`; 0 while it is missing.
std::size_t lines_in(const fs::path& path) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// What a child of the daemon started and then left its session is handed
// back to the daemon, which takes it in only once it has seen it at two
// searches: one handed back just before the daemon is killed outright, or
// one that hands on to a new copy of itself again and again, is never taken
// in. It falls to the watcher above the daemon, which ends it.
struct Escape {
  const char* name;
  // The terminal's first lines; "FLEE" and "SEEN" are filled in.
  std::string lines;
  // Lines in SEEN once it is under way.
  std::size_t seen;
};

class EscapeFromTheDaemon : public DaemonsChildWatcher,
                            public ::testing::WithParamInterface<Escape> {
 protected:
  void SetUp() override { start_daemon({}); }
};

TEST_P(EscapeFromTheDaemon, EndsWithADaemonKilledOutright) {
  const fs::path seen = dir_ / "seen";
  const fs::path flee = dir_ / "flee.sh";
  // Deaf to SIGTERM, each copy leaves its session for a new one after 0.15 s.
  std::ofstream(flee) << "#!/bin/sh\ntrap '' TERM HUP INT\necho $$ >> " << seen.string()
                      << "\nsleep 0.15\nexec setsid -f " << flee.string() << "\n";
  fs::permissions(flee, fs::perms::owner_all);
  std::string lines = GetParam().lines;
  for (const auto& [name, value] :
       {std::pair{"FLEE", flee.string()}, std::pair{"SEEN", seen.string()}}) {
    for (std::size_t at; (at = lines.find(name)) != std::string::npos;)
      lines.replace(at, std::strlen(name), value);
  }
  open_terminal(lines);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until([&] { return lines_in(seen) >= GetParam().seen; }));
  const auto leftovers = left_over();
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, EscapeFromTheDaemon,
    ::testing::Values(Escape{"LeftItsSession",
                             "setsid -f sh -c 'echo $$ >> SEEN; exec sleep 7771'\n", 1},
                      Escape{"LeavesItsSessionAgainAndAgain", "setsid -f FLEE\n", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The daemon runs below its watcher: the process started is the watcher
// (its own file, beside the daemon's), and the daemon, whose pid its file
// holds, is its child in a process group of its own. A stop signal sent to
// the process started reaches the daemon, which ends in order; the watcher
// ends with the daemon's status, a kill -9 of the daemon's included.
TEST(DaemonBelowItsWatcher, IsWhatWasStartedAndEndsAsTheDaemonDoes) {
  test::LeftBehind left_behind;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal);
    test::DaemonProcess daemon;
    EXPECT_EQ(exe_of(daemon.started_pid()), fs::canonical(VELKOR_CHILD_WATCHER_BINARY).string());
    const std::string stat =
        test::read_proc_file("/proc/" + std::to_string(daemon.pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    EXPECT_EQ(parent, daemon.started_pid());
    EXPECT_EQ(group, daemon.pid());
    int status = 0;
    if (signal == SIGKILL) {
      status = daemon.end_with(SIGKILL);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      continue;
    }
    ASSERT_EQ(::kill(daemon.started_pid(), signal), 0);
    status = daemon.end_with(0);  // waits
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon.output();
    EXPECT_NE(daemon.output().find("signal " + std::to_string(signal) + " received, shutting down"),
              std::string::npos)
        << daemon.output();
  }
  EXPECT_TRUE(left_behind.collect(30s).empty());
}

// A user's pkill of the app, by process name or by command line, spares
// the watcher, which then ends the terminal. The match is narrowed to this
// test's own processes (the daemon, its children) so that nothing else on
// the machine is touched.
class PkillOfTheDaemon : public DaemonsChildWatcher,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PkillOfTheDaemon, SparesTheWatcherThatEndsTheChildren) {
  std::vector<std::string> argv = {"pkill", "-9", "-P",
                                   std::to_string(::getpid()) + "," +
                                       std::to_string(daemon_->started_pid()) + "," +
                                       std::to_string(daemon_->pid())};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  const test::BinaryRun pkill = test::run_process(argv);
  EXPECT_EQ(pkill.status, 0) << pkill.err;
  ASSERT_TRUE(wait_until([&] { return test::process_ended(daemon_->pid()); }))
      << "pkill missed the daemon";
  const auto leftovers = left_over();
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Patterns, PkillOfTheDaemon,
                         ::testing::Values(std::vector<std::string>{"velkor-drom"},
                                           std::vector<std::string>{"-f", "velkor-drom"}),
                         [](const auto& info) {
                           return std::string(info.param.size() == 1 ? "ByName" : "ByCommandLine");
                         });

// Where the daemon's file lies decides which watcher it starts: its own
// small file beside the daemon's (symbolic links followed), else the daemon
// runs itself again. Whichever it is, a kill -9 of the daemon leaves nothing.
enum class Placement {
  beside_its_watcher,
  alone,
  through_a_symlink,
  beside_a_watcher_that_will_not_run,
  replaced_since_it_started,
  // A file another local user could have put there or changed is never
  // run: the daemon runs itself as its watcher, and says why.
  beside_another_users_watcher,
  beside_a_watcher_others_may_change,
  in_a_folder_anyone_may_write,
};

class PlacedDaemon : public DaemonsChildWatcher, public ::testing::WithParamInterface<Placement> {
 protected:
  void SetUp() override {}

  // `from` at `to`: a hard link where it can be (the test build's daemon
  // is large), else a copy.
  static void place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
};

TEST_P(PlacedDaemon, StartsTheWatcherItFindsAndItsTerminalEndsWithIt) {
  const fs::path folder = dir_ / "installed";
  fs::create_directories(folder);
  const fs::path daemon = folder / "velkor-drom-daemon";
  const fs::path watcher = folder / detail::kChildWatcherFile;
  place(VELKOR_DAEMON_BINARY, daemon);
  fs::path started = daemon;
  std::string expected = daemon.string();  // the file the watcher runs
  std::string above;                       // the file the watcher above the daemon runs
  std::string refusal;                     // why the daemon's log says it ran no file
  switch (GetParam()) {
    case Placement::beside_its_watcher:
      place(VELKOR_CHILD_WATCHER_BINARY, watcher);
      expected = watcher.string();
      break;
    case Placement::alone:
      break;
    case Placement::through_a_symlink:
      place(VELKOR_CHILD_WATCHER_BINARY, watcher);
      fs::create_directories(dir_ / "elsewhere");
      started = dir_ / "elsewhere" / "velkor-drom-daemon";
      fs::create_symlink(daemon, started);
      expected = watcher.string();
      break;
    case Placement::beside_a_watcher_that_will_not_run:
      std::ofstream(watcher) << "#!/bin/sh\nexit 0\n";
      fs::permissions(watcher, fs::perms::owner_all);
      break;
    case Placement::replaced_since_it_started:
      place(VELKOR_CHILD_WATCHER_BINARY, watcher);
      expected += " (deleted)";
      // Started before the update, the watcher above runs the file beside.
      above = watcher.string();
      break;
    case Placement::beside_another_users_watcher:
      fs::copy_file(VELKOR_CHILD_WATCHER_BINARY, watcher);
      ASSERT_EQ(::chown(watcher.c_str(), 65534, 65534), 0);
      refusal = watcher.string() + " belongs to user 65534, not to this user or root";
      break;
    case Placement::beside_a_watcher_others_may_change:
      fs::copy_file(VELKOR_CHILD_WATCHER_BINARY, watcher);
      fs::permissions(watcher, fs::perms::group_write, fs::perm_options::add);
      refusal = "other users may change " + watcher.string() + " (mode 0775)";
      break;
    case Placement::in_a_folder_anyone_may_write:
      place(VELKOR_CHILD_WATCHER_BINARY, watcher);
      fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
      refusal = "other users may change its folder " + folder.string() + " (mode 1777)";
      break;
  }
  if (above.empty()) above = expected;
  start_daemon({.executable = started});
  ASSERT_FALSE(HasFatalFailure());
  if (GetParam() == Placement::replaced_since_it_started) {
    // An update puts a new file in its place before its first child.
    std::ofstream(folder / "newer") << "a newer build";
    fs::rename(folder / "newer", daemon);
  }
  open_terminal();
  ASSERT_FALSE(HasFatalFailure());
  pid_t running = 0;
  EXPECT_TRUE(wait_until([&] {
    running = watcher_of(daemon_->pid(), shell_);
    return running > 0 && exe_of(running) == expected;
  })) << "its watcher runs "
      << exe_of(running) << ", not " << expected;
  EXPECT_EQ(exe_of(daemon_->started_pid()), above);
  if (!refusal.empty()) {
    EXPECT_NE(daemon_->output().find("Not running the child watcher's own file: " + refusal),
              std::string::npos)
        << daemon_->output();
  }
  const auto leftovers = left_over();
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Places, PlacedDaemon,
                         ::testing::Values(Placement::beside_its_watcher, Placement::alone,
                                           Placement::through_a_symlink,
                                           Placement::beside_a_watcher_that_will_not_run,
                                           Placement::replaced_since_it_started,
                                           Placement::beside_another_users_watcher,
                                           Placement::beside_a_watcher_others_may_change,
                                           Placement::in_a_folder_anyone_may_write),
                         [](const auto& info) {
                           switch (info.param) {
                             case Placement::beside_its_watcher:
                               return std::string("BesideItsWatcher");
                             case Placement::alone:
                               return std::string("Alone");
                             case Placement::through_a_symlink:
                               return std::string("ThroughASymlink");
                             case Placement::beside_a_watcher_that_will_not_run:
                               return std::string("BesideAWatcherThatWillNotRun");
                             case Placement::replaced_since_it_started:
                               return std::string("ReplacedSinceItStarted");
                             case Placement::beside_another_users_watcher:
                               return std::string("BesideAnotherUsersWatcher");
                             case Placement::beside_a_watcher_others_may_change:
                               return std::string("BesideAWatcherOthersMayChange");
                             case Placement::in_a_folder_anyone_may_write:
                               return std::string("InAFolderAnyoneMayWrite");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace velkor
