/*
 * Runs the branch switch and the read-only repository queries against real checkouts, and two text
 * helpers on plain strings. The switch tests follow one path: git is asked first, and if
 * machine-local files alone are in its way they are kept aside and the switch is tried again. The
 * fixtures build such obstructions with different contents on each side, so that every check on a
 * file's bytes tells whose version survived. Each coroutine is run to its end before the
 * repository is examined.
 */
#include "git/repo_queries.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_engine_fixture.h"
#include "support/run_awaitable.h"

namespace velkor::git {
namespace {

using namespace test_support;

Result<std::string> switch_to(const fs::path& repo, const std::string& branch) {
  return run_awaitable(git::ensure_on_branch(repo, branch));
}

// On a detached HEAD git prints "HEAD" here, so a match with a branch name also proves that HEAD
// is attached to it.
std::string current(Checkout& co) {
  return trim_nl(co.repo.git({"rev-parse", "--abbrev-ref", "HEAD"}));
}

TEST(RepoQueries, EnsureOnBranchSwitchesOnlyWhenNeeded) {
  EngineGitEnv env;
  Checkout co;
  co.repo.branch("other");
  LogCapture logs;
  // The checkout starts on main, so this must answer with the name and log no switch.
  auto same = switch_to(co.path(), "main");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, "main");
  EXPECT_FALSE(logs.contains("Switched"));

  auto switched = switch_to(co.path(), "other");
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(*switched, "other");
  EXPECT_EQ(current(co), "other");
  EXPECT_TRUE(logs.contains("[Git] Switched from main to other"));

  // A detached HEAD at the branch's tip is not on the branch.
  co.repo.git({"checkout", "-q", "--detach", "main"});
  // With no branch to name, the answer is an abbreviated commit id, hence the prefix test against
  // the full one.
  auto detached = run_awaitable(git::get_current_branch(co.path()));
  ASSERT_TRUE(detached);
  EXPECT_TRUE(co.head().starts_with(*detached)) << *detached;
  // value_or turns a failed switch into an empty string, which fails the comparison instead of
  // reading a missing value.
  EXPECT_EQ(switch_to(co.path(), "main").value_or(""), "main");
  EXPECT_EQ(current(co), "main");

  auto missing = switch_to(co.path(), "no-such");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("git checkout no-such failed: ")) << missing.error();
}

// The target branch changes a machine-local settings file that the user has
// changed too: git refuses the switch even with skip-worktree set.
class LocalSettingsInTheWay : public ::testing::Test {
 protected:
  // Leaves three versions of the settings: base committed on main, another committed on "other",
  // and the user's in the tree. The user's version is written last, after the return to main, so
  // that it stays uncommitted and blocks the checkout. src/app.txt differs between the branches
  // too, for the test that edits it.
  void SetUp() override {
    co.repo.write_file(".claude/settings.json", "{\"base\":1}\n");
    co.repo.commit("settings");
    co.repo.git({"checkout", "-q", "-b", "other"});
    co.repo.write_file(".claude/settings.json", "{\"other\":1}\n");
    co.repo.write_file("src/app.txt", "other app\n");
    co.repo.commit("other");
    co.repo.git({"checkout", "-q", "main"});
    co.repo.write_file(".claude/settings.json", mine);
  }

  EngineGitEnv env;
  Checkout co;
  const std::string mine = "{\"mine\":\"secret-ish\"}\n";
};

TEST_F(LocalSettingsInTheWay, FileIsBackedUpThenRemovedAndTheSwitchGoesThrough) {
  LogCapture logs;
  auto result = switch_to(co.path(), "other");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(current(co), "other");
  EXPECT_EQ(bytes_of(co.path() / ".claude/settings.json"), "{\"other\":1}\n");

  const fs::path recovery = co.path() / ".velkordrom" / "recovery";
  ASSERT_TRUE(fs::exists(recovery));
  // The recovery folder holds one folder per rescue, and the file keeps its relative path below
  // it. The existence check above matters because the iterator throws on a missing folder.
  auto stamp = fs::directory_iterator(recovery)->path();
  EXPECT_EQ(bytes_of(stamp / ".claude/settings.json"), mine);
  EXPECT_TRUE(logs.contains("Marked 1 machine-local file(s) skip-worktree"));
  EXPECT_TRUE(logs.contains("after resetting 1 machine-local file(s)"));
}

TEST_F(LocalSettingsInTheWay, FileWhoseBackupFailsIsNotDeleted) {
  // A plain file at this path makes it impossible to create the recovery folder, so the backup
  // fails before anything may be deleted.
  co.repo.write_file(".velkordrom", "a file where the recovery folder would go\n");
  auto result = switch_to(co.path(), "other");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      "git checkout other failed even after resetting machine-local files: "))
      << result.error();
  EXPECT_EQ(current(co), "main");
  EXPECT_EQ(bytes_of(co.path() / ".claude/settings.json"), mine);
}

