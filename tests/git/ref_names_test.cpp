/*
 * Holds the branch name checks against git's own verdict, taken from `check-ref-format --branch`
 * for each name in a table. The quick check may say no to a good name but must not say yes to a
 * bad one; the full check has to agree with git both ways.
 */
#include "git/ref_names.h"

#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/temp_git_repo.h"

namespace velkor::git {
namespace {

// The fast path never accepts a name that git refuses, and hands every
// doubtful name to git.
TEST(RefNames, FastPathAcceptsOnlyWhatGitAccepts) {
  test::TempGitRepo repo;
  // Near misses stand beside the real faults: "a/b.lockx" merely resembles the refused ".lock"
  // ending, and "x\x7f" ends in a control character.
  const std::string names[] = {"main",
                               "plan/checkout-flow",
                               "worktree/p1/task_Add-login--12",
                               "v1.2",
                               "a_b/c.d",
                               "-x",
                               "--upload-pack=x",
                               "a..b",
                               "a/.b",
                               ".a",
                               "a.",
                               "a/",
                               "/a",
                               "a//b",
                               "a.lock",
                               "a.lock/b",
                               "HEAD",
                               "@",
                               "a@{1}",
                               "a b",
                               "a~1",
                               "a^",
                               "a:b",
                               "a?",
                               "a*",
                               "a[",
                               "a\\b",
                               "ü",
                               "a/b.lockx",
                               "..",
                               "a/..",
                               "x\x7f"};
  int fast = 0;
  for (const auto& name : names) {
    const bool git_ok = repo.run_git({"check-ref-format", "--branch", name}).status == 0;
    if (git::plainly_valid_branch_name(name)) {
      ++fast;
      EXPECT_TRUE(git_ok) << name;
    }
    auto checked = test::run_awaitable(git::check_branch_name(repo.path().string(), name));
    EXPECT_EQ(checked.has_value(), git_ok) << name;
  }
  // Without this, a quick check that turned down every name would pass the loop.
  EXPECT_GT(fast, 0);
  // Kept out of the table because a process argument ends at a NUL, so git could not be asked
  // about this name. The length 5 keeps "in" after the NUL.
  EXPECT_FALSE(git::plainly_valid_branch_name(std::string("ma\0in", 5)));
}

}  // namespace
}  // namespace velkor::git
