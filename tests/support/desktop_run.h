// One run of the real desktop binary under Xvfb with a private HOME and XDG
// tree below a temporary folder, its output in a log file there.
//
// The test process becomes a child subreaper for the run's lifetime, so
// everything the app starts and leaves behind is re-parented to it and
// `finish` can see it all end. Use from the test's thread; one run at a
// time per process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/left_behind.h"
#include "support/temp_dir.h"

namespace velkor::test {

class DesktopRun {
 public:
  DesktopRun();
  ~DesktopRun();
  DesktopRun(const DesktopRun&) = delete;
  DesktopRun& operator=(const DesktopRun&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  // The environment the app starts with; change it before `start`.
  std::map<std::string, std::string>& env() { return env_; }

  // Starts `velkor-drom app` (returns at once).
  void start();
  // The same with another build of the desktop binary.
  void start(const std::string& program);
  bool exited() const { return exited_.load(); }
  // The app's own process (below the display server), -1 when it is not
  // running.
  pid_t app_pid() const;

  // Waits until the app's output holds `text`; false once the app has ended
  // without it or the (generous) guard has passed.
  bool wait_for_output(const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(180));

  // Sends `signal` to the app's own process (not to the display server
  // around it); false when it is not running.
  bool signal_app(int signal);
  // Sends `signal` to the app's process group as a terminal or a session's
  // end sends it (Ctrl-C, a hang-up): to the app and to each process below
  // it in its group, not to the display server beside it. The app's
  // children get it first. False when the app is not running.
  bool signal_app_group(int signal);
  // Ends the display server under the app (SIGTERM, as at logout); false
  // when it is not running.
  bool end_display();
  // Waits until the display server has ended; false after `limit`.
  bool wait_for_display_end(std::chrono::seconds limit);

  // Lets the app end: asks it to close its window first when `ask` is true,
  // kills its process group when it has not ended within a minute, then
  // waits for every descendant (children this process had before `start`
  // aside). Returns those that had to be killed.
  std::vector<pid_t> finish(bool ask);

  // True when the app ended by itself with status 0.
  bool ended_cleanly() const;
  int status() const { return status_; }
  std::string output() const;

 private:
  // `signal` to the first process below the run whose argv[0] is `program`.
  bool signal_below(const std::string& program, int signal) const;
  std::filesystem::path log_path() const { return tmp_.path() / "app.log"; }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
  std::filesystem::path home_;
  std::string program_;
  pid_t pid_ = -1;
  std::thread waiter_;
  std::atomic<bool> exited_{false};
  bool killed_ = false;
  int status_ = -1;
  // This process as the subreaper of the run, from `start` to `finish`.
  std::optional<LeftBehind> left_behind_;
};

// Checks that a finished run ended by itself with status 0 and that
// `finish` had no process to kill (`leftovers`); `log` goes with a failure.
void expect_ended_cleanly(const DesktopRun& app, const std::vector<pid_t>& leftovers,
                          const std::string& log);

}  // namespace velkor::test
