// The branch picker on real repositories with a bare origin and a second
// remote.
#include "workflow/commands/branch_select.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "acp/runner.h"
#include "base/daemon_events.h"
#include "git/git_engine_fixture.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::workflow::commands {
namespace {

using namespace git::test_support;

TEST(BranchNames, LocalFirstThenRemoteNamesNotYetTaken) {
  // Line ends, indentation and blank lines are dropped before a name is read. A remote ref loses
  // only its remote, so refs/remotes/up/feat/deep/name gives feat/deep/name. main is already taken
  // by the local branch, and release appears once though two remotes hold it. origin/HEAD, a
  // remote without a branch name, the detached line and the tag give nothing.
  EXPECT_EQ(branch_names_from_refs("refs/heads/main\r\n  refs/heads/feature/x \n\n"
                                   "refs/remotes/origin/HEAD\nrefs/remotes/origin/main\n"
                                   "refs/remotes/origin/release\nrefs/remotes/upstream/release\n"
                                   "refs/remotes/origin\nrefs/remotes/origin/\n"
                                   "refs/remotes/up/feat/deep/name\n(HEAD detached at 1234)\n"
                                   "refs/tags/v1\n"),
            (std::vector<std::string>{"main", "feature/x", "release", "feat/deep/name"}));
  EXPECT_TRUE(branch_names_from_refs("").empty());
}

class BranchSelectTest : public ::testing::Test {
 protected:
  // The order of steps decides what each test sees. The bare clone is made while main and release
  // exist, so both remotes offer those two. release is then deleted locally and feature/x created
  // last, which leaves one branch known only to the remotes and one known only locally. HEAD stays
  // on main, and every branch points at the same commit.
  BranchSelectTest() {
    repo.commit_file("a.txt", "a\n", "one");
    repo.branch("release");
    repo.git({"clone", "-q", "--bare", repo.path().string(), origin.string()});
    repo.git({"remote", "add", "origin", origin.string()});
    repo.git({"remote", "add", "upstream", origin.string()});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"fetch", "-q", "upstream"});
    // This creates refs/remotes/origin/HEAD, which must not turn up as a branch called HEAD. It
    // has to follow the fetch, since git accepts only a branch it already tracks for that remote.
    repo.git({"remote", "set-head", "origin", "main"});
    repo.git({"branch", "-D", "release"});
    repo.branch("feature/x");
  }
  std::string cwd() const { return repo.path().string(); }
  // rev-parse ends its output with a newline, which is cut so the id can be compared with what a
  // command returns.
  std::string head() { return trim_nl(repo.git({"rev-parse", "HEAD"})); }

  // Members are built in the order they are declared, so this one is in place before repo exists
  // and before the constructor body commits anything. dir likewise has to come before origin,
  // whose path is derived from it.
  git::test_support::EngineGitEnv identity;
  velkor::test::TempDir dir;
  velkor::test::TempGitRepo repo;
  fs::path origin = dir / "origin.git";
};

