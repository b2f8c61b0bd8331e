// A hook of a real repository that hangs, for the tests of a stop that must
// end it: when its condition holds it starts a child that sleeps, writes
// both process ids to a file of its own, and waits for ever.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "git/git_engine_fixture.h"
#include "support/process_table.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "workflow/test_names.h"

namespace velkor::workflow::test_support {

class HangingHook {
 public:
  // Installs the hook `name` of the repository at `repo`, hanging when
  // `when` (a shell test) holds and exiting 0 otherwise.
  void install(const fs::path& repo, const std::string& name, const std::string& when) {
    name_ = name;
    const fs::path hook = repo / ".git" / "hooks" / name;
    fs::create_directories(hook.parent_path());
    const std::string tmp = pids_.string() + ".tmp";
    git::test_support::write_bytes(
        hook, "#!/bin/sh\n" + when + " || exit 0\nsleep 1000 &\necho \"$$ $!\" > '" + tmp +
                  "' && mv '" + tmp + "' '" + pids_.string() + "'\nwait\n");
    ::chmod(hook.c_str(), 0755);
  }

  // Whether the hook has started hanging (its process ids are written).
  bool running() const { return fs::exists(pids_); }

  // What a wait for the hook that never saw it hang reports.
  std::string never_hung() const {
    return "the " + name_ + " hook never hung (no process ids in " + pids_.string() + ")";
  }

  // Both the hook and its child end (are gone, or zombies no one reaped
  // yet) within the tests' safety limit.
  void expect_gone() const {
    pid_t hook = 0;
    pid_t child = 0;
    std::ifstream(pids_) >> hook >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually_ended(hook)) << "the hook's process " << hook << " is still there";
    EXPECT_TRUE(eventually_ended(child)) << "the hook's child " << child << " is still there";
  }

  static bool eventually_ended(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + velkor::test::kSafetyLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (velkor::test::process_ended(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return velkor::test::process_ended(pid);
  }

  // Every process id listed in `file` (a hook's or filter's jobs, `what`)
  // ends, and there is at least one.
  static void expect_all_listed_ended(const fs::path& file, const std::string& what) {
    std::ifstream listed(file);
    int seen = 0;
    for (pid_t pid; listed >> pid; ++seen)
      EXPECT_TRUE(eventually_ended(pid)) << what << " " << pid << " runs on";
    EXPECT_GT(seen, 0) << "no " << what << " was listed in " << file;
  }

 private:
  std::string name_;
  velkor::test::TempDir scratch_;
  fs::path pids_ = scratch_.path() / "hook.pids";
};

}  // namespace velkor::workflow::test_support
