// The repository query commands asked from a local window (run in this
// process) and from a remote window (run by the real daemon executable) on
// the same repository: the replies, errors included, must be the same byte
// for byte.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/commands/query_commands.h"
#include "git/commit_history.h"
#include "git/git_scene.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "workflow/window_fixture.h"

namespace velkor::git {
namespace {

using nlohmann::json;

// A process's resident memory, from /proc/<pid>/status; 0 when unreadable.
std::int64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    std::int64_t kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

class BothSides : public workflow::test_support::WindowCommandTest {
 protected:
  BothSides() {
    h.manage_services();
    register_query_commands(h.registry());
    // The same folder on both sides: translated paths are the paths given.
    projects->set_remote("remote", {"/", "/"});

    scene.repo.write_file("a.txt", "1\n2\n");
    scene.repo.commit("first");
    scene.git({"push", "-q", "-u", "origin", "refs/heads/main:refs/heads/main"});
    scene.git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
    scene.repo.write_file("a.txt", "1\n2\n3\n");
    scene.repo.commit("second");
    scene.repo.branch("feature");
    scene.git({"fetch", "-q", "origin"});
    scene.git({"remote", "set-head", "origin", "main"});
    scene.git(
        {"worktree", "add", "-q", "-b", "task",
         (scene.origin.path().parent_path() / (scene.origin.path().filename().string() + "-task"))
             .string()});
    worktree = scene.origin.path().string() + "-task";
    scene.repo.write_file("a.txt", "changed\n");
    scene.repo.write_file("untracked.txt", "u\n");
  }
  ~BothSides() override { std::filesystem::remove_all(worktree); }

  // Asks both sides and compares; returns the local reply.
  Result<nlohmann::ordered_json> same(const std::string& command, const json& args) {
    auto local = h.run_ordered(command, args, "local");
    auto remote = h.run_ordered(command, args, "remote");
    EXPECT_EQ(text(local), text(remote)) << command << " " << args.dump();
    return local;
  }

  velkor::test::DaemonProcess daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  test_scene::RepoWithOrigin scene;
  std::string worktree;
};

TEST_F(BothSides, EveryQueryAnswersAlikeHereAndOnTheDaemon) {
  const std::string repo = scene.path().string();
  velkor::test::TempDir plain;
  const std::string not_repo = plain.path().string();

  auto commits = same("git_get_commits", {{"repoPath", repo}, {"count", 10}});
  ASSERT_TRUE(commits) << commits.error();
  EXPECT_EQ(commits->size(), 2u);
  EXPECT_EQ((*commits)[0]["message"], "second");
  same("git_get_commits", {{"repoPath", repo}, {"count", 0}});
  EXPECT_FALSE(same("git_get_commits", {{"repoPath", not_repo}, {"count", 3}}));

  auto graph = same("git_get_commit_graph", {{"repoPath", repo}, {"maxCount", 100}});
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->size(), 2u);
  EXPECT_EQ((*graph)[0]["branches"], json({"feature", "main", "task"}));
  same("git_get_commit_graph", {{"repoPath", repo}, {"maxCount", 1}});

  auto branches = same("git_get_all_branches", {{"repoPath", repo}});
  ASSERT_TRUE(branches) << branches.error();
  EXPECT_EQ(branches->size(), 5u);
  EXPECT_EQ((*branches)[1]["ahead"], 1);
  EXPECT_FALSE(same("git_get_all_branches", {{"repoPath", not_repo}}));

  auto counts = same("git_get_ahead_behind",
                     {{"repoPath", repo}, {"local", "main"}, {"upstream", "origin/main"}});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, nlohmann::ordered_json::array({1, 0}));
  for (const auto& [local, upstream, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"main", "origin/HEAD", "No upstream OID"},
           {"-main", "origin/main", "Invalid branch name '-main'"},
           {"main", "origin/../x", "Invalid branch name 'origin/../x'"},
           {"main", "origin/gone", "reference 'origin/gone' not found"}}) {
    auto refused = same("git_get_ahead_behind",
                        {{"repoPath", repo}, {"local", local}, {"upstream", upstream}});
    ASSERT_FALSE(refused) << local << " " << upstream;
    EXPECT_EQ(refused.error(), error);
  }

  auto worktrees = same("git_get_worktrees", {{"repoPath", repo}});
  ASSERT_TRUE(worktrees) << worktrees.error();
  EXPECT_EQ(worktrees->size(), 2u);
  EXPECT_EQ((*worktrees)[0]["file_count"], 2);
  EXPECT_EQ((*worktrees)[1]["branch"], "task");

  auto stats = same("git_get_diff_stats", {{"worktreePath", repo}});
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->dump(), R"([{"path":"a.txt","status":"M","additions":1,"deletions":3},)"
                           R"({"path":"untracked.txt","status":"A","additions":0,"deletions":0}])");
  auto dirty = same("git_get_dirty_files", {{"cwd", repo}});
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_EQ(*dirty, nlohmann::ordered_json::array({"a.txt"}));
  same("git_get_diff_stats", {{"worktreePath", not_repo}});
  same("git_get_dirty_files", {{"cwd", not_repo}});

  // Arguments the IPC layer refuses, alike on both sides.
  for (const json& count : {json(-1), json(2.5), json("3")}) {
    EXPECT_FALSE(same("git_get_commits", {{"repoPath", repo}, {"count", count}}));
  }
  EXPECT_FALSE(same("git_get_commit_graph", {{"repoPath", repo}}));
}

