/*
 * Checks the life of a plan branch on real repositories: it is created or resumed from a start,
 * squashed into the base, pushed to the origin and deleted. Each case starts from the same
 * fixture, changes the checkout with plain git commands, runs the engine's awaitable calls to
 * completion, and then reads refs, index, files and captured logs back through git. Results are
 * checked along with what must survive: the plan's commits, the user's staged and unstaged edits,
 * and the branch that was checked out.
 */
#include "git/plan_branch.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "git_engine_fixture.h"
#include "support/run_awaitable.h"

namespace velkor::git {
namespace {

using namespace test_support;

// A main checkout with a bare "origin" that holds main, and a plan branch
// "plan/checkout-flow" one commit ahead of main.
class PlanRepo : public ::testing::Test {
 protected:
  // The origin is added before the plan branch exists, so it starts with main alone and a later
  // push of the plan is visible there. The checkout ends on main, the base the squashes go into.
  void SetUp() override {
    add_bare_origin(co.repo, origin.path());
    co.repo.git({"checkout", "-q", "-b", plan});
    co.repo.write_file("src/app.txt", "line 1\nplan 2\nline 3\n");
    co.repo.write_file("plan.txt", "plan work\n");
    co.repo.commit("plan work");
    co.repo.git({"checkout", "-q", "main"});
  }

  std::string branch() { return trim_nl(co.repo.git({"rev-parse", "--abbrev-ref", "HEAD"})); }
  // Asks the bare repository itself through --git-dir, so a stale remote-tracking ref in the
  // checkout cannot stand in for a push that never arrived.
  std::string origin_rev(const std::string& ref) {
    return trim_nl(co.repo.git({"--git-dir", origin.path().string(), "rev-parse", ref}));
  }
  git::MergeResult squash() {
    return run_awaitable(git::merge_plan_to_base(co.path(), plan, "main"));
  }

