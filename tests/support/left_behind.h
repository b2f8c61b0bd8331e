// What a program under test leaves behind: while a `LeftBehind` lives, this
// process is a child subreaper, so everything the program started and
// left is re-parented here, where `collect` sees it. Use from the test's
// thread; one at a time per process.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process_table.h"
#include "util/child_table.h"

namespace velkor::test {

class LeftBehind {
 public:
  LeftBehind() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
      throw std::runtime_error("cannot become a subreaper");
    earlier_ = children();
  }
  ~LeftBehind() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;

  // Call once the program has ended and been reaped. Waits up to `limit`
  // for every child that came after the constructor to end (reaping each),
  // then kills and reaps those still there and returns them: what outlived
  // the program.
  std::vector<pid_t> collect(std::chrono::seconds limit) {
    std::vector<pid_t> leftovers;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (pid_t p : later_children()) ::waitpid(p, nullptr, WNOHANG);
      const std::set<pid_t> left = later_children();
      if (left.empty()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        for (pid_t child : left) {
          leftovers.push_back(child);
          ::kill(child, SIGKILL);
          ::waitpid(child, nullptr, 0);
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return leftovers;
  }

 private:
  // This process's children now, zombies included; not its own child
  // watcher, which lives as long as this process.
  static std::set<pid_t> children() {
    std::set<pid_t> out;
    const pid_t watcher = child_watcher_pid();
    for (const ProcessRow& row : process_table()) {
      if (row.ppid == ::getpid() && row.pid != watcher) out.insert(row.pid);
    }
    return out;
  }
  std::set<pid_t> later_children() const {
    std::set<pid_t> out = children();
    std::erase_if(out, [&](pid_t p) { return earlier_.count(p) > 0; });
    return out;
  }

  std::set<pid_t> earlier_;
};

}  // namespace velkor::test
