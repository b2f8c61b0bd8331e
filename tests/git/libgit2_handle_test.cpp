// Repositories of every form git opens, read by every query: the settings
// and index forms users' own git set (a per-worktree settings file, kept
// objects, a split or sparse index), histories git reads other than they
// are stored (replace refs, grafts), and a repository of another user,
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
#include "git/work_on_branch.h"
#include "git/working_changes.h"
#include "git_scene.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"

namespace velkor::git {
namespace {

using velkor::test::run_awaitable;

TEST(RepositorySettings, EveryQueryReadsEveryRepositoryGitOpens) {
  // The queries run inside this process, so its own environment has to be cut off from the user's
  // and the system's git config for as long as the test lasts.
  test_support::EngineGitEnv engine;
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> set_up;  // git commands, in the repository
  };
  // Extensions belong to repository format 1, so those rows raise the version first. Order matters
  // within a row as well: "config --worktree" writes to a separate config.worktree file only once
  // extensions.worktreeConfig is on. core.splitIndex is followed by update-index so that the index
  // on disk is split before the queries read it.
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
    // The settings go onto a repository that already has its conflicts, so the queries below meet
    // both at once.
    for (const auto& args : c.set_up) co.repo.git(args);

    auto commits = git_get_commits_impl(co.root(), 10);
    ASSERT_TRUE(commits) << commits.error();
    EXPECT_EQ(commits->size(), 2U);
    auto graph = git_get_commit_graph_impl(co.root(), 10);
    ASSERT_TRUE(graph) << graph.error();
    // One more than the commit list: that follows the checked-out history, while the graph takes
    // in the other branch's commit too.
    EXPECT_EQ(graph->size(), 3U);
    auto branches = run_awaitable(git_get_all_branches(co.root()));
    ASSERT_TRUE(branches) << branches.error();
    EXPECT_EQ(branches->size(), 2U);
    auto dirty = run_awaitable(git_get_dirty_files_impl(co.root()));
    ASSERT_TRUE(dirty) << dirty.error();
    EXPECT_FALSE(dirty->empty());

