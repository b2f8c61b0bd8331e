// The life of one task: launch of unknown tasks, the failure path alone and
// inside a plan (statuses, tasks.json, the task's work kept on its branch,
// the plan closed by its last task), and the agents' usage in tasks.json.
// The coordinator loop fails for every task here (no plan owns it, or no
// coordinator agent file is found): its error is the failure these tests
// follow. Runs against real agents are in task_run_test.cpp.
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "model/usage.h"
#include "orchestrator_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

json tasks_json_of(const fs::path& file) { return json::parse(bytes_of(file)); }

// A plan execution "plan-1" over `repo` whose plan file lies in `plan_dir`,
// with one plan task per entry of `worktrees` (task id → worktree path, ""
// for none); `owned` names the plan task that runs workflow execution
// `execution_id`.
class PlanSetup {
 public:
  PlanSetup(OrchestratorFixture& f, const fs::path& plan_dir, const fs::path& repo,
            const std::map<std::string, std::string>& worktrees)
      : f_(f), plan_path((plan_dir / "plan.md").string()) {
    model::PlanExecution plan =
        model::PlanExecution::create("plan-1", plan_path, "Plan", repo.string());
    plan.status = model::ExecutionStatus::Running;  // tasks run only in a started plan
    for (const auto& [task_id, worktree] : worktrees) {
      model::PlanTask task;
      task.task_id = task_id;
      task.status = model::PlanTaskStatus::Running;
      if (!worktree.empty()) task.worktree_path = worktree;
      plan.tasks.emplace(task_id, task);
    }
    plan.calculate_statistics();
    auto created = f.run(f.orchestrator->plan_store->create_plan(plan));
    if (!created) throw std::runtime_error(created.error());
  }

  // A workflow execution with one task of `agents`, run by plan task `task_id`.
  std::string own(const std::string& task_id,
                  std::vector<model::AgentType> agents = {model::AgentType::developer()}) {
    auto id =
        f_.run(f_.orchestrator->create_execution(plan_of("P", {task_def(task_id, {}, agents)})));
    if (!id) throw std::runtime_error(id.error());
    auto set = f_.run(f_.orchestrator->plan_store->set_workflow_for_task("plan-1", task_id, *id));
    if (!set) throw std::runtime_error(set.error());
    return *id;
  }

  model::PlanTask plan_task(const std::string& task_id) {
    return f_.run(f_.orchestrator->plan_store->get_plan("plan-1"))->tasks.at(task_id);
  }
  model::PlanExecution plan() { return *f_.run(f_.orchestrator->plan_store->get_plan("plan-1")); }

 private:
  OrchestratorFixture& f_;

 public:
  std::string plan_path;
};

TEST(TaskLaunch, UnknownExecutionOrTaskEndsRightAfterTheAnnouncement) {
  OrchestratorFixture f;
  auto id = f.run(f.orchestrator->create_execution(plan_of("P", {task_def("a")})));
  ASSERT_TRUE(id);
  f.events();
  struct Case {
    std::string execution_id, task_id, error;
  };
  for (const Case& c :
       {Case{"exec-missing", "a", "Execution not found"}, Case{*id, "missing", "Task not found"}}) {
    SCOPED_TRACE(c.error);
    auto launched = f.run(f.orchestrator->launch_task(c.execution_id, c.task_id));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), c.error);
    EXPECT_EQ(f.events(),
              (std::vector<json>{
                  {{"type", "TaskStarted"},
                   {"data", {{"execution_id", c.execution_id}, {"task_id", c.task_id}}}}}));
  }
  EXPECT_EQ(f.task(*id, "a").status, model::TaskStatus::Created);
}

TEST(TaskLaunch, FailureOfATaskNoPlanOwns) {
  OrchestratorFixture f;
  auto id = f.run(f.orchestrator->create_execution(plan_of("P", {task_def("a")})));
  ASSERT_TRUE(id);
  f.events();

  auto launched = f.run(f.orchestrator->launch_task(*id, "a"));
  ASSERT_FALSE(launched);
  EXPECT_FALSE(launched.error().empty());
  EXPECT_EQ(f.task(*id, "a").status, model::TaskStatus::Failed);
  auto events = f.events();
  EXPECT_THAT(event_types(events), ElementsAre("TaskStarted", "TaskFailed"));
  EXPECT_EQ(events[1]["data"],
            (json{{"execution_id", *id}, {"task_id", "a"}, {"error", launched.error()}}));
}

