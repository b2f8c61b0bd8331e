// A checkout on main with the task worktree "t" of plan "p" made by the
// engine, for the tests of what becomes of the work left in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git_engine_fixture.h"
#include "git/work_door.h"
#include "git/worktree_manager.h"

namespace velkor::git::test_support {

class TaskWorktreeTest : public ::testing::Test {
 protected:
  TaskWorktreeTest() {
    auto made = run_awaitable(git::create_worktree(co.path(), "t", "p", std::nullopt));
    EXPECT_TRUE(made) << made.error();
    worktree = *made;
  }

  // Removes the task worktree through the door; `told` gets each backup
  // ref the step is told of.
  auto remove_worktree(std::vector<std::string>& told) {
    git::DropStep step{
        "a test", {}, [&told](const git::KeptWork& kept) { told.push_back(kept.backup_ref); }};
    return run_awaitable(git::door_remove_worktree(co.path(), worktree, step));
  }

  EngineGitEnv git_env;
  Checkout co;
  std::filesystem::path worktree;
};

}  // namespace velkor::git::test_support
