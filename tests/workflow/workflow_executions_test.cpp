// Creating and starting workflow executions: the tasks and their graph,
// which tasks are launched when, and that no task is launched twice.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orchestrator_fixture.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace test_support;

std::vector<std::string> started_tasks(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : OrchestratorFixture::of_type(events, "TaskStarted")) {
    out.push_back(e["data"]["task_id"]);
  }
  return out;
}

TEST(WorkflowExecutions, CreateRecordsTasksAndAnnouncesEachExecution) {
  OrchestratorFixture f;
  const model::Plan plan = plan_of("Ship it", {task_def("a"), task_def("b", {"a"})});
  auto first = f.run(f.orchestrator->create_execution(plan));
  auto second = f.run(f.orchestrator->create_execution(plan));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_THAT(*first, StartsWith("exec-"));
  EXPECT_EQ(first->size(), std::string("exec-").size() + 36);

  auto execution = f.run(f.orchestrator->task_store->get_execution(*first));
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(execution->plan_title, "Ship it");
  ASSERT_EQ(execution->tasks.size(), 2u);
  EXPECT_EQ(execution->tasks.at("b").id, "task-exec-b");
  EXPECT_EQ(execution->tasks.at("b").status, model::TaskStatus::Created);
  EXPECT_THAT(execution->tasks.at("b").depends_on, ElementsAre("a"));
  EXPECT_EQ(f.graph_status(*first, "a"), model::TaskStatus::Created);
  EXPECT_EQ(f.graph_status(*second, "b"), model::TaskStatus::Created);

  auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      (json{{"type", "ExecutionCreated"},
            {"data", {{"execution_id", *first}, {"plan_title", "Ship it"}, {"total_tasks", 2}}}}));
  EXPECT_EQ(events[1]["data"]["execution_id"], *second);
}

TEST(WorkflowExecutions, DuplicateTaskIdsKeepTheLaterDefinition) {
  OrchestratorFixture f;
  model::TaskDefinition later = task_def("a");
  later.title = "Second a";
  auto id = f.run(f.orchestrator->create_execution(plan_of("P", {task_def("a"), later})));
  ASSERT_TRUE(id) << id.error();
  auto execution = f.run(f.orchestrator->task_store->get_execution(*id));
  ASSERT_EQ(execution->tasks.size(), 1u);
  EXPECT_EQ(execution->tasks.at("a").title, "Second a");
  EXPECT_EQ(execution->total_tasks, 1u);
  // The announcement counts the definitions.
  EXPECT_EQ(f.events().at(0)["data"]["total_tasks"], 2);
}

TEST(WorkflowExecutions, CycleIsRefusedWithoutAnnouncement) {
  OrchestratorFixture f;
  auto id = f.run(f.orchestrator->create_execution(
      plan_of("P", {task_def("a", {"c"}), task_def("b", {"a"}), task_def("c", {"b"})})));
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error(), StartsWith("Circular dependency detected: "));
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.orchestrator->workflow_graphs->graphs.empty());
}

TEST(WorkflowExecutions, StartLaunchesReadyTasksOnceAndOnlyOnce) {
  OrchestratorFixture f;
  // b waits for a; c waits for a and b.
  auto id = f.run(f.orchestrator->create_execution(
      plan_of("P", {task_def("a"), task_def("b", {"a"}), task_def("c", {"a", "b"})})));
  ASSERT_TRUE(id) << id.error();
  f.events();
  // A stop flag left from before does not outlive the start.
  f.orchestrator->cancel_execution(*id);

  auto started = f.run(f.orchestrator->start_execution(*id));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(f.orchestrator->is_execution_cancelled(*id));
  auto events = f.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (json{{"type", "ExecutionStarted"}, {"data", {{"execution_id", *id}}}}));
  EXPECT_THAT(started_tasks(events), ElementsAre("a"));
  EXPECT_EQ(f.run(f.orchestrator->task_store->get_execution(*id))->status,
            model::ExecutionStatus::Running);
  EXPECT_EQ(f.task(*id, "b").status, model::TaskStatus::Created);
  EXPECT_EQ(f.graph_status(*id, "a"), model::TaskStatus::Running);

  // A second start is refused and launches nothing.
  auto again = f.run(f.orchestrator->start_execution(*id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Execution already started (status: Running)");
  EXPECT_TRUE(f.events().empty());

  // a completes: b is launched, c still waits for b.
  f.run(f.orchestrator->complete_task(*id, "a"));
  events = f.events();
  EXPECT_EQ(OrchestratorFixture::of_type(events, "TaskCompleted").at(0)["data"]["task_id"], "a");
  EXPECT_THAT(started_tasks(events), ElementsAre("b"));
  EXPECT_EQ(f.graph_status(*id, "c"), model::TaskStatus::Created);

  // b completes: now c.
  f.run(f.orchestrator->complete_task(*id, "b"));
  EXPECT_THAT(started_tasks(f.events()), ElementsAre("c"));
}

TEST(WorkflowExecutions, StartOfAnUnknownExecutionChangesNothing) {
  OrchestratorFixture f;
  auto started = f.run(f.orchestrator->start_execution("exec-missing"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Execution not found");
  EXPECT_TRUE(f.events().empty());
}

// Two dependencies of one task complete at the same moment: both are
// marked Completed before either tests the dependent, and still the
// dependent is launched once.
TEST(WorkflowExecutions, DependentOfTwoTasksCompletingTogetherIsLaunchedOnce) {
  OrchestratorFixture f;
  auto id = f.run(f.orchestrator->create_execution(
      plan_of("P", {task_def("a"), task_def("b"), task_def("c", {"a", "b"})})));
  ASSERT_TRUE(id) << id.error();
  f.events();

  auto both = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Both completions queue on the graph mutex while the test holds it:
    // each announces its task just before it asks for the mutex.
    auto held = co_await f.orchestrator->workflow_graphs->mutex.lock();
    asio::co_spawn(executor, f.orchestrator->complete_task(*id, "a"), asio::detached);
    asio::co_spawn(executor, f.orchestrator->complete_task(*id, "b"), asio::detached);
    std::size_t announced = 0;
    while (announced < 2) {
      co_await asio::post(executor, asio::use_awaitable);
      announced += OrchestratorFixture::of_type(f.events(), "TaskCompleted").size();
    }
    held.unlock();
  };
  f.run(both());

  EXPECT_THAT(started_tasks(f.events()), ElementsAre("c"));
  EXPECT_EQ(f.graph_status(*id, "c"), model::TaskStatus::Running);
}

}  // namespace
}  // namespace velkor::workflow