    // The three versions have to be read before the file is resolved, since resolving ends the
    // conflict they belong to.
    auto versions = git_get_conflict_versions_impl(co.root(), "both.txt");
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ(versions->base, "base\n");
    EXPECT_EQ(versions->ours, "ours\n");
    EXPECT_EQ(versions->theirs, "theirs\n");
    auto ours = git_resolve_conflict_impl(co.root(), "both.txt", "ours");
    ASSERT_TRUE(ours) << ours.error();
    // Looks at the index, because a resolution that only rewrote the working file would leave the
    // path conflicted for git.
    EXPECT_EQ(co.staged_bytes("both.txt"), "ours\n");
    // Taking the side that deleted the file deletes it.
    auto deleted = git_resolve_conflict_impl(co.root(), "theirs_del.txt", "theirs");
    ASSERT_TRUE(deleted) << deleted.error();
    // The deletion has to reach both places: no entry in the index, and no file on disk.
    EXPECT_EQ(co.staged("theirs_del.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(co.path() / "theirs_del.txt"));
    // Nothing is left to resolve there.
    auto again = git_resolve_conflict_impl(co.root(), "both.txt", "theirs");
    ASSERT_FALSE(again);
    // both.txt was settled as "ours" above, so asking again, even for the other side, is an error
    // and not a silent success.
    EXPECT_EQ(again.error(), "No conflict to resolve for both.txt");
  }
}

// A history git reads other than it is stored: every query of history
// answers as git does, not as the stored commits say.
TEST(RepositorySettings, HistoryQueriesAnswerAsGitWhereReplaceRefsOrGraftsRewriteHistory) {
  using test_scene::lines_of;
  using test_scene::trimmed;
  test_support::EngineGitEnv engine;
  struct Case {
    std::string name;
    // Makes c3's only parent c1, so that c2 is no longer on main.
    std::function<void(test_scene::RepoWithOrigin&, const std::string& c3, const std::string& c1)>
        cut;
  };
  const std::vector<Case> cases = {
      {"git replace --graft",
       [](test_scene::RepoWithOrigin& scene, const std::string& c3, const std::string& c1) {
         // git stores a new commit like c3 but with c1 as its parent, and a replace ref that makes
         // it read that one in c3's place. The commit is still listed under c3's id.
         scene.git({"replace", "--graft", c3, c1});
       }},
      {"info/grafts",
       [](test_scene::RepoWithOrigin& scene, const std::string& c3, const std::string& c1) {
         // A grafts line is a commit's id followed by the parents it is to have, so c3 followed by
         // c1 alone drops c2.
         test_support::write_bytes(scene.path() / ".git" / "info" / "grafts", c3 + " " + c1 + "\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // main: c1 - c2 - c3 - c4, its upstream origin/main at c2.
    test_scene::RepoWithOrigin scene;
    // Filled in order, so ids[0] is c1 and ids[3] is c4.
    std::vector<std::string> ids;
    for (int i = 1; i <= 4; ++i) {
      ids.push_back(
          scene.repo.commit_file("f.txt", std::to_string(i) + "\n", "c" + std::to_string(i)));
    }
    // Writes the remote-tracking ref directly, without a push or fetch. It also keeps c2 reachable
    // after the cut.
    scene.git({"update-ref", "refs/remotes/origin/main", ids[1]});
    // Remote and merge together make origin/main the upstream of main, which the branch listing
    // needs for its ahead and behind counts.
    scene.git({"config", "branch.main.remote", "origin"});
    scene.git({"config", "branch.main.merge", "refs/heads/main"});
    c.cut(scene, ids[2], ids[0]);
    const std::string path = scene.path().string();
    auto git = [&](std::vector<std::string> args) {
      // Turns off git's hint about the deprecated grafts file. The -c pair goes in front because
      // git takes it only before the subcommand.
      args.insert(args.begin(), {"-c", "advice.graftFileDeprecated=false"});
      return scene.git(args);
    };
    // Makes sure the cut took effect for git itself (c4, c3, c1). Without it, the comparisons
    // below could pass on an unchanged history.
    ASSERT_EQ(lines_of(git({"log", "--format=%H"})),
              (std::vector<std::string>{ids[3], ids[2], ids[0]}));

    auto commits = git_get_commits_impl(path, 10);
    ASSERT_TRUE(commits) << commits.error();
    std::vector<std::string> listed;
    for (const CommitInfo& commit : *commits) listed.push_back(commit.sha);
    EXPECT_EQ(listed, lines_of(git({"log", "--format=%H"})));
    ASSERT_FALSE(commits->empty());
    EXPECT_EQ(commits->front().message, "c4");

    auto graph = git_get_commit_graph_impl(path, 10);
    ASSERT_TRUE(graph) << graph.error();
    std::vector<std::string> drawn;
    for (const GraphCommit& commit : *graph) {
      drawn.push_back(commit.sha);
      // %P prints the parents on one line, separated by spaces. For the root c1 that line is empty
      // and lines_of drops it, hence the fallback to an empty string.
      std::vector<std::string> parents = lines_of(git({"log", "-1", "--format=%P", commit.sha}));
      std::string expected = parents.empty() ? std::string() : parents.front();
      std::string got;
      for (const std::string& parent : commit.parents) got += (got.empty() ? "" : " ") + parent;
      EXPECT_EQ(got, expected) << "parents of " << commit.message;
    }
    // The graph starts from local and remote-tracking branches, so c2 is still drawn, through
    // origin/main, although main no longer reaches it.
    EXPECT_EQ(drawn, lines_of(git({"rev-list", "--date-order", "--branches", "--remotes"})));

    const AheadBehind counts{std::stoi(trimmed(git({"rev-list", "--count", "origin/main..main"}))),
                             std::stoi(trimmed(git({"rev-list", "--count", "main..origin/main"})))};
    // main reaches c4, c3 and c1, and origin/main reaches c2 and c1: two ahead (c4, c3), one
    // behind (c2). The stored history would give 2 and 0, so the behind count is what tells the
    // two readings apart.
    EXPECT_EQ(counts, (AheadBehind{2, 1}));
    auto counted = git_get_ahead_behind_impl(path, "main", "origin/main");
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, counts);
    auto branches = run_awaitable(git_get_all_branches(path));
    ASSERT_TRUE(branches) << branches.error();
    ASSERT_FALSE(branches->empty());
    EXPECT_EQ(branches->front().name, "main");
    // The branch listing finds the upstream from the config set above and has to arrive at the
    // same pair as the direct query.
    EXPECT_EQ((AheadBehind{branches->front().ahead, branches->front().behind}), counts);

    // c2 is on main's history no more; c3 is.
    EXPECT_FALSE(run_awaitable(check_commit_on_branch("main", scene.path(), ids[1])));
    auto on_branch = run_awaitable(check_commit_on_branch("main", scene.path(), ids[2]));
    EXPECT_TRUE(on_branch) << on_branch.error();
  }
}

TEST(RepositorySettings, ARepositoryOfAnotherUserIsRefusedInPlainWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a repository to another user";
  velkor::test::TempGitRepo repo;
  repo.commit_file("a.txt", "a\n", "first");
  // The owner changes only after the commit, so the repository is built while it still belongs to
  // the user running the test.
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
  // The query hands on the opener's text unchanged, so the user reads the same advice whichever
  // call failed.
  EXPECT_EQ(commits.error(), opened.error());
}

}  // namespace
}  // namespace velkor::git