// The real daemon lists the branches of a repository whose local branches
// track remote ones a few thousand times: its resident memory levels off.
// (Resolving each upstream with libgit2 kept memory of every call.)
TEST_F(BothSides, ListingBranchesOnTheDaemonAgainAndAgainKeepsNoMemory) {
  // Three tracking branches in all.
  scene.git({"branch", "-q", "extra", "main~1"});
  for (const char* name : {"feature", "extra"}) {
    scene.git(
        {"push", "-q", "-u", "origin", std::string("refs/heads/") + name + ":refs/heads/" + name});
  }
  const json args = {{"repoPath", scene.path().string()}};
  auto list = [&](int calls) -> ::testing::AssertionResult {
    for (int i = 0; i < calls; ++i) {
      auto reply = h.run_ordered("git_get_all_branches", args, "remote");
      if (!reply) return ::testing::AssertionFailure() << "call " << i << ": " << reply.error();
      if (reply->size() != 8u) return ::testing::AssertionFailure() << reply->dump();
    }
    return ::testing::AssertionSuccess();
  };
  constexpr int kWarmUp = 200;
  constexpr int kWindow = 600;
  // Far less than a window of calls would keep at one 100 KB a branch.
  constexpr std::int64_t kBound = std::int64_t{24} << 20;

  ASSERT_TRUE(list(kWarmUp));
  const std::int64_t start = resident_bytes(daemon.pid());
  ASSERT_TRUE(list(kWindow));
  const std::int64_t middle = resident_bytes(daemon.pid());
  ASSERT_TRUE(list(kWindow));
  const std::int64_t end = resident_bytes(daemon.pid());
  ASSERT_GT(start, 0);
  std::cout << "resident memory per listing: " << (middle - start) / kWindow << " bytes, then "
            << (end - middle) / kWindow << " bytes (" << (start >> 20) << " MiB after " << kWarmUp
            << " calls, " << (end >> 20) << " MiB after " << kWarmUp + 2 * kWindow << ")\n";
  EXPECT_LT(end - middle, kBound) << "from " << (middle >> 20) << " MiB to " << (end >> 20)
                                  << " MiB";
}

// Messages, names and branch names that need escapes (quotes, backslashes,
// control characters, non-ASCII up to astral characters) reach the page as
// the text the value form dumps to, from a local window and through the
// daemon alike; the graph travels to the page as written text.
TEST_F(BothSides, GraphTextIsTheValueFormsDumpHereAndOnTheDaemon) {
  scene.repo.write_file("b.txt", "b\n");
  scene.git({"add", "b.txt"});
  scene.git({"commit", "-q", "--author=B\xC3\xA9la \xF0\x9F\x98\x80 \"Q\" <b\\x@\xC3\xA9.x>", "-m",
             "say \"hi\" \\ back\\slash\ttab \x01 caf\xC3\xA9 \xF0\x9F\x8C\xB3 \xE2\x80\xA8 end"});
  scene.repo.branch("f\xC3\xA9/\xF0\x9F\x8C\xB3");
  const std::string repo = scene.path().string();

  auto graph = git_get_commit_graph_impl(repo, 100);
  ASSERT_TRUE(graph) << graph.error();
  const std::string before =
      graph_json(*graph).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  ASSERT_NE(before.find(R"("f\u00e9/\ud83c\udf33")"), std::string::npos) << before;
  ASSERT_NE(before.find(R"(say \"hi\" \\ back\\slash\ttab \u0001 caf\u00e9)"), std::string::npos)
      << before;

  for (const char* window : {"local", "remote"}) {
    auto outcome = h.call("git_get_commit_graph", {{"repoPath", repo}, {"maxCount", 100}}, window);
    ASSERT_TRUE(outcome.handled);
    auto text = outcome.page_text();
    ASSERT_TRUE(text) << window << ": " << text.error();
    EXPECT_EQ(*text, before) << window;
    EXPECT_TRUE(outcome.written->has_value()) << window;
  }
}

}  // namespace
}  // namespace velkor::git
