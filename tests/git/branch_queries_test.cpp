// Branch list and ahead/behind counts against real repositories with bare
// remotes; counts are checked against `git rev-list --count`.
#include "git/branch_queries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_scene.h"
#include "support/run_awaitable.h"
#include "util/json/strict_reader.h"

namespace velkor::git {
namespace {

using test_scene::RepoWithOrigin;
using test_scene::trimmed;

// git_get_all_branches returns an awaitable, so this drives it to its Result and lets the tests
// stay plain synchronous functions.
Result<std::vector<BranchInfo>> list_branches(const std::filesystem::path& repo) {
  return velkor::test::run_awaitable(git_get_all_branches(repo.string()));
}

// main diverged from origin/main (2 ahead, 1 behind); "zeta" tracks
// origin/zeta exactly; "alpha" has no upstream; a second remote "backup"
// also has a "main", which "mirror" tracks; origin/HEAD is symbolic;
// "follower" tracks the local main.
struct BranchScene : RepoWithOrigin {
  // The history ends as a fork at "base": "theirs" on origin/main, "mine 1" then "mine 2" on the
  // local main. The steps depend on order, because each branch is created relative to where HEAD
  // stands at that moment.
  BranchScene() {
    repo.write_file("a.txt", "1\n");
    repo.commit("base");
    repo.branch("zeta");
    git({"push", "-q", "-u", "origin", "refs/heads/main:refs/heads/main"});
    // zeta is pushed at "base" and neither side moves afterwards, which is what keeps its counts
    // at 0 and 0.
    git({"push", "-q", "-u", "origin", "refs/heads/zeta:refs/heads/zeta"});
    git({"branch", "-q", "--set-upstream-to=origin/zeta", "zeta"});
    git({"branch", "-q", "--set-upstream-to=origin/main", "main"});
    // Someone else's commit on origin/main.
    repo.write_file("b.txt", "theirs\n");
    repo.commit("theirs");
    git({"push", "-q", "origin", "HEAD:refs/heads/main"});
    // Takes "theirs" off the local main while origin keeps it. Without this the two commits below
    // would sit on top of it and main would be ahead only, never behind.
    git({"reset", "-q", "--hard", "HEAD~1"});
    repo.write_file("c.txt", "1\n");
    repo.commit("mine 1");
    repo.write_file("c.txt", "2\n");
    repo.commit("mine 2");
    git({"fetch", "-q", "origin"});
    // Writes refs/remotes/origin/HEAD as a symbolic ref to origin/main, giving the list an entry
    // that has no object id of its own.
    git({"remote", "set-head", "origin", "main"});
    repo.branch("alpha");
    // backup points at the same bare repository as origin, so its main and zeta are the same
    // commits under other ref names.
    git({"remote", "add", "backup", origin.path().string()});
    git({"fetch", "-q", "backup"});
    // Its remote-tracking branches are where backup's own refspec puts
    // them, not under refs/remotes/backup/.
    git({"config", "remote.backup.fetch", "+refs/heads/*:refs/remotes/bk/*"});
    // The second fetch writes bk/main and bk/zeta, and the backup/ refs from the first fetch
    // remain. That is why both sets show up in the expected list.
    git({"fetch", "-q", "backup"});
    // HEAD~2 is "base", so mirror lacks only "theirs": ahead 0, behind 1.
    git({"branch", "-q", "mirror", "HEAD~2"});
    git({"config", "branch.mirror.remote", "backup"});
    git({"config", "branch.mirror.merge", "refs/heads/main"});
    // HEAD~1 is "mine 1", one commit short of main.
    git({"branch", "-q", "follower", "HEAD~1"});
    // The remote "." means this same repository, so the merge ref is taken as it stands, with no
    // refspec applied.
    git({"config", "branch.follower.remote", "."});
    git({"config", "branch.follower.merge", "refs/heads/main"});
  }