TEST_F(BranchSelectTest, ListsLocalThenRemoteBranchesWithTheCurrentOne) {
  auto info = run_awaitable(list_git_branches_impl(cwd()));
  ASSERT_TRUE(info) << info.error();
  // release has no local branch any more, yet is listed once from its two remote refs. The
  // remotes' main and origin/HEAD add no entries.
  EXPECT_EQ(branch_info_json(*info).dump(),
            R"({"branches":["feature/x","main","release"],"current":"main"})");
  // The JSON is read back from its text, so a field name changed in the writer or the reader alone
  // fails here.
  auto doc = parse_json(branch_info_json(*info).dump());
  ASSERT_TRUE(doc);
  auto back = read_branch_info(doc->root());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->branches, info->branches);

  // On a detached HEAD the current entry is the abbreviated commit id, and the list of branches
  // gains no entry for the detached state.
  repo.git({"checkout", "-q", "--detach"});
  auto detached = run_awaitable(list_git_branches_impl(cwd()));
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->current, trim_nl(repo.git({"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(detached->branches, info->branches);

  // Before the first commit no ref exists, so the list is empty. HEAD already names main, though,
  // and that name is still reported as current.
  velkor::test::TempGitRepo unborn;
  auto empty = run_awaitable(list_git_branches_impl(unborn.path().string()));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->branches.empty());
  EXPECT_EQ(empty->current, "main");
}

TEST_F(BranchSelectTest, SelectsABranchAndRefusesOptionLikeNames) {
  auto now = run_awaitable(select_git_branch_impl(cwd(), "feature/x"));
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(*now, "feature/x");
  EXPECT_EQ(trim_nl(repo.git({"symbolic-ref", "--short", "HEAD"})), "feature/x");
  // Selecting the branch that is already checked out succeeds and returns its name, so a caller
  // need not compare first.
  auto again = run_awaitable(select_git_branch_impl(cwd(), "feature/x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "feature/x");

  // A file that git would lose by a forced checkout stays as it is.
  repo.write_file("a.txt", "local edit\n");
  const std::string before = head();
  // Passed on to git checkout, -f would discard the edit to a.txt, --orphan=x would start a
  // branch, --detach would leave the branch and - would go back to main. The last two names break
  // git's rules for ref names. The checks after the loop look for each such effect. The symbolic
  // ref matters because main and feature/x share a commit, so the id alone would not reveal a
  // switch.
  for (const std::string name : {"-f", "--orphan=x", "--detach", "-", "a..b", "x y"}) {
    auto refused = run_awaitable(select_git_branch_impl(cwd(), name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "Invalid branch name '" + name + "'");
  }
  EXPECT_EQ(trim_nl(repo.git({"symbolic-ref", "--short", "HEAD"})), "feature/x");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(git::test_support::bytes_of(repo.path() / "a.txt"), "local edit\n");
  EXPECT_EQ(repo.git({"branch", "--list", "x"}), "");

  // A well-formed name passes the name check and reaches git, so the error carries the failed
  // command and git's own reason.
  auto unknown = run_awaitable(select_git_branch_impl(cwd(), "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("git checkout nope failed: ")) << unknown.error();
}

// A locally edited, tracked machine-local file in the way of the switch:
// the command says where the edit went, and git sees the file again.
TEST_F(BranchSelectTest, FilesMovedAsideAreAnnouncedAndStayVisibleToGit) {
  // feature/x forked before this commit, so each branch gets its own version of the file: 1 on
  // main and 2 on feature/x. The edit made after returning to main differs from both, and a plain
  // git checkout would refuse to overwrite it.
  repo.commit_file(".claude/settings.json", "{\"a\":1}\n", "settings");
  repo.checkout("feature/x");
  repo.commit_file(".claude/settings.json", "{\"a\":2}\n", "other settings");
  repo.checkout("main");
  repo.write_file(".claude/settings.json", "{\"a\":\"mine\"}\n");

  auto broadcast = base::DaemonEventBroadcast(base::kDaemonEventCapacity);
  // The subscription is taken before the command runs, so that its event is waiting when try_recv
  // is called below.
  auto events = broadcast.subscribe();
  velkor::test::CommandHarness h;
  h.manage(std::make_shared<handler::Services>(
      handler::Services{acp::AcpState{}, base::EventSink::daemon(broadcast), nullptr,
                        std::make_shared<acp::RealAcpRunner>(), [] { return fs::path(); }}));
  h.manage(std::make_shared<remote::ActiveProjectState>());
  h.manage(std::make_shared<remote::WsClient>());
  register_branch_select_commands(h.registry());

  auto selected = h.run("select_git_branch", {{"cwd", cwd()}, {"branch", "feature/x"}});
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, "feature/x");
  EXPECT_EQ(trim_nl(repo.git({"symbolic-ref", "--short", "HEAD"})), "feature/x");

  // The event names the file and its copy, which holds the local edit.
  auto got = events.try_recv();
  // An empty receive and a received value of another kind both become a null pointer here, and the
  // assertion after it stops the test before the pointer is used.
  auto* event = got ? std::get_if<base::DaemonEvent>(&*got) : nullptr;
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->name, "git:files-moved-aside");
  EXPECT_EQ(event->payload["cwd"], cwd());
  EXPECT_EQ(event->payload["branch"], "feature/x");
  ASSERT_EQ(event->payload["files"].size(), 1u);
  EXPECT_EQ(event->payload["files"][0]["path"], ".claude/settings.json");
  const fs::path kept = event->payload["files"][0]["keptAt"].get<std::string>();
  EXPECT_TRUE(kept.string().starts_with((repo.path() / ".velkordrom" / "recovery").string()))
      << kept;
  // The copy must hold the edit byte for byte, because the file in the working tree now belongs to
  // feature/x.
  EXPECT_EQ(git::test_support::bytes_of(kept), "{\"a\":\"mine\"}\n");
  EXPECT_FALSE(events.try_recv());

  // No skip-worktree mark is left behind: a later edit shows in git status.
  EXPECT_EQ(repo.git({"ls-files", "-v", "--", ".claude/settings.json"}),
            "H .claude/settings.json\n");
  // In the ls-files output above, H marks an ordinary tracked file, where S would mark
  // skip-worktree. With that mark set, git status would stay silent about this edit instead of
  // printing M in the working tree column.
  repo.write_file(".claude/settings.json", "{\"a\":\"later\"}\n");
  EXPECT_EQ(repo.git({"status", "--porcelain", "--", ".claude/settings.json"}),
            " M .claude/settings.json\n");

  // A switch that moves nothing announces nothing.
  repo.git({"checkout", "-q", "--", ".claude/settings.json"});
  // The checkout above put back feature/x's own version, so git can replace the file by itself and
  // nothing has to be kept.
  auto back = h.run("select_git_branch", {{"cwd", cwd()}, {"branch", "main"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(events.try_recv());
}

TEST_F(BranchSelectTest, OutsideARepository) {
  velkor::test::TempDir plain;
  auto listed = run_awaitable(list_git_branches_impl(plain.path().string()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Not a git repository");
  auto selected = run_awaitable(select_git_branch_impl(plain.path().string(), "main"));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "Not a git repository");
  // Unlike the listing and the selection, the merge base treats a folder outside any repository as
  // having no answer: the call succeeds and holds an empty optional.
  auto base = run_awaitable(git_merge_base_impl(plain.path().string(), "main", "main"));
  ASSERT_TRUE(base);
  EXPECT_FALSE(*base);
}

TEST_F(BranchSelectTest, MergeBaseOrNull) {
  const std::string fork = head();
  repo.checkout("feature/x");
  repo.commit_file("b.txt", "b\n", "two");
  // An orphan branch starts without a parent, so its first commit shares no history with main.
  repo.git({"checkout", "-q", "--orphan", "lonely"});
  repo.commit("unrelated");
  struct Case {
    std::string a, b;
    std::optional<std::string> expected;
  };
  // main still stands at the fork commit and feature/x is one commit ahead, so their merge base is
  // the fork itself. origin/release points at the same commit, which shows that remote names are
  // accepted too.
  const Case cases[] = {
      {"main", "feature/x", fork},
      {"origin/release", "feature/x", fork},
      {"main", "lonely", std::nullopt},
      {"main", "no-such-branch", std::nullopt},
      // Never read as options.
      {"--all", "main", std::nullopt},
      {"--octopus", "main", std::nullopt},
  };
  for (const Case& k : cases) {
    auto base = run_awaitable(git_merge_base_impl(cwd(), k.a, k.b));
    ASSERT_TRUE(base) << k.a << " " << base.error();
    EXPECT_EQ(*base, k.expected) << k.a << " " << k.b;
  }
  // The length 6 counts four letters, the NUL and the x. Built from the plain literal, the string
  // would end at main and the call would succeed.
  auto nul = run_awaitable(git_merge_base_impl(cwd(), std::string("main\0x", 6), "main"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "revision contains a NUL byte");
}

// A merge base git could not work out (a commit of the history is missing,
// the repository holds a setting git refuses) is an error in git's words;
// only an unknown branch or unrelated histories read as no merge base.
TEST_F(BranchSelectTest, AMergeBaseGitCannotWorkOutIsAnErrorNotAMissingOne) {
  const std::string fork = head();
  repo.checkout("feature/x");
  repo.commit_file("b.txt", "b\n", "two");
  repo.checkout("main");
  // With a commit of its own on each side, neither tip is the merge base, and git has to walk down
  // to the fork commit to find it.
  repo.commit_file("c.txt", "c\n", "three");
  auto found = run_awaitable(git_merge_base_impl(cwd(), "main", "feature/x"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, fork);
  auto unknown = run_awaitable(git_merge_base_impl(cwd(), "main", "no-such-branch"));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(*unknown);

  // The fork commit's object is lost: the walk down from both tips fails.
  const std::string fork_object = ".git/objects/" + fork.substr(0, 2) + "/" + fork.substr(2);
  // A loose object is stored under the first two digits of its id, with the rest as the file name.
  // The assertion makes sure a file was really removed, since otherwise the next query would still
  // succeed.
  ASSERT_TRUE(fs::remove(repo.path() / fork_object));
  auto broken = run_awaitable(git_merge_base_impl(cwd(), "main", "feature/x"));
  ASSERT_FALSE(broken) << (*broken ? **broken : "null");
  EXPECT_TRUE(broken.error().starts_with("git merge-base failed: ")) << broken.error();

  // A setting this git does not know: the repository cannot be read at all.
  repo.git({"config", "core.repositoryformatversion", "1"});
  // Git enforces unknown extensions only from repository format version 1, hence the setting
  // before it. This one has to come last, because git refuses the repository from here on.
  repo.git({"config", "extensions.velkorUnknown", "yes"});
  // The same unknown branch gave an empty result earlier. In a repository git cannot read, the
  // failure has to win over that reading.
  auto refused = run_awaitable(git_merge_base_impl(cwd(), "main", "no-such-branch"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown repository extension"), std::string::npos)
      << refused.error();
}

}  // namespace
}  // namespace velkor::workflow::commands
