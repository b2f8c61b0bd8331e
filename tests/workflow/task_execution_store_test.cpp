/*
 * Checks the task execution store one operation at a time: statuses and their timestamps, task
 * counts, agent selection, conversation entries and the error texts for unknown ids. Each test
 * starts from a fresh store holding one execution with two tasks, built by the fixture. The store
 * reads its time from a clock that the tests move by hand, so timestamps and elapsed seconds are
 * compared exactly. Tests change state through the store and then fetch the execution or task
 * again, because a copy fetched earlier does not follow later changes.
 */
#include "workflow/task_execution_store.h"

#include <chrono>

#include <gtest/gtest.h>

#include "store_helpers.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using namespace velkor::test;

// The entry always names the developer as its agent, even when a test appends it for qa. The agent
// passed to add_conversation_entry decides which list it joins.
model::ConversationEntry line(const std::string& id, const std::string& content) {
  return model::ConversationEntry{id,
                                  start_time(),
                                  model::ConversationEntryType::Result,
                                  model::AgentType::developer(),
                                  content,
                                  {}};
}

// t1 has two developers around a qa agent, which lets tests tell addressing by type from
// addressing by index. t2 has no agents at all, which gives the empty case.
class TaskStore : public ::testing::Test {
 protected:
  // The store receives a function that shares the clock's state, so advancing clock_ later changes
  // the time the store sees.
  TaskStore() : clock_(start_time()), store_(clock_.clock()) {}

  // The assertions are fatal, so a test body does not run on a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(run_awaitable(store_.create_execution("exec-1", "Plan")));
    ASSERT_TRUE(run_awaitable(store_.add_task(
        "exec-1", model::TaskExecution::create(
                      {.id = "t1",
                       .title = "T1",
                       .agents = {model::AgentType::developer(), model::AgentType::custom("qa"),
                                  model::AgentType::developer()}}))));
    ASSERT_TRUE(run_awaitable(store_.add_task(
        "exec-1",
        model::TaskExecution::create({.id = "t2", .title = "T2", .depends_on = {"t1"}}))));
  }

  // These two helpers fetch anew on each call and dereference the result, so they are only for ids
  // that exist. Tests of misses call the store directly.
  model::WorkflowExecution execution() { return *run_awaitable(store_.get_execution("exec-1")); }
  model::TaskExecution task(const std::string& id = "t1") {
    return *run_awaitable(store_.get_task("exec-1", id));
  }

  // Must stay declared before store_: members are initialized in declaration order, and the
  // store's initializer calls clock_.clock().
  ManualClock clock_;
  TaskExecutionStore store_;
};

TEST_F(TaskStore, CreateExecution) {
  model::WorkflowExecution e = execution();
  EXPECT_EQ(e.id, "exec-1");
  EXPECT_EQ(e.plan_title, "Plan");
  EXPECT_EQ(e.status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(e.created_at, start_time());
  EXPECT_FALSE(e.started_at);
  EXPECT_EQ(e.total_tasks, 2u);

  // A second create with the same id is refused and must leave the title and both tasks of the
  // first untouched.
  auto again = run_awaitable(store_.create_execution("exec-1", "Other"));
  EXPECT_EQ(again.error(), "Execution already exists");
  EXPECT_EQ(execution().plan_title, "Plan");
  EXPECT_EQ(execution().tasks.size(), 2u);
  EXPECT_FALSE(run_awaitable(store_.get_execution("exec-none")));
}

// A failed read gives an empty result, while adding to an unknown execution gives an error text.
TEST_F(TaskStore, GetTaskMisses) {
  EXPECT_FALSE(run_awaitable(store_.get_task("exec-1", "zz")));
  EXPECT_FALSE(run_awaitable(store_.get_task("zz", "t1")));
  EXPECT_EQ(run_awaitable(store_.add_task("zz", model::TaskExecution::create({.id = "x"}))).error(),
            "Execution not found");
}

// Adding a task under an existing id replaces it, so the old task's status has to leave the
// counts: the total stays at 2 and running drops from 1 to 0.
TEST_F(TaskStore, AddTaskReplacingATaskKeepsEveryCountExact) {
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Running)));
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t2", model::TaskStatus::Failed)));
  EXPECT_EQ(execution().running_tasks, 1u);
  EXPECT_EQ(execution().failed_tasks, 1u);

  // The new t1 is Created: it no longer counts as running.
  ASSERT_TRUE(run_awaitable(
      store_.add_task("exec-1", model::TaskExecution::create({.id = "t1", .title = "new"}))));
  model::WorkflowExecution e = execution();
  EXPECT_EQ(e.tasks.at("t1").title, "new");
  EXPECT_EQ(e.total_tasks, 2u);
  EXPECT_EQ(e.running_tasks, 0u);
  // t2 was not replaced, so its failure must survive the recount.
  EXPECT_EQ(e.failed_tasks, 1u);
  EXPECT_EQ(e.completed_tasks, 0u);
}

