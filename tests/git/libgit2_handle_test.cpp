// Repositories of every form git opens, read by every query: the settings
// and index forms users' own git set (a per-worktree settings file, kept
// objects, a split or sparse index), and a repository of another user,
// refused in plain words.
#include "git/libgit2_handle.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/branch_queries.h"
#include "git/commit_history.h"
#include "git/conflict_repo.h"
#include "git/conflict_versions.h"
#include "git/working_changes.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"

namespace velkor::git {
namespace {

using velkor::test::run_awaitable;

TEST(RepositorySettings, EveryQueryReadsEveryRepositoryGitOpens) {
  test_support::EngineGitEnv engine;
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> set_up;  // git commands, in the repository
  };
  const std::vector<Case> cases = {
      {"extensions.worktreeConfig",
       {{"config", "core.repositoryformatversion", "1"},
        {"config", "extensions.worktreeConfig", "true"},
        {"config", "--worktree", "status.showUntrackedFiles", "normal"}}},
      {"extensions.preciousObjects",
       {{"config", "core.repositoryformatversion", "1"},
        {"config", "extensions.preciousObjects", "true"}}},
      {"a split index", {{"config", "core.splitIndex", "true"}, {"update-index", "--split-index"}}},
      {"a sparse index (cone mode)",
       {{"sparse-checkout", "set", "--cone", "--sparse-index", "in"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::test::ConflictRepo co;
    for (const auto& args : c.set_up) co.repo.git(args);

    auto commits = git_get_commits_impl(co.root(), 10);
    ASSERT_TRUE(commits) << commits.error();
    EXPECT_EQ(commits->size(), 2U);
    auto graph = git_get_commit_graph_impl(co.root(), 10);
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ(graph->size(), 3U);
    auto branches = run_awaitable(git_get_all_branches(co.root()));
    ASSERT_TRUE(branches) << branches.error();
    EXPECT_EQ(branches->size(), 2U);
    auto dirty = run_awaitable(git_get_dirty_files_impl(co.root()));
    ASSERT_TRUE(dirty) << dirty.error();
    EXPECT_FALSE(dirty->empty());

    auto versions = git_get_conflict_versions_impl(co.root(), "both.txt");
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ(versions->base, "base\n");
    EXPECT_EQ(versions->ours, "ours\n");
    EXPECT_EQ(versions->theirs, "theirs\n");
    auto ours = git_resolve_conflict_impl(co.root(), "both.txt", "ours");
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(co.staged_bytes("both.txt"), "ours\n");
    // Taking the side that deleted the file deletes it.
    auto deleted = git_resolve_conflict_impl(co.root(), "theirs_del.txt", "theirs");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(co.staged("theirs_del.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(co.path() / "theirs_del.txt"));
    // Nothing is left to resolve there.
    auto again = git_resolve_conflict_impl(co.root(), "both.txt", "theirs");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No conflict to resolve for both.txt");
  }
}

TEST(RepositorySettings, ARepositoryOfAnotherUserIsRefusedInPlainWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a repository to another user";
  velkor::test::TempGitRepo repo;
  repo.commit_file("a.txt", "a\n", "first");
  ASSERT_EQ(velkor::test::run_process({"chown", "-R", "65534:65534", repo.path().string()}).status,
            0);
  auto opened = open_repository_at(repo.path().string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The repository at " + repo.path().string() +
                                " belongs to another user; git works with it once it is named in "
                                "safe.directory (git config --global --add safe.directory " +
                                repo.path().string() + ")");
  auto commits = git_get_commits_impl(repo.path().string(), 10);
  ASSERT_FALSE(commits);
  EXPECT_EQ(commits.error(), opened.error());
}

}  // namespace
}  // namespace velkor::git
