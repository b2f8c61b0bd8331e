// The stores and the usage map under many threads at once. Also built with
// ThreadSanitizer (the workflow_store_tsan_tests binary).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "model/usage.h"
#include "support/run_awaitable.h"
#include "workflow/plan_execution_store.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {
namespace {

// Sets both the size of the thread pool and the number of workers, so each coroutine can have a
// thread of its own. The usage map test starts as many plain threads.
constexpr int kThreads = 8;
// Has to stay even: workers complete tasks with an even number and fail the others, and the final
// check expects exactly half of each. With 21, every worker would complete 11 and fail 10.
constexpr int kTasksPerWorker = 20;
constexpr int kEntriesPerTask = 25;

using boost::asio::awaitable;

// The coroutine bodies below keep string literals, braced lists and gtest
// macros out of their co_await expressions: g++ 12 fails to compile some of
// them ("array used as initializer"). Values and checks live here instead.
void ok(const VoidResult& result) { EXPECT_TRUE(result) << result.error(); }
// Non-fatal on purpose: a fatal gtest check would only return from this helper, not stop the
// coroutine that called it.
void check(bool holds) { EXPECT_TRUE(holds); }

const std::string kExec = "exec-1";
// The plan store test creates and reads its plan under the same literal id, so the two must stay
// equal for its updates to find the plan.
const std::string kPlan = "plan-exec-1";

// The order of the agents matters: the developer at index 0 receives the conversation entries, and
// qa at index 1 is the one that set_current_agent(…, 1) selects.
model::TaskExecution two_agent_task(const std::string& id) {
  return model::TaskExecution::create(
      {.id = id,
       .title = id,
       .agents = {model::AgentType::developer(), model::AgentType::custom("qa")}});
}
// The worker number keeps ids distinct across threads, for example "w3-t7", so no worker replaces
// another's task.
std::string task_name(int worker, int t) {
  return "w" + std::to_string(worker) + "-t" + std::to_string(t);
}
// Worktree and workflow names are derived from the task id, so the final loop can rebuild them and
// notice a value that landed on the wrong task.
std::string worktree_of(const std::string& id) { return "/w/" + id; }
std::string workflow_of(const std::string& id) { return "exec-" + id; }

// The entry id ends in its position, for example "w0-t0-3" for the fourth entry, which lets the
// final check prove the order as well as the number of entries.
model::ConversationEntry thinking(const std::string& task_id, int n) {
  return model::ConversationEntry{task_id + "-" + std::to_string(n),
                                  now_utc(),
                                  model::ConversationEntryType::AgentThinking,
                                  model::AgentType::developer(),
                                  "thinking " + std::to_string(n),
                                  {}};
}

// Runs `kThreads` coroutines made by `body(i)` on a pool of `kThreads`
// threads and waits for all of them.
template <typename Body>
void run_on_threads(Body body) {
  // The coroutines reach their captures through the lambda object held in `body`, so this function
  // must not return before all of them have finished.
  boost::asio::thread_pool pool(kThreads);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(boost::asio::co_spawn(pool, body(i), boost::asio::use_future));
  }
  for (auto& d : done) velkor::test::wait_for(d);
  pool.join();
}

// All workers write to one execution but only to their own tasks. The shared parts are therefore
// the task map and the counters, which is where a lost update would show.
TEST(StoresUnderThreads, TaskStoreWritersAndReadersAgreeOnEveryCount) {
  TaskExecutionStore store;
  auto create = [&]() -> awaitable<void> { ok(co_await store.create_execution(kExec, kPlan)); };
  velkor::test::run_awaitable(create());
  std::atomic<int> copies{0};
  run_on_threads([&](int worker) -> awaitable<void> {
    for (int t = 0; t < kTasksPerWorker; ++t) {
      std::string id = task_name(worker, t);
      ok(co_await store.add_task(kExec, two_agent_task(id)));
      ok(co_await store.update_task_status(kExec, id, model::TaskStatus::Running));
      ok(co_await store.set_current_agent(kExec, id, 1));
      for (int e = 0; e < kEntriesPerTask; ++e) {
        ok(co_await store.add_conversation_entry(kExec, id, model::AgentType::developer(),
                                                 thinking(id, e)));
        // Readers copy while the others write.
        auto copy = co_await store.get_execution(kExec);
        // Other workers may be adding tasks at this moment, so the total itself is unknown. It
        // must still match the map in the same copy, or a reader has seen a half-done add.
        check(copy && copy->total_tasks == copy->tasks.size());
        ++copies;
      }
      ok(co_await store.update_agent_status(kExec, id, model::AgentType::developer(),
                                            model::AgentStatus::Completed));
      // Of t = 0 to 19, ten are even, so each worker completes 10 tasks and fails 10: 80 of each
      // over eight workers.
      model::TaskStatus end = t % 2 == 0 ? model::TaskStatus::Completed : model::TaskStatus::Failed;
      ok(co_await store.update_task_status(kExec, id, end));
    }
  });

  auto execution = velkor::test::run_awaitable(store.get_execution(kExec));
  ASSERT_TRUE(execution);
  constexpr std::uint64_t kTotal = kThreads * kTasksPerWorker;
  EXPECT_EQ(execution->total_tasks, kTotal);
  EXPECT_EQ(execution->completed_tasks, kTotal / 2);
  EXPECT_EQ(execution->failed_tasks, kTotal / 2);
  EXPECT_EQ(execution->running_tasks, 0u);
  for (const auto& [id, task] : execution->tasks) {
    // Fatal, because the loop below indexes up to kEntriesPerTask and would read past the end of a
    // shorter list.
    ASSERT_EQ(task.agent_executions[0].conversation_entries.size(),
              static_cast<std::size_t>(kEntriesPerTask))
        << id;
    for (int e = 0; e < kEntriesPerTask; ++e) {
      EXPECT_EQ(task.agent_executions[0].conversation_entries[e]->id, id + "-" + std::to_string(e));
    }
    EXPECT_EQ(task.current_agent, model::AgentType::custom("qa"));
  }
  // One copy per appended entry: 8 * 20 * 25 = 4000. A smaller number means that a worker ended
  // early.
  EXPECT_EQ(copies.load(), kThreads * kTasksPerWorker * kEntriesPerTask);
}