// Repeating a status treats the two timestamps differently: started_at keeps the first Running,
// while completed_at moves to the latest Completed.
TEST_F(TaskStore, ExecutionStatusTimestamps) {
  ASSERT_TRUE(
      run_awaitable(store_.update_execution_status("exec-1", model::ExecutionStatus::Running)));
  clock_.advance(1s);
  ASSERT_TRUE(
      run_awaitable(store_.update_execution_status("exec-1", model::ExecutionStatus::Running)));
  EXPECT_EQ(execution().started_at, start_time());
  ASSERT_TRUE(
      run_awaitable(store_.update_execution_status("exec-1", model::ExecutionStatus::Completed)));
  clock_.advance(1s);
  ASSERT_TRUE(
      run_awaitable(store_.update_execution_status("exec-1", model::ExecutionStatus::Completed)));
  // Completed was set at one second and again at two seconds after the start. The later time is
  // expected.
  EXPECT_EQ(execution().completed_at, clock_.now());
  EXPECT_EQ(
      run_awaitable(store_.update_execution_status("zz", model::ExecutionStatus::Running)).error(),
      "Execution not found");
}

TEST_F(TaskStore, TaskStatusTimestampsAndRecount) {
  // t2 goes from Created straight to Failed. It counts as failed, yet gets no completion time and
  // no elapsed seconds.
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t2", model::TaskStatus::Failed)));
  EXPECT_FALSE(task("t2").completed_at);
  EXPECT_EQ(task("t2").elapsed_secs, 0u);
  EXPECT_EQ(execution().failed_tasks, 1u);

  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Running)));
  // One millisecond short of four seconds, to show that elapsed time is cut down to whole seconds:
  // 3999 ms gives 3.
  clock_.advance(3999ms);
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Paused)));
  // Resuming after a pause must not restart the task, so started_at is still the time of the first
  // Running below.
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Running)));
  ASSERT_TRUE(
      run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Completed)));
  model::TaskExecution t1 = task();
  EXPECT_EQ(t1.started_at, start_time());
  EXPECT_EQ(t1.completed_at, clock_.now());
  EXPECT_EQ(t1.elapsed_secs, 3u);
  EXPECT_EQ(execution().completed_tasks, 1u);

  EXPECT_EQ(
      run_awaitable(store_.update_task_status("zz", "t1", model::TaskStatus::Running)).error(),
      "Execution not found");
  EXPECT_EQ(
      run_awaitable(store_.update_task_status("exec-1", "zz", model::TaskStatus::Running)).error(),
      "Task not found");
}

// With the clock an hour behind the start, the difference is negative. Both the task and the agent
// must report 0 rather than a negative or wrapped value.
TEST_F(TaskStore, ElapsedIsZeroWhenTheClockSteppedBack) {
  ASSERT_TRUE(run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Running)));
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::developer(), model::AgentStatus::Running)));
  clock_.advance(-1h);
  ASSERT_TRUE(
      run_awaitable(store_.update_task_status("exec-1", "t1", model::TaskStatus::Completed)));
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::developer(), model::AgentStatus::Completed)));
  EXPECT_EQ(task().elapsed_secs, 0u);
  EXPECT_EQ(task().agent_executions[0].elapsed_secs, 0u);
}

TEST_F(TaskStore, SetCurrentAgent) {
  // t1 has three agents at indexes 0 to 2, so 3 is the first index out of range. The refused call
  // must leave the current agent unset.
  auto out_of_bounds = run_awaitable(store_.set_current_agent("exec-1", "t1", 3));
  EXPECT_EQ(out_of_bounds.error(), "Agent index out of bounds");
  EXPECT_FALSE(task().current_agent_index);
  // t2 has no agents, so even index 0 is out of range.
  EXPECT_EQ(run_awaitable(store_.set_current_agent("exec-1", "t2", 0)).error(),
            "Agent index out of bounds");

  ASSERT_TRUE(run_awaitable(store_.set_current_agent("exec-1", "t1", 1)));
  EXPECT_EQ(task().current_agent_index, 1u);
  EXPECT_EQ(task().current_agent, model::AgentType::custom("qa"));
  // Index 2 is the second developer, which can be selected by index but not by type.
  ASSERT_TRUE(run_awaitable(store_.set_current_agent("exec-1", "t1", 2)));
  EXPECT_EQ(task().current_agent, model::AgentType::developer());
  EXPECT_EQ(run_awaitable(store_.set_current_agent("exec-1", "zz", 0)).error(), "Task not found");
}