  // A range A..B counts the commits reachable from B but not from A. Ahead is therefore
  // upstream..local, and behind is the same range turned round.
  int count(const std::string& range) {
    return std::stoi(trimmed(git({"rev-list", "--count", range})));
  }
};

TEST(BranchList, LocalFirstByNameWithUpstreamCounts) {
  BranchScene scene;
  auto branches = list_branches(scene.path());
  ASSERT_TRUE(branches) << branches.error();
  std::vector<std::string> order;
  for (const auto& b : *branches) order.push_back((b.remote ? *b.remote + ":" : "") + b.name);
  // Local branches come first, by name. Remote ones follow by branch name and then by remote, so
  // the three "main" entries stand together as backup, bk, origin. The fixed indexes used below
  // rely on this order.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "follower", "main", "mirror", "zeta",
                                             "origin:HEAD", "backup:main", "bk:main", "origin:main",
                                             "backup:zeta", "bk:zeta", "origin:zeta"}));
  const BranchInfo& main = (*branches)[2];
  EXPECT_TRUE(main.is_local);
  EXPECT_TRUE(main.is_head);
  EXPECT_EQ(main.remote, std::nullopt);
  EXPECT_EQ(main.sha, scene.rev("main"));
  EXPECT_EQ(main.ahead, scene.count("origin/main..main"));
  EXPECT_EQ(main.behind, scene.count("main..origin/main"));
  // The literal numbers pin the scene itself; the comparisons with rev-list alone would also hold
  // if main had never diverged.
  EXPECT_EQ(main.ahead, 2);
  EXPECT_EQ(main.behind, 1);
  const BranchInfo& alpha = (*branches)[0];
  EXPECT_FALSE(alpha.is_head);
  EXPECT_EQ(alpha.ahead, 0);
  EXPECT_EQ(alpha.behind, 0);
  EXPECT_EQ((*branches)[4].ahead, 0);  // zeta: at its upstream
  EXPECT_EQ((*branches)[4].behind, 0);
  // Upstreams as git resolves them: through the remote's own refspec, and
  // a local branch.
  const BranchInfo& mirror = (*branches)[3];
  EXPECT_EQ(mirror.ahead, scene.count("refs/remotes/bk/main..mirror"));
  EXPECT_EQ(mirror.behind, scene.count("mirror..refs/remotes/bk/main"));
  EXPECT_EQ(mirror.behind, 1);
  const BranchInfo& follower = (*branches)[1];
  EXPECT_EQ(follower.ahead, 0);
  EXPECT_EQ(follower.behind, 1);
  const BranchInfo& remote_head = (*branches)[5];
  EXPECT_FALSE(remote_head.is_local);
  // The symbolic origin/HEAD is listed with an empty sha, not resolved to the commit of
  // origin/main.
  EXPECT_EQ(remote_head.sha, "");
  EXPECT_EQ(remote_head.remote, "origin");
  EXPECT_EQ((*branches)[8].sha, scene.rev("origin/main"));

  // A remote-tracking branch with a slash in its own name.
  scene.git({"update-ref", "refs/remotes/origin/feature/x", scene.rev("main")});
  // The remote must end at the first slash: "origin" and "feature/x", not "origin/feature" and
  // "x".
  auto more = list_branches(scene.path());
  ASSERT_TRUE(more) << more.error();
  bool found = false;
  for (const auto& b : *more) {
    if (b.name == "feature/x") {
      found = true;
      EXPECT_EQ(b.remote, "origin");
    }
  }
  // Without the flag, a list lacking the branch would pass, since the loop would check nothing.
  EXPECT_TRUE(found);
}

