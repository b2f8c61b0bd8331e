/*
 * Exercises the plan store's creation, reads, status changes and lookups on its own, with a
 * hand-moved clock so that timestamps can be compared for equality. Each test starts from one
 * stored plan with two ready tasks, changes it through the store's awaitable calls, run to their
 * end one at a time, and then reads the plan back to see what was kept. Failed calls are checked
 * by their exact error text, so rewording a message in the store breaks these tests.
 */
#include "workflow/plan_execution_store.h"

#include <chrono>

#include <gtest/gtest.h>

#include "store_helpers.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using namespace velkor::test;

class PlanStore : public ::testing::Test {
 protected:
  PlanStore() : clock_(start_time()), store_(clock_.clock()) {}

  void SetUp() override {
    model::PlanExecution plan =
        model::PlanExecution::create("plan-exec-1", "/p/plan.md", "Plan", "/p", clock_.now());
    for (const char* id : {"a", "b"}) {
      model::PlanTask task;
      task.task_id = id;
      task.status = model::PlanTaskStatus::Ready;
      plan.tasks[id] = task;
    }
    plan.calculate_statistics();
    ASSERT_TRUE(run_awaitable(store_.create_plan(plan)));
  }

  // Reads the store anew on each call, so an expectation sees the latest change. The result is
  // dereferenced unchecked: use it only while "plan-exec-1" exists.
  model::PlanExecution plan() { return *run_awaitable(store_.get_plan("plan-exec-1")); }

  // Must stay declared before store_: members are built in declaration order, and the store's
  // constructor argument comes from this clock.
  ManualClock clock_;
  PlanExecutionStore store_;
};

TEST_F(PlanStore, CreateRefusesATakenIdAndKeepsTheStoredPlan) {
  // Shares only the id with the stored plan; the different title and the lack of tasks would
  // reveal an overwrite.
  model::PlanExecution other = model::PlanExecution::create("plan-exec-1", "other", "Other", "/o");
  auto again = run_awaitable(store_.create_plan(other));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Plan execution already exists");
  EXPECT_EQ(plan().plan_title, "Plan");
  EXPECT_EQ(plan().tasks.size(), 2u);
  EXPECT_FALSE(run_awaitable(store_.get_plan("plan-exec-none")));
  // Still one plan: the refused creation added no second entry.
  EXPECT_EQ(run_awaitable(store_.get_all_plans()).size(), 1u);
}

TEST_F(PlanStore, ReadsAreCopies) {
  model::PlanExecution copy = plan();
  copy.tasks.clear();
  copy.plan_title = "changed";
  EXPECT_EQ(plan().plan_title, "Plan");
  EXPECT_EQ(plan().tasks.size(), 2u);
}

TEST_F(PlanStore, PlanStatusTimestamps) {
  ASSERT_TRUE(
      run_awaitable(store_.update_plan_status("plan-exec-1", model::ExecutionStatus::Running)));
  model::Timestamp first_start = clock_.now();
  // Without this step a restart that overwrote started_at would write the same time and go
  // unnoticed.
  clock_.advance(5s);
  ASSERT_TRUE(
      run_awaitable(store_.update_plan_status("plan-exec-1", model::ExecutionStatus::Paused)));
  ASSERT_TRUE(
      run_awaitable(store_.update_plan_status("plan-exec-1", model::ExecutionStatus::Running)));
  EXPECT_EQ(plan().started_at, first_start);
  EXPECT_FALSE(plan().completed_at);

  ASSERT_TRUE(
      run_awaitable(store_.update_plan_status("plan-exec-1", model::ExecutionStatus::Completed)));
  // Unlike started_at, completed_at follows the latest call: first set at 5s after the start, it
  // moves to 8s when Completed is repeated.
  clock_.advance(3s);
  ASSERT_TRUE(
      run_awaitable(store_.update_plan_status("plan-exec-1", model::ExecutionStatus::Completed)));
  EXPECT_EQ(plan().completed_at, clock_.now());
  EXPECT_EQ(plan().status, model::ExecutionStatus::Completed);
  // Plan status changes never recount tasks.
  EXPECT_EQ(plan().completed_tasks, 0u);

  auto missing = run_awaitable(store_.update_plan_status("nope", model::ExecutionStatus::Running));
  EXPECT_EQ(missing.error(), "Plan execution not found");
}

