// The children's watcher of the real daemon, seen from outside: the daemon
// holds a terminal, and its watcher is the daemon's child that holds a
// pidfd of the terminal's shell.
#include "util/child_watcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

  // A terminal on the daemon, and its watcher.
  void open_terminal() {
    const fs::path script = dir_ / "terminal.sh";
    const fs::path pid_file = dir_ / "shell.pid";
    // Deaf to the hang-up the closing terminal sends: only the watcher ends
    // it once the daemon is gone.
    std::ofstream(script) << "#!/bin/sh\ntrap '' HUP\necho $$ > " << pid_file.string()
                          << ".new\nmv " << pid_file.string() << ".new " << pid_file.string()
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

// A user's pkill of the app, by process name or by command line, spares
// the watcher, which then ends the terminal. The match is narrowed to this
// test's own processes (the daemon, its children) so that nothing else on
// the machine is touched.
class PkillOfTheDaemon : public DaemonsChildWatcher,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PkillOfTheDaemon, SparesTheWatcherThatEndsTheChildren) {
  std::vector<std::string> argv = {
      "pkill", "-9", "-P", std::to_string(::getpid()) + "," + std::to_string(daemon_->pid())};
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
      break;
  }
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
  const auto leftovers = left_over();
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Places, PlacedDaemon,
                         ::testing::Values(Placement::beside_its_watcher, Placement::alone,
                                           Placement::through_a_symlink,
                                           Placement::beside_a_watcher_that_will_not_run,
                                           Placement::replaced_since_it_started),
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
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace velkor