TEST_F(LocalSettingsInTheWay, OtherChangedFilesStopTheSwitchWithNothingMarkedOrDeleted) {
  // Now two files block the switch and one of them is not machine-local. Setting the settings
  // aside could not clear the way, so the error is that of the first attempt, without the words
  // about resetting.
  co.repo.write_file("src/app.txt", "user's app\n");
  auto result = switch_to(co.path(), "other");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("git checkout other failed: ")) << result.error();
  EXPECT_EQ(bytes_of(co.path() / ".claude/settings.json"), mine);
  EXPECT_EQ(bytes_of(co.path() / "src/app.txt"), "user's app\n");
  // No skip-worktree bit ("S") was set.
  EXPECT_EQ(co.repo.git({"ls-files", "-v", ".claude/settings.json"}), "H .claude/settings.json\n");
  // No folder here means that no backup was even begun.
  EXPECT_FALSE(fs::exists(co.path() / ".velkordrom"));
}

// A machine-local file the user has staged: the switch marks it
// skip-worktree, which does not get it past git, and must then neither hide
// the file from git status nor leave it deleted.
class StagedLocalSettings : public ::testing::Test {
 protected:
  const std::string settings = ".claude/settings.json";
  const std::string mine = "{\"mine\":1}\n";

  // Commits `on_main` (when given) as the settings on main, then the
  // branch "other" with its own settings and `other_files`; back on main,
  // stages `mine` as the settings.
  void prepare(Checkout& co, const std::optional<std::string>& on_main,
               const std::vector<std::string>& other_files = {}) {
    // Committed before "other" is created, so both branches start from it. Without a value, main
    // does not have the file, and staging it later makes it an addition instead of a modification.
    if (on_main) co.repo.commit_file(settings, *on_main, "settings");
    co.repo.git({"checkout", "-q", "-b", "other"});
    co.repo.write_file(settings, "{\"other\":1}\n");
    for (const auto& file : other_files) co.repo.write_file(file, "other\n");
    co.repo.commit("other");
    co.repo.git({"checkout", "-q", "main"});
    // Has to follow the return to main: written earlier, it would be in the way of that checkout.
    co.repo.write_file(settings, mine);
    co.repo.git({"add", "--", settings});
  }
  // Gives git's one-letter tag and the path, such as "H .claude/settings.json"; "S" in place of
  // "H" would mean skip-worktree is still set.
  std::string mark(Checkout& co) { return co.repo.git({"ls-files", "-v", "--", settings}); }

  EngineGitEnv env;
};

TEST_F(StagedLocalSettings, NewFileIsMovedAsideAndNamedAndTheSwitchGoesThrough) {
  Checkout co;
  prepare(co, std::nullopt);
  std::vector<git::MovedAside> moved;
  // The optional last argument collects what was moved aside, so that the caller can tell the user
  // where each file went.
  auto result = run_awaitable(git::ensure_on_branch(co.path(), "other", &moved));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(current(co), "other");
  EXPECT_EQ(bytes_of(co.path() / settings), "{\"other\":1}\n");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].path, settings);
  EXPECT_EQ(bytes_of(moved[0].kept_at), mine);
  EXPECT_EQ(mark(co), "H " + settings + "\n");
  // Empty output means that HEAD, index and tree agree: nothing of the user's staging is left over
  // on the new branch.
  EXPECT_EQ(co.repo.git({"status", "--porcelain", "--", settings}), "");
}

// Here the switch fails for another reason git named only after the
// settings (an untracked file "other" tracks): the staged file goes back
// into the tree and the index as it was, and git status shows it.
TEST_F(StagedLocalSettings, SwitchThatStillFailsPutsTheFileAndItsStagingBack) {
  for (const std::optional<std::string>& on_main :
       {std::optional<std::string>(), std::optional<std::string>("{\"base\":1}\n")}) {
    SCOPED_TRACE(on_main ? "tracked on main" : "new on main");
    Checkout co;
    prepare(co, on_main, {"new.txt"});
    // "other" tracks new.txt, so git will not overwrite this untracked copy, and the second
    // attempt fails even with the settings out of the way.
    co.repo.write_file("new.txt", "untracked here\n");
    // The line holds the mode, blob id and stage, so comparing it later proves that the same
    // content is staged, not merely the same path.
    const std::string staged_before = co.repo.git({"ls-files", "--stage", "--", settings});

    std::vector<git::MovedAside> moved;
    auto result = run_awaitable(git::ensure_on_branch(co.path(), "other", &moved));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(
        "git checkout other failed even after resetting machine-local files: "))
        << result.error();
    EXPECT_EQ(current(co), "main");
    EXPECT_EQ(bytes_of(co.path() / settings), mine);
    EXPECT_EQ(co.repo.git({"ls-files", "--stage", "--", settings}), staged_before);
    EXPECT_EQ(mark(co), "H " + settings + "\n");
    // The first column is the index against HEAD: "M" when main has the file, "A" when it is new.
    // The blank second column says that the tree matches the index.
    EXPECT_EQ(co.repo.git({"status", "--porcelain", "--", settings}),
              (on_main ? "M  " : "A  ") + settings + "\n");
    // The file is back in its place, so reporting it as moved aside would send the user to look
    // for it elsewhere.
    EXPECT_TRUE(moved.empty());
  }
}

