// The system's git work under a user's own ~/.gitconfig and language: the
// settings that change what git prints (colour, diff prefixes, the status
// of untracked files, merge.ff) and a German locale leave the recovery
// branches, the squash and the auto-commit working as with none of them.
#include <locale.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/git_passthrough.h"
#include "conflict_repo.h"
#include "git/branch_queries.h"
#include "git/commit_history.h"
#include "git/conflict_versions.h"
#include "git/plan_branch.h"
#include "git/work_door.h"
#include "git/working_changes.h"
#include "git/worktree_manager.h"
#include "git/worktree_merge.h"
#include "git_engine_fixture.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

using namespace test_support;

// What the system does in a checkout `co` with the user's settings in
// force; an empty text when it went as it should, else what went wrong.
using Scenario = std::function<std::string(Checkout& co)>;

// The user's checkout has a change to a file the task changes too: the
// change is saved as a patch (checked to apply) and the merge goes on.
std::string merge_past_local_changes(Checkout& co) {
  co.task_branch("p1", "task_a",
                 [&] { co.repo.write_file("src/app.txt", "line 1\ntask 2\nline 3\n"); });
  co.repo.write_file("src/app.txt", "line 1\nuser 2\nline 3\n");
  MergeResult result =
      run_awaitable(merge_worktree(std::nullopt, co.path(), co.worktree("p1", "task_a")));
  if (!result.is_merged()) return describe(result);
  if (co.repo.git({"show", "HEAD:src/app.txt"}) != "line 1\ntask 2\nline 3\n") {
    return "the task's edit is not in the merge";
  }
  return {};
}

// An untracked file of the user's stands where the task adds one: it is
// moved to the recovery folder and the merge goes on.
std::string merge_past_untracked_files(Checkout& co) {
  co.task_branch("p1", "task_a", [&] { co.repo.write_file("new.txt", "from task\n"); });
  co.repo.write_file("new.txt", "mine\n");
  MergeResult result =
      run_awaitable(merge_worktree(std::nullopt, co.path(), co.worktree("p1", "task_a")));
  if (!result.is_merged()) return describe(result);
  return {};
}

// The plan branch is squashed into a base that moved on since it branched.
std::string squash_into_moved_base(Checkout& co) {
  co.repo.branch("plan/P");
  co.repo.checkout("plan/P");
  co.repo.commit_file("plan.txt", "plan work\n", "plan work");
  co.repo.checkout("main");
  co.repo.commit_file("base.txt", "base moved\n", "base moved");
  MergeResult result = run_awaitable(squash_plan_into_base(co.path(), "plan/P", "main"));
  if (!result.is_merged()) return describe(result);
  if (co.repo.git({"show", "main:plan.txt"}) != "plan work\n") return "plan.txt is not on main";
  return {};
}

// A task leaves only a new, untracked file: the auto-commit commits it.
std::string commit_untracked_work(Checkout& co) {
  auto made = run_awaitable(create_worktree(co.path(), "a", "P", std::nullopt));
  if (!made) return made.error();
  write_bytes(fs::path(*made) / "dir" / "new.txt", "new\n");
  auto committed = run_awaitable(commit_worktree_changes(*made, "a"));
  if (!committed) return committed.error();
  if (!*committed) return "nothing was committed";
  if (co.repo.git({"show", "worktree/P/task_a:dir/new.txt"}) != "new\n") {
    return "the new file is not on the task branch";
  }
  return {};
}

bool german_locale_installed() {
  locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (german == static_cast<locale_t>(nullptr)) return false;
  ::freelocale(german);
  return true;
}

TEST(GitDialect, TheUsersSettingsAndLanguageChangeNothingTheSystemReads) {
  struct Case {
    std::string name;
    std::string gitconfig;  // the user's ~/.gitconfig
    bool german;            // LANG=de_DE.UTF-8, LANGUAGE=de
    Scenario scenario;
  };
  const std::vector<Case> cases = {
      {"color.diff=always", "[color]\n\tdiff = always\n\tui = always\n", false,
       merge_past_local_changes},
      {"diff.noprefix", "[diff]\n\tnoprefix = true\n", false, merge_past_local_changes},
      {"german: local changes", "", true, merge_past_local_changes},
      {"german: untracked files", "", true, merge_past_untracked_files},
      {"merge.ff=only", "[merge]\n\tff = only\n", false, squash_into_moved_base},
      {"status.showUntrackedFiles=no", "[status]\n\tshowUntrackedFiles = no\n", false,
       commit_untracked_work},
  };
  ASSERT_TRUE(german_locale_installed())
      << "the locale de_DE.UTF-8 is missing (the Debian package locales-all, `make deps`)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineGitEnv engine;
    velkor::test::TempDir home;
    write_bytes(home.path() / ".gitconfig", c.gitconfig);
    velkor::test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string());
    env.set("LC_ALL", std::nullopt);
    env.set("LANG", c.german ? std::optional<std::string>("de_DE.UTF-8") : std::nullopt);
    env.set("LANGUAGE", c.german ? std::optional<std::string>("de") : std::nullopt);
    Checkout co;
    EXPECT_EQ(c.scenario(co), "");
  }
}