TEST(StoresUnderThreads, PlanStoreCountsAndOwnersStayExact) {
  PlanExecutionStore store;
  model::PlanExecution plan = model::PlanExecution::create("plan-exec-1", "p", "Plan", "/p");
  // Every task is in the plan before it is stored, since the workers below only update tasks and
  // never add one.
  for (int worker = 0; worker < kThreads; ++worker) {
    for (int t = 0; t < kTasksPerWorker; ++t) {
      model::PlanTask task;
      task.task_id = "w" + std::to_string(worker) + "-t" + std::to_string(t);
      plan.tasks[task.task_id] = task;
    }
  }
  // The tasks were put straight into the map, so the statistics are recalculated before the store
  // receives the plan.
  plan.calculate_statistics();
  ASSERT_TRUE(velkor::test::run_awaitable(store.create_plan(plan)));
  run_on_threads([&](int worker) -> awaitable<void> {
    for (int t = 0; t < kTasksPerWorker; ++t) {
      std::string id = task_name(worker, t);
      std::string workflow = workflow_of(id);
      ok(co_await store.update_plan_task_status(kPlan, id, model::PlanTaskStatus::Running));
      ok(co_await store.set_workflow_for_task(kPlan, id, workflow));
      ok(co_await store.set_task_worktree(kPlan, id, worktree_of(id)));
      // Looks the task up by the workflow just set. The answer must be this worker's own task even
      // while others register theirs.
      auto owner = co_await store.lookup_workflow_owner(workflow);
      check(owner && owner->second == id);
      auto all = co_await store.get_all_plans();
      check(all.size() == 1);
      ok(co_await store.update_plan_task_status(kPlan, id, model::PlanTaskStatus::Completed));
      // All workers write the same plan-level field here, while the task updates around it touch
      // separate tasks.
      ok(co_await store.update_plan_status(kPlan, model::ExecutionStatus::Running));
    }
  });
  auto final_plan = velkor::test::run_awaitable(store.get_plan("plan-exec-1"));
  ASSERT_TRUE(final_plan);
  EXPECT_EQ(final_plan->completed_tasks, static_cast<std::uint64_t>(kThreads * kTasksPerWorker));
  EXPECT_EQ(final_plan->running_tasks, 0u);
  for (const auto& [id, task] : final_plan->tasks) {
    EXPECT_EQ(task.workflow_execution_id, "exec-" + id);
    EXPECT_EQ(task.worktree_path, "/w/" + id);
  }
}

// The shared key takes turns from every thread and must reach 8 * 1000 = 8000, while each "own-"
// key has a single writer and must reach 1000.
TEST(UsageMapUnderThreads, NoTurnIsLostAndSnapshotsAreWhole) {
  model::WorkflowUsageMap usage;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&usage, t] {
      for (int i = 0; i < 1000; ++i) {
        usage.record_turn("workflow-exec-1-t1-coordinator");
        usage.record_turn("own-" + std::to_string(t));
        auto value = static_cast<std::uint64_t>(i);
        // Every number in a snapshot is the same value, so one mixed from two writers would have
        // fields that differ.
        usage.snapshots.insert(
            "session", model::UsageSnapshot{value, value, static_cast<double>(value), "USD"});
        // The snapshot may come from any thread, so its fields are compared with each other and
        // not with `value`.
        auto read = usage.snapshots.get("session");
        EXPECT_TRUE(read && read->tokens_used == read->context_size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(usage.turns_for("workflow-exec-1-t1-coordinator"),
            static_cast<std::uint32_t>(kThreads * 1000));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(usage.turns_for("own-" + std::to_string(t)), 1000u);
}

}  // namespace
}  // namespace velkor::workflow