TEST(RepoQueries, QueriesAnswerWithoutErrors) {
  EngineGitEnv env;
  Checkout co;
  test::TempDir plain;
  EXPECT_TRUE(run_awaitable(git::is_git_repo(co.path())));
  EXPECT_FALSE(run_awaitable(git::is_git_repo(plain.path())));

  EXPECT_EQ(run_awaitable(git::resolve_ref(co.path(), "main")), co.head());
  // A reference that looks like an option is never read as one.
  for (std::string ref : {"--git-dir", "-x", "--all", "no-such", ""}) {
    EXPECT_EQ(run_awaitable(git::resolve_ref(co.path(), ref)), std::nullopt) << ref;
  }
  // Six characters with a NUL after "main": if the text were cut there, it would resolve like the
  // real branch.
  EXPECT_EQ(run_awaitable(git::resolve_ref(co.path(), std::string("main\0x", 6))), std::nullopt);

  co.repo.branch("other");
  EXPECT_TRUE(run_awaitable(git::is_settled_on_branch(co.path(), "main")));
  EXPECT_FALSE(run_awaitable(git::is_settled_on_branch(co.path(), "other")));
  EXPECT_FALSE(run_awaitable(git::is_settled_on_branch(co.path(), "no-such")));
  EXPECT_FALSE(run_awaitable(git::is_settled_on_branch(plain.path(), "main")));
  co.repo.git({"checkout", "-q", "--detach", "main"});
  // HEAD is at main's own commit, yet detached, so being at the right commit is not enough to
  // count as settled.
  EXPECT_FALSE(run_awaitable(git::is_settled_on_branch(co.path(), "main")));
  co.repo.git({"checkout", "-q", "main"});

  auto hostile = switch_to(co.path(), "--upload-pack=x");
  ASSERT_FALSE(hostile);
  EXPECT_TRUE(hostile.error().starts_with("Invalid branch name")) << hostile.error();
}

TEST(RepoQueries, GitMissingFromPath) {
  EngineGitEnv env;
  Checkout co;
  // Set after the checkout is built, because building it needs git. Being declared last, it is
  // also destroyed first.
  test::ScopedEnv path("PATH", "/nonexistent");
  EXPECT_FALSE(run_awaitable(git::is_git_repo(co.path())));
  EXPECT_EQ(run_awaitable(git::resolve_ref(co.path(), "main")), std::nullopt);
  // The two queries above answer as they would for a folder or name that is not there; this one
  // returns a Result and can say that git did not run.
  auto branch = run_awaitable(git::get_current_branch(co.path()));
  ASSERT_FALSE(branch);
  EXPECT_TRUE(branch.error().starts_with("Failed to run git symbolic-ref: ")) << branch.error();
}

TEST(RepoQueries, ObstructingFilesAndMachineLocalPaths) {
  // The list is the run of tab-indented lines after the header. One entry ends in \r\n, and a
  // tabbed line after the closing advice must not be taken for a path.
  const std::string refusal =
      "error: Your local changes to the following files would be overwritten by checkout:\n"
      "\t.claude/settings.json\r\n"
      "\tsrc/main.ts\n"
      "Please commit your changes or stash them before you switch branches.\n"
      "\tnot/a/path\n";
  EXPECT_EQ(git::parse_obstructing_files(refusal),
            (std::vector<std::string>{".claude/settings.json", "src/main.ts"}));
  EXPECT_TRUE(
      git::parse_obstructing_files("error: would be overwritten by checkout:\nAborting\n").empty());
  EXPECT_TRUE(git::parse_obstructing_files("fatal: something else\n").empty());

  // Any name beginning with .claude/settings counts here, a backslash is read as a slash, and
  // surrounding spaces are ignored. The folder .velkordrom needs its slash to match, and the same
  // settings path below src/ does not count, since matching starts at the root.
  struct Case {
    const char* path;
    bool local;
  } cases[] = {
      {".claude/settings.local.json", true},
      {".claude/settings.json.bak", true},
      {".claude\\settings.json", true},
      {"  .velkordrom/x  ", true},
      {".velkordrom/", true},
      {".velkordrom", false},
      {".claude/other.json", false},
      {"src/.claude/settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::is_known_local(c.path), c.local) << c.path;
}

}  // namespace
}  // namespace velkor::git