// Variables of our environment that change how git reads pathspecs, or
// make it refuse every ref update, leave the system's own steps as they are
// without them: the three versions of a conflicted file, its resolution,
// the merge completed (its paths staged as literal names, its commit), and
// a backup of a checkout's uncommitted work (staged with pathspec magic).
TEST(GitDialect, PathspecAndRefUpdateVariablesChangeNothingTheSystemDoes) {
  velkor::test::TempDir quarantine;
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_GLOB_PATHSPECS", "1"},
      {"GIT_NOGLOB_PATHSPECS", "1"},
      {"GIT_ICASE_PATHSPECS", "1"},
      {"GIT_QUARANTINE_PATH", quarantine.path().string()},
  };
  for (const auto& [name, value] : variables) {
    SCOPED_TRACE(name);
    EngineGitEnv engine;
    velkor::test::ConflictRepo conflict;
    Checkout co;
    co.repo.write_file("src/app.txt", "line 1\nunsaved\nline 3\n");
    co.repo.write_file("new.txt", "untracked\n");
    std::optional<std::string> backup;
    {
      velkor::test::ScopedEnv env(name, value);
      auto versions = git_get_conflict_versions_impl(conflict.root(), "both.txt");
      ASSERT_TRUE(versions) << versions.error();
      EXPECT_EQ(versions->base, "base\n");
      EXPECT_EQ(versions->ours, "ours\n");
      EXPECT_EQ(versions->theirs, "theirs\n");
      auto resolved = git_resolve_conflict_impl(conflict.root(), "both.txt", "ours");
      EXPECT_TRUE(resolved) << resolved.error();
      for (const char* file : {"theirs_del.txt", "ours_del.txt", "added.txt", "img.bin", "run.sh"})
        conflict.repo.write_file(file, "settled\n");
      auto completed = run_awaitable(complete_merge(conflict.path(), "merge other"));
      EXPECT_TRUE(completed) << completed.error();

      auto saved = run_awaitable(snapshot_worktree_changes(co.path(), "kept"));
      ASSERT_TRUE(saved) << saved.error();
      backup = *saved;
    }
    EXPECT_EQ(conflict.repo.git({"show", "HEAD:both.txt"}), "ours\n");
    EXPECT_EQ(conflict.repo.git({"show", "HEAD:added.txt"}), "settled\n");
    EXPECT_EQ(conflict.repo.git({"rev-parse", "HEAD^2"}),
              conflict.repo.git({"rev-parse", "other"}));
    ASSERT_TRUE(backup);
    EXPECT_EQ(co.repo.git({"show", *backup + ":src/app.txt"}), "line 1\nunsaved\nline 3\n");
    EXPECT_EQ(co.repo.git({"show", *backup + ":new.txt"}), "untracked\n");
  }
}

// Every git and libgit2 call the system makes for a repository reaches that
// repository alone, whatever repository our environment names (an exported
// GIT_DIR, a dotfiles set-up's GIT_WORK_TREE, an index, an object store, a
// namespace): the answers are about the repository given, work is written
// there, and the other repository stays exactly as it was.
TEST(GitDialect, GitAndLibgit2RunOnTheRepositoryGivenWhateverTheEnvironmentNames) {
  EngineGitEnv engine;
  Checkout co;
  co.repo.write_file("src/app.txt", "line 1\nmine\nline 3\n");
  velkor::test::TempGitRepo other;
  other.commit_file("b.txt", "b\n", "other's first");
  other.branch("other-only");
  other.write_file("b.txt", "changed in the other\n");
  auto other_state = [&] {
    return other.git({"for-each-ref"}) + other.git({"status", "--porcelain=v1", "-uall"}) +
           other.git({"ls-files", "--stage"}) + other.git({"count-objects", "-v"});
  };
  const std::string other_before = other_state();
  const fs::path other_git = other.path() / ".git";

  {
    velkor::test::ScopedEnv env;
    env.set("GIT_DIR", other_git.string());
    env.set("GIT_WORK_TREE", other.path().string());
    env.set("GIT_INDEX_FILE", (other_git / "index").string());
    env.set("GIT_OBJECT_DIRECTORY", (other_git / "objects").string());
    env.set("GIT_COMMON_DIR", other_git.string());
    env.set("GIT_NAMESPACE", "elsewhere");

    auto dirty = run_awaitable(git_get_dirty_files_impl(co.path().string()));
    ASSERT_TRUE(dirty) << dirty.error();
    EXPECT_EQ(*dirty, std::vector<std::string>{"src/app.txt"});

    boost::asio::io_context io;
    auto status = run_awaitable(
        io, base::run_git_impl(io.get_executor(), {"status", "--porcelain"}, co.path().string()));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, " M src/app.txt\n");

    auto branches = run_awaitable(git_get_all_branches(co.path().string()));
    ASSERT_TRUE(branches) << branches.error();
    for (const BranchInfo& branch : *branches) EXPECT_NE(branch.name, "other-only");
    auto commits = git_get_commits_impl(co.path().string(), 10);
    ASSERT_TRUE(commits) << commits.error();
    ASSERT_EQ(commits->size(), 1U);
    EXPECT_EQ(commits->front().message, "initial");

    // The plan's own steps: a task worktree, its commit, its branch.
    auto made = run_awaitable(create_worktree(co.path(), "a", "P", std::nullopt));
    ASSERT_TRUE(made) << made.error();
    write_bytes(fs::path(*made) / "task.txt", "task\n");
    auto committed = run_awaitable(commit_worktree_changes(*made, "a"));
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_TRUE(*committed);
  }
  EXPECT_EQ(co.repo.git({"show", "worktree/P/task_a:task.txt"}), "task\n");
  EXPECT_EQ(other_state(), other_before);
}

}  // namespace
}  // namespace velkor::git