// The last open task of a plan fails inside its worktree: the task and its
// plan task fail, tasks.json says so, the agent's uncommitted work is
// committed on the task branch, which stays, and only the worktree goes;
// the plan is closed as Failed.
TEST(TaskLaunch, FailedPlanTaskKeepsItsWorkOnItsBranch) {
  EngineGitEnv git_env;
  Checkout checkout;
  velkor::test::TempDir plan_dir;
  OrchestratorFixture f;
  auto created = f.run(git::create_worktree(checkout.path(), "t1", "plan-1", std::nullopt));
  ASSERT_TRUE(created) << created.error();
  const fs::path worktree = *created;
  const std::string branch = "worktree/plan-1/task_t1";
  const std::string checkout_status = checkout.status();
  const std::string main_commit = checkout.rev("main");
  // The agent committed part of its work and left the rest.
  write_bytes(worktree / "done.txt", "done\n");
  checkout.repo.git({"-C", worktree.string(), "add", "done.txt"});
  checkout.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "agent: done part"});
  write_bytes(worktree / "notes.txt", "half done\n");
  write_bytes(worktree / "src" / "app.txt", "line 1\nchanged\n");
  write_bytes(plan_dir.path() / "tasks.json",
              R"({"phases": [{"tasks": [{"id": "t1", "status": "running"}]}]})");

  PlanSetup setup(f, plan_dir.path(), checkout.path(), {{"t1", worktree.string()}});
  const std::string id = setup.own("t1");
  f.events();

  auto launched = f.run(f.orchestrator->launch_task(id, "t1"));
  ASSERT_FALSE(launched);
  const std::string error = launched.error();

  EXPECT_EQ(f.task(id, "t1").status, model::TaskStatus::Failed);
  EXPECT_EQ(setup.plan_task("t1").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(setup.plan().status, model::ExecutionStatus::Failed);
  // No usage without the desktop's usage map; the status mirror wrote "failed".
  EXPECT_EQ(tasks_json_of(plan_dir.path() / "tasks.json"),
            json::parse(R"({"phases": [{"tasks": [{"id": "t1", "status": "failed"}]}]})"));

  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_THAT(checkout.repo.git({"worktree", "list", "--porcelain"}),
              ::testing::Not(HasSubstr(worktree.string())));
  EXPECT_EQ(checkout.repo.git({"show", branch + ":notes.txt"}), "half done\n");
  EXPECT_EQ(checkout.repo.git({"show", branch + ":src/app.txt"}), "line 1\nchanged\n");
  EXPECT_EQ(checkout.repo.git({"log", "--format=%s", "main.." + branch}),
            "chore: agent changes for task t1\nagent: done part\n");
  // The user's checkout is untouched.
  EXPECT_EQ(checkout.status(), checkout_status);
  EXPECT_EQ(checkout.rev("main"), main_commit);

  auto events = f.events();
  EXPECT_THAT(event_types(events),
              ElementsAre("TaskStarted", "TaskFailed", "PlanTaskFailed", "PlanExecutionCompleted"));
  EXPECT_EQ(events[2]["data"], (json{{"plan_execution_id", "plan-1"},
                                     {"task_id", "t1"},
                                     {"workflow_execution_id", id},
                                     {"error", error},
                                     {"coordinator_turns", 0}}));
  EXPECT_EQ(events[3]["data"], (json{{"plan_execution_id", "plan-1"}, {"final_status", "Failed"}}));
}

// A stop or pause of the execution ends its loop; the stop owns every
// status, so the task's end changes none. Its sessions still end and its
// usage is still written.
TEST(TaskLaunch, StoppedTaskLeavesEveryStatusToTheStop) {
  velkor::test::TempDir plan_dir;
  const fs::path file = plan_dir.path() / "tasks.json";
  write_bytes(file, R"({"phases": [{"tasks": [{"id": "t1", "status": "running"}]}]})");
  auto usage = std::make_shared<model::WorkflowUsageMap>();
  OrchestratorFixture f(usage);
  PlanSetup setup(f, plan_dir.path(), plan_dir.path(), {{"t1", ""}});
  const std::string id = setup.own("t1");
  const std::string key = "workflow-" + id + "-t1-";
  usage->insert(key + "developer", model::UsageSnapshot{5, 50, std::nullopt, std::nullopt});
  // Registered sessions of the task (no agent process behind them).
  std::vector<acp::AcpCmdReceiver> receivers;
  for (const char* name : {"coordinator", "developer"}) {
    auto [tx, rx] = make_channel<acp::AcpCmd>(acp::kAcpCmdCapacity);
    receivers.push_back(std::move(rx));
    std::lock_guard lock(f.acp.sessions->mutex);
    f.acp.sessions->value.emplace(key + name, acp::AcpHandle{std::move(tx)});
  }
  f.events();
  f.orchestrator->cancel_execution(id);

  auto launched = f.run(f.orchestrator->launch_task(id, "t1"));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(f.task(id, "t1").status, model::TaskStatus::Running);
  EXPECT_EQ(setup.plan_task("t1").status, model::PlanTaskStatus::Running);
  EXPECT_THAT(event_types(f.events()), ElementsAre("TaskStarted"));
  {
    std::lock_guard lock(f.acp.sessions->mutex);
    EXPECT_TRUE(f.acp.sessions->value.empty());
  }
  const json expected_usage = {{"developer", {{"tokens_used", 5}, {"context_size", 50}}}};
  EXPECT_EQ(
      tasks_json_of(file),
      (json{{"phases",
             {{{"tasks", {{{"id", "t1"}, {"status", "running"}, {"usage", expected_usage}}}}}}}}));
}

