/*
 * Runs the desktop binary under a virtual display and watches it from the test. start spawns the
 * display wrapper and a thread that reaps it; the signal methods find the app or the display
 * server in the process tree below that wrapper. finish ends the run, joins the thread and
 * collects what was left behind, and the destructor calls it if the test did not.
 */
#include "support/desktop_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process_table.h"
#include "support/xvfb.h"
#include "test_build_paths.h"

namespace velkor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relies on the declaration order in the class: the folder first, then the environment built on
// it, then the home read from that.
DesktopRun::DesktopRun() : env_(gui_environment(tmp_.path())), home_(env_["HOME"]) {}

DesktopRun::~DesktopRun() {
  // Destroying a thread that is still joinable would end the whole test program.
  if (waiter_.joinable()) finish(true);
}

void DesktopRun::start() { start(VELKOR_BINARY); }

void DesktopRun::start(const std::string& program) {
  program_ = program;
  // Must be in place before the spawn, so that no orphan of the app is missed.
  left_behind_.emplace();
  pid_ = spawn_under_xvfb({program_, "app"}, env_, log_path(), 140);
  waiter_ = std::thread([this] {
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    // Stored before the atomic flag: whoever sees exited_ as true can read status_ without a lock.
    status_ = s;
    exited_ = true;
  });
}

bool DesktopRun::wait_for_output(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // Reads once more, as the text may have been written between the check above and the exit.
    if (exited()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool DesktopRun::signal_below(const std::string& program, int signal) const {
  const auto found = processes_below(
      pid_, [&](const ProcessRow& row) { return !row.argv.empty() && row.argv[0] == program; });
  return !found.empty() && ::kill(found.front(), signal) == 0;
}

// The app is the process running our binary below the display wrapper.
bool DesktopRun::signal_app(int signal) { return signal_below(program_, signal); }

pid_t DesktopRun::app_pid() const {
  if (pid_ <= 0) return -1;
  const auto apps = processes_below(
      pid_, [&](const ProcessRow& row) { return !row.argv.empty() && row.argv[0] == program_; });
  return apps.empty() ? -1 : apps.front();
}

bool DesktopRun::signal_app_group(int signal) {
  const auto apps = processes_below(
      pid_, [&](const ProcessRow& row) { return !row.argv.empty() && row.argv[0] == program_; });
  if (apps.empty()) return false;
  const pid_t app = apps.front();
  const pid_t group = ::getpgid(app);
  if (group < 0) return false;
  // Collected before any signal goes out: once the app dies its children move to another parent
  // and are no longer found below it.
  const auto members = processes_below(
      app, [&](const ProcessRow& row) { return row.pid != app && ::getpgid(row.pid) == group; });
  for (pid_t member : members) ::kill(member, signal);
  return ::kill(app, signal) == 0;
}

namespace {

bool is_display_server(const ProcessRow& row) {
  return !row.argv.empty() && (row.argv[0] == "Xvfb" || row.argv[0] == "/usr/bin/Xvfb");
}

}  // namespace

bool DesktopRun::wait_for_display_end(std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (processes_below(pid_, is_display_server).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, for a server that ended during the final sleep.
  return processes_below(pid_, is_display_server).empty();
}

bool DesktopRun::end_display() {
  for (const char* server : {"Xvfb", "/usr/bin/Xvfb"}) {
    if (signal_below(server, SIGTERM)) return true;
  }
  return false;
}

std::vector<pid_t> DesktopRun::finish(bool ask) {
  // The negative pid addresses the whole process group, not just the wrapper.
  if (ask && !exited()) ::kill(-pid_, SIGTERM);
  // 600 rounds of 100 ms make the minute of grace.
  for (int i = 0; i < 600 && !exited(); ++i) std::this_thread::sleep_for(100ms);
  if (!exited()) {
    killed_ = true;
    ::kill(-pid_, SIGKILL);
  }
  // After the join status_ is final. The thread can be joined only once, so each start allows one
  // finish.
  waiter_.join();

  // Everything the app left behind has come to this process; children the
  // test had before the app started (a server of its own) are not the app's.
  std::vector<pid_t> leftovers = left_behind_->collect(60s);
  left_behind_.reset();
  return leftovers;
}

bool DesktopRun::ended_cleanly() const {
  // Before the exit status_ is -1, which does not count as a normal exit, so a run still going is
  // not clean.
  return !killed_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

void expect_ended_cleanly(const DesktopRun& app, const std::vector<pid_t>& leftovers,
                          const std::string& log) {
  EXPECT_TRUE(app.ended_cleanly()) << "status " << app.status() << "\n" << log;
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app";
}

std::string DesktopRun::output() const {
  // Reads the log afresh on each call; a log that cannot be opened gives an empty string.
  std::ifstream in(log_path());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velkor::test
