#include "git/worktree_paths.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

TEST(WorktreePaths, SanitizeKeepsLettersNumbersAndUnderscores) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Add login #12", "Add-login--12"},
      {"ü_1", "ü_1"},
      {"", ""},
      {"../..", "-----"},
      {"a/b\\c", "a-b-c"},
      {std::string("x\0y", 3), "x-y"},
      {"\xff"
       "a",
       "-a"},
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(git::sanitize_component(c.in), c.out) << c.in;
}

TEST(WorktreePaths, BranchAndRootComeFromThePathAlone) {
  EXPECT_EQ(git::task_branch_of_worktree("/r/worktrees/p1/task_x"), "worktree/p1/task_x");
  EXPECT_EQ(git::task_branch_of_worktree("task_x"), "worktree//task_x");
  EXPECT_EQ(git::extract_repo_root_from_worktree("/r/worktrees/p/task_x"), "/r");
  EXPECT_EQ(git::extract_repo_root_from_worktree("a/b/c"), "");
  EXPECT_EQ(git::extract_repo_root_from_worktree("/a/b"), fs::current_path().string());
}

TEST(WorktreePaths, OnlyPathsUnderTheWorktreesFolderMayBeDeleted) {
  test::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "worktrees" / "plan");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", repo / "worktrees" / "escape");

  auto inside = git::confine_to_worktrees(repo, repo / "worktrees" / "plan" / "task_a");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, fs::canonical(repo / "worktrees" / "plan") / "task_a");

  const fs::path refused[] = {
      repo / "src",
      repo / "worktrees" / ".." / "src",
      repo / "worktrees" / "plan" / "..",
      repo / "worktrees" / "escape" / "task_a",  // the parent leads outside
      repo / "worktreesX" / "plan" / "task_a",
      dir.path() / "elsewhere" / "task_a",
  };
  for (const auto& path : refused) {
    EXPECT_FALSE(git::confine_to_worktrees(repo, path)) << path;
  }
}

}  // namespace
}  // namespace velkor::git