TEST_F(PlanStore, TaskStatusTimestampsElapsedAndCounts) {
  // Failed without ever running: completed_at set, elapsed unchanged.
  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "a", model::PlanTaskStatus::Failed)));
  EXPECT_EQ(plan().tasks.at("a").completed_at, clock_.now());
  EXPECT_EQ(plan().tasks.at("a").elapsed_secs, 0u);
  EXPECT_EQ(plan().failed_tasks, 1u);

  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "b", model::PlanTaskStatus::Running)));
  model::Timestamp started = clock_.now();
  EXPECT_EQ(plan().running_tasks, 1u);
  // Running is repeated at 2.5s and must keep the first start. Elapsed then counts from 0s and
  // drops the fraction, giving 2; a reset start would give 0.
  clock_.advance(2500ms);
  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "b", model::PlanTaskStatus::Running)));
  EXPECT_EQ(plan().tasks.at("b").started_at, started);
  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "b", model::PlanTaskStatus::Completed)));
  model::PlanExecution p = plan();
  EXPECT_EQ(p.tasks.at("b").elapsed_secs, 2u);
  EXPECT_EQ(p.tasks.at("b").completed_at, clock_.now());
  // The counters follow each task change: a failed and b completed, so 1 + 1 of 2, with none left
  // running.
  EXPECT_EQ(p.total_tasks, 2u);
  EXPECT_EQ(p.completed_tasks, 1u);
  EXPECT_EQ(p.failed_tasks, 1u);
  EXPECT_EQ(p.running_tasks, 0u);

  EXPECT_EQ(run_awaitable(store_.update_plan_task_status("nope", "a", model::PlanTaskStatus::Ready))
                .error(),
            "Plan execution not found");
  EXPECT_EQ(run_awaitable(
                store_.update_plan_task_status("plan-exec-1", "zz", model::PlanTaskStatus::Ready))
                .error(),
            "Plan task not found");
}

TEST_F(PlanStore, ElapsedIsZeroWhenTheClockSteppedBack) {
  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "a", model::PlanTaskStatus::Running)));
  // Puts the end 10 seconds before the start; the negative span must be stored as 0.
  clock_.advance(-10s);
  ASSERT_TRUE(run_awaitable(
      store_.update_plan_task_status("plan-exec-1", "a", model::PlanTaskStatus::Completed)));
  EXPECT_EQ(plan().tasks.at("a").elapsed_secs, 0u);
}

TEST_F(PlanStore, WorkflowOwnersIndex) {
  auto unknown_task = run_awaitable(store_.set_workflow_for_task("plan-exec-1", "zz", "exec-9"));
  EXPECT_EQ(unknown_task.error(), "Plan task not found");
  // The refused assignment must leave no index entry behind for "exec-9".
  EXPECT_FALSE(run_awaitable(store_.lookup_workflow_owner("exec-9")));
  EXPECT_EQ(run_awaitable(store_.set_workflow_for_task("nope", "a", "exec-9")).error(),
            "Plan execution not found");

  ASSERT_TRUE(run_awaitable(store_.set_workflow_for_task("plan-exec-1", "a", "exec-1")));
  // A second workflow replaces the first on the task, yet the index keeps both, so the earlier id
  // still resolves to its owner.
  ASSERT_TRUE(run_awaitable(store_.set_workflow_for_task("plan-exec-1", "a", "exec-2")));
  EXPECT_EQ(plan().tasks.at("a").workflow_execution_id, "exec-2");
  using Owner = std::pair<std::string, std::string>;
  EXPECT_EQ(run_awaitable(store_.lookup_workflow_owner("exec-1")), Owner("plan-exec-1", "a"));
  EXPECT_EQ(run_awaitable(store_.lookup_workflow_owner("exec-2")), Owner("plan-exec-1", "a"));
}

TEST_F(PlanStore, WorktreeAndBranches) {
  ASSERT_TRUE(run_awaitable(store_.set_task_worktree("plan-exec-1", "a", "/r/worktrees/a")));
  ASSERT_TRUE(run_awaitable(store_.set_task_worktree("plan-exec-1", "a", "/r/worktrees/a2")));
  EXPECT_EQ(plan().tasks.at("a").worktree_path, "/r/worktrees/a2");
  EXPECT_EQ(run_awaitable(store_.set_task_worktree("plan-exec-1", "zz", "/x")).error(),
            "Plan task not found");

  // A copy under a new id is accepted as a separate plan. Its start point is set beforehand to
  // show that setting the branches leaves it alone.
  model::PlanExecution with_start = plan();
  with_start.id = "plan-exec-2";
  with_start.start_point = "v1.0";
  ASSERT_TRUE(run_awaitable(store_.create_plan(with_start)));
  ASSERT_TRUE(run_awaitable(store_.set_plan_branch("plan-exec-2", "plan/x", "main")));
  auto p = *run_awaitable(store_.get_plan("plan-exec-2"));
  EXPECT_EQ(p.plan_branch, "plan/x");
  EXPECT_EQ(p.base_branch, "main");
  EXPECT_EQ(p.start_point, "v1.0");
  EXPECT_EQ(run_awaitable(store_.set_plan_branch("nope", "a", "b")).error(),
            "Plan execution not found");
}

}  // namespace
}  // namespace velkor::workflow
