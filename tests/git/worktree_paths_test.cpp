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

// A link at "worktrees" or at a plan's folder, into a folder of the user's
// holding what would be a worktree: nothing may be deleted or made through
// it, and the error says so. A plan's folder that is not there yet is made
// beneath the repository; a link at the worktree's own place is refused
// before git would make the worktree at its target.
TEST(WorktreePaths, NothingIsDeletedOrMadeThroughALinkBelowTheRepository) {
  test::TempDir dir;
  const fs::path user = dir.path() / "user";
  fs::create_directories(user / "plan" / "task_a");
  struct Case {
    const char* name;
    fs::path link;    // below the repository, to `user`
    fs::path folder;  // the worktrees' folder made beforehand
  };
  const Case cases[] = {
      {"worktrees", "worktrees", ""},
      {"a plan's folder", "worktrees/plan", "worktrees"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = dir.path() / c.name;
    if (!c.folder.empty()) fs::create_directories(repo / c.folder);
    fs::create_directories(repo);
    fs::create_directory_symlink(c.link == "worktrees" ? user : user / "plan", repo / c.link);
    for (const fs::path& path :
         {repo / "worktrees" / "plan" / "task_a", repo / "worktrees" / "plan" / "task_b"}) {
      auto deleting = git::confine_to_worktrees(repo, path);
      ASSERT_FALSE(deleting) << path;
      EXPECT_NE(deleting.error().find("symbolic link"), std::string::npos) << deleting.error();
      auto making = git::make_worktree_folder(repo, path);
      ASSERT_FALSE(making) << path;
      EXPECT_NE(making.error().find("symbolic link"), std::string::npos) << making.error();
    }
  }
  EXPECT_TRUE(fs::is_directory(user / "plan" / "task_a"));
  EXPECT_FALSE(fs::exists(user / "plan" / "task_b"));

  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(git::make_worktree_folder(repo, repo / "worktrees" / "plan" / "task_a"));
  EXPECT_TRUE(fs::is_directory(repo / "worktrees" / "plan"));
  EXPECT_FALSE(fs::exists(repo / "worktrees" / "plan" / "task_a"));
  fs::create_directory_symlink(user / "plan" / "task_a", repo / "worktrees" / "plan" / "task_a");
  EXPECT_FALSE(git::make_worktree_folder(repo, repo / "worktrees" / "plan" / "task_a"));
  EXPECT_FALSE(git::make_worktree_folder(repo, repo / "src" / "task_a"));
}

}  // namespace
}  // namespace velkor::git
