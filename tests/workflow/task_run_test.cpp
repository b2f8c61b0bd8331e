// A started plan task run to its end against real agent programs (a
// scripted coordinator and a working agent that commits in the task's
// worktree): its sessions end once its loop has, it completes, and a stop
// that shuts a session down under a turn leaves every status as it was.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "workflow/agent_turn.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace git::test_support;

class TaskRun : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    repo.write_file("README.md", "hello\n");
    repo.commit("initial");
    // The plan's merge of the task commits as the user the repository names.
    repo.git({"config", "user.name", "Velkor Test"});
    repo.git({"config", "user.email", "test@velkor.invalid"});
    repo.git({"worktree", "add", "-q", "-b", "task-t1", worktree.string()});
    fs::create_directories(plan_dir);
    std::ofstream(plan_dir / "tasks.json")
        << R"({"phases": [{"tasks": [{"id": "t1", "status": "running"}]}]})";
  }

  // A plan execution whose task "t1" (Coordinator and Developer) runs in the
  // worktree as the one task of a new workflow execution; its id.
  std::string stage() {
    auto orch = s.orch();
    auto plan = model::PlanExecution::create("plan-1", (plan_dir / "plan.md").string(), "Plan",
                                             repo.path().string());
    model::PlanTask task;
    task.task_id = "t1";
    task.status = model::PlanTaskStatus::Running;
    task.worktree_path = worktree.string();
    plan.tasks["t1"] = task;
    plan.calculate_statistics();
    EXPECT_TRUE(s.h.await(orch->plan_store->create_plan(plan)));
    const model::Plan definition{
        "Plan",
        "",
        {model::TaskDefinition{
            .id = "t1",
            .title = "Sign work.txt",
            .agents = {model::AgentType::custom("Coordinator"), model::AgentType::developer()}}}};
    auto id = s.h.await(orch->create_execution(definition));
    EXPECT_TRUE(id);
    EXPECT_TRUE(s.h.await(orch->plan_store->set_workflow_for_task("plan-1", "t1", *id)));
    return *id;
  }

  model::TaskStatus status(const std::string& id) {
    return s.h.await(s.orch()->task_store->get_task(id, "t1"))->status;
  }
  // The keys "acp:disconnected" was emitted for, and the workflow events.
  void take(std::vector<std::string>& disconnected, std::vector<json>& workflow) {
    for (auto& e : s.take_events()) {
      if (e.name == "acp:disconnected") disconnected.push_back(e.payload.get<std::string>());
      if (e.name == "workflow-events") {
        for (auto& item : e.payload) workflow.push_back(item);
      }
    }
  }
  static std::vector<std::string> types_of(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
  bool no_sessions() {
    std::lock_guard lock(s.h.acp->sessions->mutex);
    return s.h.acp->sessions->value.empty();
  }

  test::RunnerStage s;
  test::TempGitRepo repo;
  fs::path worktree = s.h.dir / "wt";
  fs::path plan_dir = s.h.dir / "plan";
};

TEST_F(TaskRun, StartedTaskRunsItsAgentsEndsTheirSessionsAndCompletes) {
  s.add_worker("developer", "Developer");
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  const std::string id = stage();
  s.take_events();

  ASSERT_TRUE(s.h.await(s.orch()->start_execution(id)));
  // The completion work runs in the background after the launch.
  for (int i = 0; i < 12000 && status(id) != model::TaskStatus::Completed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status(id), model::TaskStatus::Completed);

  EXPECT_EQ(repo.git({"-C", worktree.string(), "log", "-1", "--format=%s"}),
            "Developer: edit work.txt\n");
  EXPECT_TRUE(no_sessions());
  std::vector<std::string> disconnected;
  std::vector<json> events;
  take(disconnected, events);
  const std::string key = "workflow-" + id + "-t1-";
  EXPECT_THAT(disconnected, ElementsAre(key + "coordinator", key + "developer"));
  EXPECT_THAT(types_of(events), Contains("TaskCompleted"));
  EXPECT_THAT(types_of(events), Not(Contains("TaskFailed")));
}

// A stop ends the developer's session in the middle of its turn (raising
// the execution's stop flag first, as the plan stop does): the loop fails
// with the disconnect, and the task's end changes no status.
TEST_F(TaskRun, SessionShutDownUnderATurnLeavesEveryStatus) {
  const fs::path release = s.h.dir / "release";
  s.add_worker("developer", "Developer", {{"WORK_AGENT_WAIT", release.string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer"}));
  const std::string id = stage();
  auto orch = s.orch();
  s.take_events();

  auto launched = asio::co_spawn(s.h.executor(), orch->launch_task(id, "t1"), asio::use_future);
  test::RunnerStage::wait_for_file(release.string() + ".seen");
  const std::string developer = "workflow-" + id + "-t1-developer";
  orch->cancel_execution(id);
  s.h.await(cleanup_acp_session(orch->acp_state, orch->event_sink, developer));
  auto result = test::wait_for(launched);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(status(id), model::TaskStatus::Running);
  auto plan = s.h.await(orch->plan_store->get_plan("plan-1"));
  EXPECT_EQ(plan->tasks.at("t1").status, model::PlanTaskStatus::Running);
  EXPECT_EQ(json::parse(std::ifstream(plan_dir / "tasks.json"))["phases"][0]["tasks"][0]["status"],
            "running");
  EXPECT_TRUE(fs::exists(worktree));
  EXPECT_TRUE(no_sessions());
  std::vector<std::string> disconnected;
  std::vector<json> events;
  take(disconnected, events);
  for (const char* kind : {"TaskFailed", "TaskCompleted", "PlanTaskFailed"}) {
    EXPECT_THAT(types_of(events), Not(Contains(kind)));
  }
}

}  // namespace
}  // namespace velkor::workflow