  // Declared first, so it is constructed before the checkout and the origin and destroyed after
  // them.
  EngineGitEnv env;
  Checkout co;
  test::TempDir origin;
  const std::string plan = "plan/checkout-flow";
};

TEST_F(PlanRepo, CreatePlanBranchKeepsTheWorkOfAResumedPlan) {
  LogCapture logs;
  // New branch at the start.
  auto created = run_awaitable(git::create_plan_branch(co.path(), "plan/fresh", "main"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "plan/fresh");
  EXPECT_EQ(co.rev("plan/fresh"), co.rev("main"));
  auto again = run_awaitable(git::create_plan_branch(co.path(), "plan/fresh", "main"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(logs.contains("already at main"));

  // The plan branch holds merged task work on top of its start: kept.
  const std::string work = co.rev(plan);
  // The plan is one commit ahead of main and contains it, so the call must succeed without moving
  // the branch back to its start.
  auto resumed = run_awaitable(git::create_plan_branch(co.path(), plan, "main"));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(co.rev(plan), work);
  EXPECT_EQ(co.repo.git({"for-each-ref", "refs/velkor-backup/"}), "");
}

// The new commit on main makes the two branches diverge: main no longer lies on the plan's
// history, so moving the plan there would leave its commit on no branch.
TEST_F(PlanRepo, MovingAPlanBranchThatWouldDropCommitsKeepsABackupRef) {
  const std::string work = co.rev(plan);
  co.repo.write_file("README.md", "main moved on\n");
  const std::string start = co.repo.commit("main moves on");

  LogCapture logs;
  auto moved = run_awaitable(git::create_plan_branch(co.path(), plan, "main"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(co.rev(plan), start);
  const std::string backups =
      co.repo.git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/velkor-backup/"});
  // Each output line is a commit followed by its ref, so this prefix ties the dropped commit to a
  // backup filed below the plan's own name. The failure text prints the whole list.
  EXPECT_TRUE(backups.starts_with(work + " refs/velkor-backup/" + plan + "/")) << backups;
  EXPECT_TRUE(logs.contains(work));

  // A fast-forward drops nothing: no further backup.
  co.repo.git({"branch", "-f", "plan/behind", "main~1"});
  // The branch sits on main's parent, so main already contains everything it holds.
  auto forward = run_awaitable(git::create_plan_branch(co.path(), "plan/behind", "main"));
  ASSERT_TRUE(forward) << forward.error();
  EXPECT_EQ(co.rev("plan/behind"), start);
  EXPECT_EQ(co.repo.git({"for-each-ref", "refs/velkor-backup/plan/behind"}), "");

  // The checked-out plan branch cannot be moved.
  co.repo.git({"checkout", "-q", plan});
  // This commit and the one on side make the branches diverge again. Without both, the call could
  // keep the branch or fast-forward it, and the refusal for a checked-out branch might not be
  // reached.
  co.repo.write_file("README.md", "again\n");
  co.repo.git({"commit", "-qam", "x"});
  co.repo.git({"checkout", "-q", "-b", "side", "main~1"});
  co.repo.write_file("side.txt", "side\n");
  co.repo.commit("side");
  co.repo.git({"checkout", "-q", plan});
  auto refused = run_awaitable(git::create_plan_branch(co.path(), plan, "side"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not reset plan branch '" + plan + "' to 'side': "))
      << refused.error();
}

TEST_F(PlanRepo, SquashMakesOneCommitOnTheBase) {
  const std::string base = co.head();
  git::MergeResult result = squash();
  ASSERT_TRUE(result.is_merged()) << git::describe(result);
  EXPECT_EQ(branch(), "main");
  EXPECT_EQ(co.rev("HEAD~1"), base);
  // A commit with a second parent would be a merge. Together with the check that HEAD~1 is the old
  // base, this proves a single ordinary commit.
  EXPECT_NE(co.repo.run_git({"rev-parse", "-q", "--verify", "HEAD^2"}).status, 0);
  EXPECT_EQ(trim_nl(co.repo.git({"log", "-1", "--format=%s"})),
            "feat: implement checkout-flow (squashed from plan branch)");
  EXPECT_EQ(co.repo.git({"show", "HEAD:plan.txt"}), "plan work\n");

  // Squashing again: the changes are in the base already.
  LogCapture logs;
  const std::string head = co.head();
  // A squash records no link to the plan, so git merges it anew from the old common ancestor. Both
  // sides now hold the same changes, nothing is left to commit, and the result must still count as
  // merged.
  ASSERT_TRUE(squash().is_merged());
  EXPECT_EQ(co.head(), head);
  EXPECT_TRUE(logs.contains("produced no changes — already merged"));
  EXPECT_EQ(co.status(), "");
}

TEST_F(PlanRepo, SquashOfAPlanBranchTheBaseAlreadyContainsIsMerged) {
  // Unlike a repeated squash, here the plan's tip itself is on main's history.
  co.repo.git({"merge", "-q", "--ff-only", plan});  // git says "Already up to date"
  const std::string head = co.head();
  git::MergeResult result = squash();
  ASSERT_TRUE(result.is_merged()) << git::describe(result);
  EXPECT_EQ(co.head(), head);
  EXPECT_EQ(co.status(), "");
}

// A commit takes the whole index, so squashing here would put the user's staged edit into the
// plan's commit.
TEST_F(PlanRepo, SquashRefusesAnIndexHoldingTheUsersStagedWork) {
  co.repo.write_file("README.md", "user's staged edit\n");
  co.repo.git({"add", "README.md"});
  const std::string head = co.head();
  git::MergeResult result = squash();
  ASSERT_TRUE(result.as_failed()) << git::describe(result);
  EXPECT_NE(result.as_failed()->message.find("already holds staged changes"), std::string::npos);
  EXPECT_EQ(co.head(), head);
  EXPECT_EQ(co.repo.git({"diff", "--cached", "--name-only"}), "README.md\n");
  // The leading colon reads the staged copy rather than the file on disk.
  EXPECT_EQ(co.repo.git({"show", ":README.md"}), "user's staged edit\n");
}

TEST_F(PlanRepo, FailedSquashKeepsTheUsersLocalChanges) {
  // An unstaged edit of a file the plan changes: git refuses the squash.
  co.repo.write_file("src/app.txt", "user's unsaved edit\n");
  git::MergeResult result = squash();
  ASSERT_TRUE(result.as_failed()) << git::describe(result);
  // The index is unchanged here, so the staged-changes refusal does not apply and the failure
  // comes from the merge command.
  EXPECT_TRUE(result.as_failed()->message.starts_with("merge --squash failed: "));
  EXPECT_EQ(bytes_of(co.path() / "src/app.txt"), "user's unsaved edit\n");
}

TEST_F(PlanRepo, ConflictedSquashIsFullyUndoneByAbort) {
  co.repo.write_file("src/app.txt", "line 1\nmain 2\nline 3\n");
  const std::string head = co.repo.commit("main edits the same line");
  co.repo.write_file("scratch.txt", "user's untracked file\n");

  git::MergeResult result = squash();
  ASSERT_TRUE(result.as_conflicts()) << git::describe(result);
  EXPECT_EQ(result.as_conflicts()->paths, std::vector<std::string>{"src/app.txt"});

  // A squash leaves no MERGE_HEAD, so git's own merge --abort has nothing to work from. The undo
  // must also remove plan.txt, which the squash had added; the status below shows just the user's
  // untracked file.
  run_awaitable(git::abort_merge(co.path()));
  EXPECT_EQ(co.head(), head);
  EXPECT_EQ(co.status(), "?? scratch.txt\n");
  EXPECT_FALSE(run_awaitable(git::squash_in_progress(co.path())));

  // With nothing left to undo, abort leaves the user's staged work alone.
  co.repo.write_file("README.md", "staged by the user\n");
  co.repo.git({"add", "README.md"});
  run_awaitable(git::abort_merge(co.path()));
  EXPECT_EQ(co.repo.git({"show", ":README.md"}), "staged by the user\n");
  EXPECT_EQ(bytes_of(co.path() / "README.md"), "staged by the user\n");
}

TEST_F(PlanRepo, PushesUseTheOriginAndRestoreTheCheckout) {
  auto pushed = run_awaitable(git::push_plan_branch(co.path(), plan));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(origin_rev("refs/heads/" + plan), co.rev(plan));
  EXPECT_EQ(trim_nl(co.repo.git({"config", "branch." + plan + ".merge"})), "refs/heads/" + plan);

  // As after a squash: on the base, having come from the plan branch.
  co.repo.git({"checkout", "-q", plan});
  co.repo.git({"checkout", "-q", "main"});
  co.repo.write_file("README.md", "squashed\n");
  co.repo.commit("squash");
  // The call is told just the base, yet must return to the plan, hence the two checkouts above
  // that make the plan the branch left last.
  auto restored = run_awaitable(git::push_and_restore(co.path(), "main"));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(origin_rev("refs/heads/main"), co.rev("main"));
  EXPECT_EQ(branch(), plan);

  // Origin moved on elsewhere: the push is refused and the checkout stays.
  co.repo.git({"checkout", "-q", "main"});
  // Amending replaces the commit the origin already has, so the push is no longer a fast-forward.
  co.repo.git({"commit", "-q", "--amend", "-m", "rewritten"});
  auto refused = run_awaitable(git::push_and_restore(co.path(), "main"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("git push main failed: ")) << refused.error();
  EXPECT_EQ(branch(), "main");
}

TEST_F(PlanRepo, CleanupSwitchesAwayFromTheCheckedOutPlanBranch) {
  co.repo.git({"checkout", "-q", plan});
  // Git does not delete a checked-out branch, and there is no develop to switch to, so the error
  // must report the failed switch.
  auto missing_base = run_awaitable(git::cleanup_plan_branch(co.path(), plan, "develop"));
  ASSERT_FALSE(missing_base);
  EXPECT_TRUE(missing_base.error().starts_with(
      "Cannot delete '" + plan + "': still checked out and switch to 'develop' failed: "))
      << missing_base.error();

  auto done = run_awaitable(git::cleanup_plan_branch(co.path(), plan, std::nullopt));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(branch(), "main");
  EXPECT_NE(co.repo.run_git({"rev-parse", "-q", "--verify", "refs/heads/" + plan}).status, 0);

  // Already gone counts as deleted.
  auto gone = run_awaitable(git::cleanup_plan_branch(co.path(), plan, std::nullopt));
  ASSERT_TRUE(gone) << gone.error();
}

TEST_F(PlanRepo, HostileNamesAreRefusedBeforeGitRuns) {
  const std::string head = co.head();
  const std::string plan_tip = co.rev(plan);
  // The first two would read as options on a git command line, and ".." is range syntax. The
  // explicit length 5 keeps the bytes after the NUL; built from a plain C string, the name would
  // end at "ma".
  const std::string names[] = {"-x", "--upload-pack=x", "a..b", std::string("ma\0in", 5)};
  for (const auto& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto invalid = [](const std::string& message) {
      return message.starts_with("Invalid branch name");
    };
    auto as_plan = run_awaitable(git::create_plan_branch(co.path(), name, "main"));
    // The error is read after the result is known to have failed, as the order of the && ensures.
    EXPECT_TRUE(!as_plan && invalid(as_plan.error()));
    auto as_start = run_awaitable(git::create_plan_branch(co.path(), plan, name));
    EXPECT_TRUE(!as_start && invalid(as_start.error()));
    auto as_base = run_awaitable(git::merge_plan_to_base(co.path(), plan, name));
    EXPECT_TRUE(as_base.as_failed() && invalid(as_base.as_failed()->message));
    auto squashed = run_awaitable(git::merge_plan_to_base(co.path(), name, "main"));
    EXPECT_TRUE(squashed.as_failed() && invalid(squashed.as_failed()->message));
    auto pushed = run_awaitable(git::push_plan_branch(co.path(), name));
    EXPECT_TRUE(!pushed && invalid(pushed.error()));
    auto restored = run_awaitable(git::push_and_restore(co.path(), name));
    EXPECT_TRUE(!restored && invalid(restored.error()));
    auto cleaned = run_awaitable(git::cleanup_plan_branch(co.path(), name, std::nullopt));
    EXPECT_TRUE(!cleaned && invalid(cleaned.error()));
  }
  EXPECT_EQ(co.head(), head);
  EXPECT_EQ(co.rev(plan), plan_tip);
  EXPECT_EQ(branch(), "main");
  // The origin still lists main alone, so none of the refused pushes created a ref there.
  EXPECT_EQ(
      co.repo.git({"--git-dir", origin.path().string(), "for-each-ref", "--format=%(refname)"}),
      "refs/heads/main\n");
}

}  // namespace
}  // namespace velkor::git