TEST(TaskLaunch, FailureWithOtherPlanTasksOpenLeavesThePlanOpen) {
  velkor::test::TempDir plan_dir;
  write_bytes(plan_dir.path() / "tasks.json",
              R"({"phases": [{"tasks": [{"id": "t1", "status": "running"}, {"id": "t2"}]}]})");
  OrchestratorFixture f;
  // t1 has no worktree: nothing is removed.
  PlanSetup setup(f, plan_dir.path(), plan_dir.path(), {{"t1", ""}, {"t2", ""}});
  const std::string id = setup.own("t1");
  f.events();

  ASSERT_FALSE(f.run(f.orchestrator->launch_task(id, "t1")));
  EXPECT_THAT(event_types(f.events()), ElementsAre("TaskStarted", "TaskFailed", "PlanTaskFailed"));
  EXPECT_EQ(setup.plan().status, model::ExecutionStatus::Running);
  EXPECT_EQ(tasks_json_of(plan_dir.path() / "tasks.json")["phases"][0]["tasks"][0]["status"],
            "failed");
}

// The usage of every session of the task goes into each tasks.json entry of
// the plan task, before the failure is recorded.
TEST(TaskLaunch, UsageOfTheTasksSessionsIsWrittenToEveryMatchingTask) {
  velkor::test::TempDir plan_dir;
  const fs::path file = plan_dir.path() / "tasks.json";
  write_bytes(file, R"({"phases": [
    {"tasks": [{"id": "t1"}, {"id": "u", "usage": {"old": 1}}]},
    {"name": "later", "tasks": [{"id": "t1", "usage": {"stale": true}}]}]})");

  auto usage = std::make_shared<model::WorkflowUsageMap>();
  OrchestratorFixture f(usage);
  PlanSetup setup(f, plan_dir.path(), plan_dir.path(), {{"t1", ""}});
  const std::string id =
      setup.own("t1", {model::AgentType::developer(), model::AgentType::custom("Coordinator"),
                       model::AgentType::reviewer(), model::AgentType::custom("QA Lead")});
  const std::string key = "workflow-" + id + "-t1-";
  usage->insert(key + "coordinator", model::UsageSnapshot{10, 100, 0.5, "USD"});
  usage->insert(key + "developer",
                model::UsageSnapshot{20, 200, std::numeric_limits<double>::quiet_NaN(), "EUR"});
  usage->insert(key + "qa-lead", model::UsageSnapshot{3, 30, std::nullopt, std::nullopt});
  // Another task's session.
  usage->insert("workflow-" + id + "-t2-developer", model::UsageSnapshot{99, 99, 9.0, "USD"});

  ASSERT_FALSE(f.run(f.orchestrator->launch_task(id, "t1")));

  const json expected_usage = {
      {"coordinator",
       {{"tokens_used", 10},
        {"context_size", 100},
        {"cost_amount", 0.5},
        {"cost_currency", "USD"}}},
      {"developer", {{"tokens_used", 20}, {"context_size", 200}, {"cost_currency", "EUR"}}},
      {"qa-lead", {{"tokens_used", 3}, {"context_size", 30}}}};
  const json expected = {
      {"phases",
       {{{"tasks",
          {{{"id", "t1"}, {"usage", expected_usage}, {"status", "failed"}},
           {{"id", "u"}, {"usage", {{"old", 1}}}}}}},
        {{"name", "later"},
         {"tasks", {{{"id", "t1"}, {"usage", expected_usage}, {"status", "failed"}}}}}}}};
  // Written whole, keys sorted, two-blank indent, no final line break.
  EXPECT_EQ(bytes_of(file), expected.dump(2));
}

TEST(TaskLaunch, UsageLeavesAFileWithoutTheTaskOrUnreadableAsItWas) {
  velkor::test::TempDir plan_dir;
  const fs::path file = plan_dir.path() / "tasks.json";
  OrchestratorFixture f;
  PlanSetup setup(f, plan_dir.path(), plan_dir.path(), {{"t1", ""}});
  const std::string id = setup.own("t1");
  const std::map<std::string, model::UsageSnapshot> usage = {
      {"developer", model::UsageSnapshot{1, 2, std::nullopt, std::nullopt}}};

  struct Case {
    std::string content, log;
  };
  const Case cases[] = {
      {R"({"phases": [{"tasks": [{"id": "t2"}]}]})",
       "[Usage] Task t1 not found in " + file.string()},
      {R"({"phases": {"tasks": [{"id": "t1"}]}})", "[Usage] Task t1 not found in " + file.string()},
      {R"({"phases": [)", "[Usage] Could not parse " + file.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_bytes(file, c.content);
    LogCapture log;
    f.run(f.orchestrator->persist_task_usage(id, usage));
    EXPECT_EQ(bytes_of(file), c.content);
    EXPECT_TRUE(log.contains(c.log));
  }
  // No file at all.
  fs::remove(file);
  LogCapture log;
  f.run(f.orchestrator->persist_task_usage(id, usage));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(log.contains("[Usage] Could not read " + file.string() + ": "));
}

}  // namespace
}  // namespace velkor::workflow