// With two developers in t1, an update by type reaches only the one at index 0. The other, at
// index 2, must stay Waiting.
TEST_F(TaskStore, AgentStatusAddressesTheFirstAgentOfItsType) {
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::developer(), model::AgentStatus::Running)));
  clock_.advance(2s);
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::developer(), model::AgentStatus::Running)));
  // Unlike an execution, an agent set to Running again starts over: started_at moves to this
  // second call, and the 1500 ms that follow give 1 elapsed second, not 3.
  model::Timestamp restarted = clock_.now();
  clock_.advance(1500ms);
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::developer(), model::AgentStatus::Completed)));
  model::TaskExecution t1 = task();
  EXPECT_EQ(t1.agent_executions[0].status, model::AgentStatus::Completed);
  EXPECT_EQ(t1.agent_executions[0].started_at, restarted);
  EXPECT_EQ(t1.agent_executions[0].completed_at, clock_.now());
  EXPECT_EQ(t1.agent_executions[0].elapsed_secs, 1u);
  EXPECT_EQ(t1.agent_executions[2].status, model::AgentStatus::Waiting);
  // Agent changes never touch the task's or the execution's counts.
  EXPECT_EQ(t1.status, model::TaskStatus::Created);
  EXPECT_EQ(execution().completed_tasks, 0u);

  // Skipped changes the status without recording a completion time.
  ASSERT_TRUE(run_awaitable(store_.update_agent_status(
      "exec-1", "t1", model::AgentType::custom("qa"), model::AgentStatus::Skipped)));
  EXPECT_EQ(task().agent_executions[1].status, model::AgentStatus::Skipped);
  EXPECT_FALSE(task().agent_executions[1].completed_at);

  // Names of custom agents are compared with case, so "QA" does not find "qa".
  EXPECT_EQ(run_awaitable(store_.update_agent_status("exec-1", "t1", model::AgentType::custom("QA"),
                                                     model::AgentStatus::Running))
                .error(),
            "Agent not found");
  EXPECT_EQ(run_awaitable(store_.update_agent_status("exec-1", "t1", model::AgentType::tester(),
                                                     model::AgentStatus::Running))
                .error(),
            "Agent not found");
  // Neither the task nor a tester exists here. The missing task is the one reported, so the task
  // is looked up before the agent.
  EXPECT_EQ(run_awaitable(store_.update_agent_status("exec-1", "zz", model::AgentType::tester(),
                                                     model::AgentStatus::Running))
                .error(),
            "Task not found");
}

TEST_F(TaskStore, ConversationEntriesAppendInOrderAndCopiesShareThem) {
  ASSERT_TRUE(run_awaitable(store_.add_conversation_entry(
      "exec-1", "t1", model::AgentType::developer(), line("1", "first"))));
  ASSERT_TRUE(run_awaitable(store_.add_conversation_entry(
      "exec-1", "t1", model::AgentType::developer(), line("2", "second"))));
  ASSERT_TRUE(run_awaitable(store_.add_conversation_entry(
      "exec-1", "t1", model::AgentType::custom("qa"), line("3", "third"))));
  // Kept as a snapshot to compare with the copy taken after the next append.
  model::TaskExecution before = task();
  ASSERT_EQ(before.agent_executions[0].conversation_entries.size(), 2u);
  EXPECT_EQ(before.agent_executions[0].conversation_entries[0]->content, "first");
  EXPECT_EQ(before.agent_executions[0].conversation_entries[1]->content, "second");
  EXPECT_EQ(before.agent_executions[1].conversation_entries.size(), 1u);
  // The second developer receives nothing, since entries for a type also go to the first agent of
  // that type.
  EXPECT_TRUE(before.agent_executions[2].conversation_entries.empty());

  // A later append does not reach an earlier copy; both copies share the
  // lines they have in common.
  ASSERT_TRUE(run_awaitable(store_.add_conversation_entry(
      "exec-1", "t1", model::AgentType::developer(), line("4", "fourth"))));
  model::TaskExecution after = task();
  EXPECT_EQ(before.agent_executions[0].conversation_entries.size(), 2u);
  EXPECT_EQ(after.agent_executions[0].conversation_entries.size(), 3u);
  // Compares the entry pointers, not the text: equal content in two separate objects would fail
  // here.
  EXPECT_EQ(after.agent_executions[0].conversation_entries[0],
            before.agent_executions[0].conversation_entries[0]);

  EXPECT_EQ(run_awaitable(store_.add_conversation_entry("exec-1", "t1", model::AgentType::tester(),
                                                        line("5", "x")))
                .error(),
            "Agent not found");
  // The execution is checked first: t1 has no tester either, but the unknown execution is what
  // gets reported.
  EXPECT_EQ(run_awaitable(store_.add_conversation_entry("zz", "t1", model::AgentType::tester(),
                                                        line("5", "x")))
                .error(),
            "Execution not found");
  // Neither refused append may have added a line, so the count is still 3.
  EXPECT_EQ(task().agent_executions[0].conversation_entries.size(), 3u);
}

}  // namespace
}  // namespace velkor::workflow