TEST(BranchList, EmptyAndMissingRepositories) {
  velkor::test::TempGitRepo fresh;
  // A repository without branches is a success with an empty list; only a path that cannot be
  // opened is an error, and its message names the path.
  auto none = list_branches(fresh.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  velkor::test::TempDir plain;
  auto missing = list_branches(plain.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nope"), std::string::npos) << missing.error();
}

TEST(AheadBehind, CountsLikeRevListAndFallsBackToFullNames) {
  BranchScene scene;
  const std::string path = scene.path().string();
  const AheadBehind expected{scene.count("origin/main..main"), scene.count("main..origin/main")};
  struct Case {
    std::string local, upstream;
    Result<AheadBehind> want;
  };
  // alpha was created at main's tip and backup/main equals origin/main, so that pair gives the
  // same 2 and 1. origin/HEAD is found but, being symbolic, has no id to count from.
  const std::vector<Case> cases = {
      {"main", "origin/main", expected},
      {"refs/heads/main", "refs/remotes/origin/main", expected},
      {"zeta", "origin/zeta", AheadBehind{0, 0}},
      {"alpha", "backup/main", expected},
      {"main", "origin/HEAD", Err("No upstream OID")},
      // The fallback's lookup error, naming the reference as given.
      {"main", "origin/nope", Err("reference 'origin/nope' not found")},
  };
  for (const auto& c : cases) {
    auto got = git_get_ahead_behind_impl(path, c.local, c.upstream);
    if (c.want) {
      ASSERT_TRUE(got) << c.local << " " << c.upstream << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.local << " " << c.upstream;
    } else {
      ASSERT_FALSE(got) << c.local << " " << c.upstream;
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
  // A symbolic local reference (HEAD), a missing upstream: both lookups
  // come before the checks.
  auto missing = git_get_ahead_behind_impl(path, "HEAD", "origin/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "reference 'origin/nope' not found");
  // Here both names resolve, so the check for a direct object id on the local side is what fails.
  auto symbolic = git_get_ahead_behind_impl(path, "HEAD", "origin/main");
  ASSERT_FALSE(symbolic);
  EXPECT_EQ(symbolic.error(), "No local OID");
}

TEST(BranchRecords, JsonFormsAndReadingBack) {
  BranchInfo local{"main", "abc", true, true, std::nullopt, 2, 1};
  BranchInfo remote{"main", "", false, false, std::string("origin"), 0, 0};
  // Comparing the dumped text fixes the key order too, and shows that an absent remote is written
  // as null, not left out.
  EXPECT_EQ(branches_json({local, remote}).dump(),
            R"([{"name":"main","sha":"abc","is_local":true,"is_head":true,"remote":null,)"
            R"("ahead":2,"behind":1},{"name":"main","sha":"","is_local":false,"is_head":false,)"
            R"("remote":"origin","ahead":0,"behind":0}])");
  // A plain nlohmann::json sorts its keys, so "ahead" now comes first; the reader has to find
  // fields by name, not by position.
  auto doc = json_document_from(nlohmann::json(branches_json({local, remote})));
  ASSERT_TRUE(doc);
  auto back = read_branches(doc->root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<BranchInfo>{local, remote}));
  // `remote` may be missing; the others may not.
  auto no_remote =
      parse_json(R"({"name":"m","sha":"","is_local":true,"is_head":false,"ahead":-1,"behind":3})");
  ASSERT_TRUE(no_remote);
  auto read = read_branch_info(no_remote->root());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->remote, std::nullopt);
  // The counts are read as signed numbers, with no check that they are zero or more.
  EXPECT_EQ(read->ahead, -1);
  auto no_ahead = parse_json(R"({"name":"m","sha":"","is_local":true,"is_head":false,"behind":3})");
  ASSERT_TRUE(no_ahead);
  EXPECT_EQ(read_branch_info(no_ahead->root()).error(), "missing field `ahead`");

  EXPECT_EQ(ahead_behind_json({3, 4}).dump(), "[3,4]");
  // An empty second string marks a text that must read as {3, 4}; otherwise it is the exact error.
  // 4294967296 is 2^32, which cut to 32 bits would become 0, so it has to be refused.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"[3,4]", ""},
           {"[3]", "invalid length 1, expected a tuple of size 2"},
           {"{}", "invalid type: map, expected a tuple of size 2"},
           {"[3,4294967296]", "invalid value: integer `4294967296`, expected i32"}}) {
    auto parsed = parse_json(text);
    // All four texts are valid JSON, so the errors come from read_ahead_behind and not from the
    // parser.
    ASSERT_TRUE(parsed);
    auto pair = read_ahead_behind(parsed->root());
    if (want.empty()) {
      ASSERT_TRUE(pair) << pair.error();
      EXPECT_EQ(*pair, (AheadBehind{3, 4}));
    } else {
      ASSERT_FALSE(pair) << text;
      EXPECT_EQ(pair.error(), want);
    }
  }
}

}  // namespace
}  // namespace velkor::git
