/*
 * Runs GitExecutor against real temporary repositories and checks what comes back: git's standard
 * output, or a WorktreeError with its kind, display text and cause. The retry tests change what
 * PATH finds as git, either through install_flaky_git, which counts its runs in a file, or through
 * an empty directory. They shorten the waits with quick_retries so that several attempts fit in a
 * short test. The ScopedEnv that changes PATH has to be in place before the command runs and must
 * outlive it.
 */
#include "git/git_executor.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/git_cmd.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "worktree_test_env.h"

namespace velkor::git {
namespace {

using namespace test_support;
using Kind = git::WorktreeError::Kind;

// Shortens only the first wait, to 5 ms, and leaves the other options at their defaults. A test
// that needs the retries to run out sets budget itself.
git::GitRetryOptions quick_retries() {
  git::GitRetryOptions options;
  options.initial_interval = std::chrono::milliseconds(5);
  return options;
}

TEST(WorktreeError, DisplayTexts) {
  // The checks after the loop pick rows by position (0 a command that could not run, 1 one that
  // git failed, 2 a kind without a cause), so a new row belongs at the end.
  struct Case {
    git::WorktreeError error;
    std::string display;
  } cases[] = {
      {git::WorktreeError::git_command_failed("git status", "No such file or directory"),
       "Git command failed: git status"},
      {git::WorktreeError::git_operation_failed("git worktree prune", "fatal: boom"),
       "Git operation failed: git worktree prune"},
      {git::WorktreeError::creation_failed("x"), "Worktree creation failed: x"},
      {git::WorktreeError::cleanup_failed("x"), "Worktree cleanup failed: x"},
      {git::WorktreeError::validation_failed("x"), "Worktree validation failed: x"},
      {git::WorktreeError::not_found("/r/w"), "Worktree not found: /r/w"},
      {git::WorktreeError::concurrent_operation("x"), "Concurrent worktree operation conflict: x"},
      {git::WorktreeError::resource_leak("x"), "Resource leak detected: x"},
      {git::WorktreeError::io("Permission denied"), "IO error: Permission denied"},
      {git::WorktreeError::other("x"), "Error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // git's own words stay out of the display text but reach the caller.
  EXPECT_EQ(cases[1].error.cause(), "fatal: boom");
  EXPECT_EQ(cases[0].error.cause(), "No such file or directory");
  // creation_failed takes a single text, which the display already shows, so there is no separate
  // cause.
  EXPECT_FALSE(cases[2].error.cause());
}

TEST(GitExecutor, ReturnsStandardOutputBytesUnchanged) {
  test::TempGitRepo repo;
  // Bytes that are not UTF-8, a NUL and trailing blanks would each show up a decoding or trimming
  // step. The explicit length is needed because the string would otherwise end at the NUL.
  const std::string content("\xff\xfe binary\0 \n  \n", 14);
  repo.write_file("blob.bin", content);
  repo.commit("blob");
  git::GitExecutor git(repo.path());

  auto shown = run_awaitable(git.execute({"show", "HEAD:blob.bin"}));
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(*shown, content);

  // Exit 0 with notes on standard error is success, and no output is empty.
  auto switched = run_awaitable(git.execute({"switch", "-c", "side"}));
  ASSERT_TRUE(switched) << switched.error().display();
  // git switch announces the new branch on standard error, so the empty string shows that the two
  // streams are not mixed.
  EXPECT_EQ(*switched, "");
}

TEST(GitExecutor, FailedAddNamesTheCommandAndKeepsGitsWordsAsCause) {
  test::TempGitRepo repo;
  repo.commit("init");
  git::GitExecutor git(repo.path());
  const fs::path place = repo.path() / "worktrees" / "p" / "task_a";
  // git starts here and refuses the unknown start point, hence GitOperationFailed and not the
  // GitCommandFailed of a git that never ran.
  auto added = run_awaitable(
      git.execute({"worktree", "add", place.string(), "-B", "worktree/p/task_a", "no-such-start"}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), Kind::GitOperationFailed);
  EXPECT_EQ(added.error().display(), "Git operation failed: git worktree add " + place.string() +
                                         " -B worktree/p/task_a no-such-start");
  // The cause is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(added.error().cause());
  EXPECT_NE(added.error().cause()->find("no-such-start"), std::string::npos);
}

// git says some refusals only on standard output: they are its words then.
TEST(GitExecutor, WordsGitPrintsOnlyOnStandardOutputAreTheCause) {
  test::TempGitRepo repo;
  repo.commit("init");
  git::GitExecutor git(repo.path());
  // With nothing staged, git commit exits non-zero, gives its reason on standard output and leaves
  // standard error empty.
  auto committed = run_awaitable(git.execute({"commit", "-m", "nothing staged"}));
  ASSERT_FALSE(committed);
  ASSERT_TRUE(committed.error().cause());
  EXPECT_NE(committed.error().cause()->find("nothing to commit"), std::string::npos)
      << *committed.error().cause();
  // A network step's failure reads the same words.
  ProcessOutput network;
  // Only the standard output is filled in, so the message has no other words of git's to draw on.
  network.out = "said on standard output\n";
  EXPECT_THAT(git::network_git_failure("git push origin", network),
              ::testing::HasSubstr("said on standard output"));
}

// A git on PATH that fails `times` times with `text` on standard error (and
// counts its runs in `counter`), then runs the real git.
void install_flaky_git(const fs::path& dir, const fs::path& counter, int times,
                       const std::string& text) {
  // The text goes through a file because messages such as "bad revision 'nope'" hold single
  // quotes, which would end a quoted string in the script.
  test::write_text_file(dir / "message", text + "\n");
  // With times = 2, runs 1 and 2 print the message and exit 128, and run 3 becomes the real git
  // with the same arguments. A missing counter file counts as 0. The real git is named by its full
  // path because a plain "git" would find this script again.
  test::write_shell_script(
      dir / "git", "n=$(cat '" + counter.string() + "' 2>/dev/null || echo 0)\n" + "n=$((n+1))\n" +
                       "echo $n > '" + counter.string() + "'\n" + "if [ $n -le " +
                       std::to_string(times) + " ]; then cat '" + (dir / "message").string() +
                       "' >&2; exit 128; fi\n" + "exec /usr/bin/git \"$@\"\n");
}

TEST(GitExecutor, RetriesOnlyTransientFailures) {
  test::TempGitRepo repo;
  repo.commit("init");
  struct Case {
    std::string text;
    bool transient;
  } cases[] = {
      {"fatal: Unable to create '/r/.git/index.lock': File exists.", true},
      {"error: Lock file is held", true},
      {"fatal: Index lock held by another process", true},
      {"fatal: unable to access 'https://example.invalid/r.git/': Could not resolve host", true},
      {"ssh: connect to host example.invalid port 22: Connection timed out", true},
      // What another git's work shows to a git beside it in one repository.
      {"fatal: cannot lock ref 'refs/heads/worktree/p/task_a': Unable to create "
       "'/r/.git/refs/heads/worktree/p/task_a.lock': File exists.",
       true},
      {"error: could not lock config file .git/config: File exists", true},
      {"fatal: failed to read .git/worktrees/task_b/commondir: Success", true},
      {"error: could not take the lock file", false},  // the test is case-sensitive
      {"fatal: bad revision 'nope'", false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row makes the counter start from nothing.
    test::TempDir bin;
    const fs::path counter = bin / "runs";
    install_flaky_git(bin.path(), counter, 2, c.text);
    test::ScopedEnv env;
    // Prepended, not replaced: the script still needs cat from the rest of PATH.
    env.prepend_path(bin.path());

    git::GitExecutor git(repo.path(), quick_retries());
    auto run = run_awaitable(git.execute({"rev-parse", "--git-dir"}));
    const std::string runs = test::read_text_file(counter);
    if (c.transient) {
      EXPECT_TRUE(run) << c.text;
      // Two planned failures and the success after them make three runs.
      EXPECT_EQ(runs, "3\n") << c.text;
    } else {
      ASSERT_FALSE(run) << c.text;
      // The cause is standard error as git wrote it, with the newline still on it.
      EXPECT_EQ(run.error().cause(), c.text + "\n");
      EXPECT_EQ(runs, "1\n") << c.text;
    }
  }
}

TEST(GitExecutor, GitThatCannotStartIsRetriedUntilTheBudgetIsSpent) {
  test::TempGitRepo repo;
  // As the whole of PATH, an empty directory leaves no git to start.
  test::TempDir empty_bin;
  test::ScopedEnv env("PATH", empty_bin.path().string());
  git::GitRetryOptions options = quick_retries();
  options.budget = std::chrono::milliseconds(150);

  git::GitExecutor git(repo.path(), options);
  auto run = run_awaitable(git.execute({"status", "--porcelain"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), Kind::GitCommandFailed);
  EXPECT_EQ(run.error().display(), "Git command failed: git status --porcelain");
  EXPECT_TRUE(run.error().cause() && !run.error().cause()->empty());
}

TEST(GitExecutor, TransientFailureGivesUpWithTheLastErrorAfterTheBudget) {
  test::TempGitRepo repo;
  test::TempDir bin;
  const fs::path counter = bin / "runs";
  // 1000 failures are far more than fit into 100 ms, so the budget ends the run and not the
  // script.
  install_flaky_git(bin.path(), counter, 1000, "fatal: unable to access 'x'");
  test::ScopedEnv env;
  env.prepend_path(bin.path());
  git::GitRetryOptions options = quick_retries();
  options.budget = std::chrono::milliseconds(100);

  git::GitExecutor git(repo.path(), options);
  auto run = run_awaitable(git.worktree_prune());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(), "Git operation failed: git worktree prune");
  // Once the budget is spent the caller gets git's own last words, not a message about running out
  // of time.
  EXPECT_EQ(run.error().cause(), "fatal: unable to access 'x'\n");
}

}  // namespace
}  // namespace velkor::git
