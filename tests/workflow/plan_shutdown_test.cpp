// Stopping and pausing plan executions against real repositories and real
// agent programs: a stop that ends an agent in the middle of its turn, the
// statuses a pause and a stop write, plans whose tasks are finished or
// completing, sessions of another plan with the same task id, worktree
// paths that must not be reset, and the summary's JSON form both ways.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "git/git_engine_fixture.h"
#include "git/worktree_paths.h"
#include "orchestrator_fixture.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "util/json/strict_reader.h"
#include "workflow/agent_turn.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;
using nlohmann::ordered_json;

agents::AgentFullConfig worker_config(std::string bin) {
  agents::AgentFullConfig config;
  config.bin_name = std::move(bin);
  return config;
}

model::PlanTask task_in(std::string id, model::PlanTaskStatus status,
                        std::optional<std::string> execution = std::nullopt,
                        std::optional<std::string> worktree = std::nullopt) {
  model::PlanTask task;
  task.task_id = std::move(id);
  task.title = "Task " + task.task_id;
  task.status = status;
  task.workflow_execution_id = std::move(execution);
  task.worktree_path = std::move(worktree);
  return task;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class PlanShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write_file("README.md", "hello\n");
    repo.commit("initial");
    fs::create_directories(plan_dir);
  }

  void write_tasks(const json& tasks) {
    json phase = json::object();
    phase["tasks"] = tasks;
    json root = json::object();
    root["phases"] = json::array({phase});
    write_bytes(plan_dir / "tasks.json", root.dump());
  }
  json tasks_json() { return json::parse(bytes_of(plan_dir / "tasks.json")); }
  std::string status_in_file(const std::string& task_id) {
    const json root = tasks_json();
    for (const auto& task : root["phases"][0]["tasks"]) {
      if (task["id"] == task_id) return task["status"];
    }
    return "<none>";
  }

  // A plan put straight into the store, on the repository.
  std::string add_plan(const std::string& id, std::vector<model::PlanTask> tasks) {
    auto plan = model::PlanExecution::create(id, plan_path.string(), "Plan", repo.path().string());
    for (auto& task : tasks) plan.tasks[task.task_id] = task;
    plan.calculate_statistics();
    EXPECT_TRUE(s.h.await(s.orch()->plan_store->create_plan(plan)));
    return id;
  }
  model::PlanExecution plan(const std::string& id) {
    return *s.h.await(s.orch()->plan_store->get_plan(id));
  }

  // A live session under `key`: one finished turn of the turn agent (the
  // session outlives its turn).
  void open_session(const std::string& key) {
    const std::string bin = s.script("turn", "turn_agent.mjs", {});
    auto turn = s.h.await(run_acp_turn(AcpTurnRequest{.session_key = key,
                                                      .cwd = s.h.dir.path().string(),
                                                      .prompt = "say ready",
                                                      .agent = worker_config(bin)},
                                       *s.h.acp, s.h.sink, std::make_shared<acp::RealAcpRunner>()));
    ASSERT_TRUE(turn) << turn.error();
    ASSERT_TRUE(s.h.has_session(key));
  }

  EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  fs::path plan_dir = s.h.dir / "plan";
  fs::path plan_path = plan_dir / "plan.md";
};

// A started plan whose developer is in the middle of its turn: the agent
// process is killed and reaped, the task's uncommitted changes are kept
// under a backup ref and reset away while its commits stay on the task
// branch, and both tasks (the running one and the one waiting on it) are
// recorded failed.
TEST_F(PlanShutdown, StopEndsAnAgentMidTurnAndResetsItsWorktree) {
  REQUIRE_NODE_AGENTS();
  const fs::path release = s.h.dir / "release";
  s.add_worker("developer", "Developer", {{"WORK_AGENT_WAIT", release.string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer"}));
  write_tasks(
      json::array({{{"id", "t1"}, {"status", "pending"}}, {{"id", "t2"}, {"status", "pending"}}}));
  auto orch = s.orch();
  auto id = s.h.await(orch->create_plan_execution(
      plan_path.string(), "Plan", repo.path().string(),
      {plan_task_def("t1"), plan_task_def("t2", {"t1"})}, std::nullopt, std::nullopt));
  ASSERT_TRUE(id) << id.error();
  auto started = s.h.await(orch->start_plan_execution(*id));
  ASSERT_TRUE(started) << started.error();
  test::RunnerStage::wait_for_file(release.string() + ".seen");

  const model::PlanExecution before = plan(*id);
  const model::PlanTask& t1 = before.tasks.at("t1");
  ASSERT_TRUE(t1.worktree_path && t1.workflow_execution_id);
  const fs::path worktree = *t1.worktree_path;
  const std::string execution = *t1.workflow_execution_id;
  const std::string developer = "workflow-" + execution + "-t1-developer";
  const pid_t pid = static_cast<pid_t>(s.h.handle(developer).pid);
  ASSERT_GT(pid, 0);

  // Work committed on the task branch, and changes not committed.
  write_bytes(worktree / "kept.txt", "kept\n");
  repo.git({"-C", worktree.string(), "add", "kept.txt"});
  repo.git({"-C", worktree.string(), "commit", "-q", "-m", "kept work"});
  write_bytes(worktree / "README.md", "changed\n");
  write_bytes(worktree / "scratch" / "new.txt", "untracked\n");

  auto summary = s.h.await(orch->stop_plan_execution_action(*id));
  ASSERT_TRUE(summary) << summary.error();
  const ordered_json expected = {
      {"planExecutionId", *id},         {"planTitle", "Plan"},
      {"planPath", plan_path.string()}, {"planBranch", "plan/Plan"},
      {"baseBranch", "main"},           {"cwd", repo.path().string()},
      {"stoppedTasks", {"t1", "t2"}},   {"worktreePaths", {worktree.string()}}};
  EXPECT_EQ(stop_plan_summary_json(*summary).dump(), expected.dump());

  for (int i = 0; i < 3000 && !process_gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(pid)) << "agent " << pid << " is still there";
  EXPECT_FALSE(s.h.has_session(developer));
  EXPECT_FALSE(s.h.has_session("workflow-" + execution + "-t1-coordinator"));
  EXPECT_TRUE(orch->is_execution_cancelled(execution));

  const model::PlanExecution after = plan(*id);
  EXPECT_EQ(after.status, model::ExecutionStatus::Stopped);
  EXPECT_EQ(after.tasks.at("t1").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(after.tasks.at("t2").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(s.h.await(orch->task_store->get_task(execution, "t1"))->status,
            model::TaskStatus::Failed);
  EXPECT_EQ(status_in_file("t1"), "failed");
  EXPECT_EQ(status_in_file("t2"), "failed");

  EXPECT_EQ(repo.git({"-C", worktree.string(), "status", "--porcelain"}), "");
  EXPECT_EQ(bytes_of(worktree / "README.md"), "hello\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", git::task_branch_of_worktree(worktree)}),
            "kept work\n");
  // What the reset threw away is kept under a backup ref, on top of the
  // committed work.
  std::string backup = repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/"});
  ASSERT_FALSE(backup.empty()) << "no backup ref";
  backup.pop_back();
  EXPECT_EQ(backup.find('\n'), std::string::npos) << backup;
  EXPECT_EQ(repo.git({"show", backup + ":README.md"}), "changed\n");
  EXPECT_EQ(repo.git({"show", backup + ":scratch/new.txt"}), "untracked\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", backup + "^"}), "kept work\n");
  write_bytes(release, "");
}

// A pause marks the open tasks ready again ("pending"); a stop after it
// finds them open and fails them. No session, no worktree: no git runs.
TEST_F(PlanShutdown, PauseThenStopRewriteTheOpenTasks) {
  write_tasks(json::array({{{"id", "a"}, {"status", "pending"}},
                           {{"id", "b"}, {"status", "pending"}},
                           {{"id", "c"}, {"status", "completed"}}}));
  auto orch = s.orch();
  auto id = s.h.await(orch->create_plan_execution(
      plan_path.string(), "Plan", repo.path().string(),
      {plan_task_def("a"), plan_task_def("b", {"a"}), plan_task_def("c", {}, "completed")},
      std::nullopt, std::nullopt));
  ASSERT_TRUE(id) << id.error();
  model::PlanExecution registered = plan(*id);
  ASSERT_EQ(registered.tasks.at("b").status, model::PlanTaskStatus::Waiting);
  ASSERT_EQ(registered.tasks.at("c").status, model::PlanTaskStatus::Completed);

  auto paused = s.h.await(orch->pause_plan_execution_action(*id));
  ASSERT_TRUE(paused) << paused.error();
  const ordered_json expected = {
      {"planExecutionId", *id},         {"planTitle", "Plan"},
      {"planPath", plan_path.string()}, {"planBranch", nullptr},
      {"baseBranch", nullptr},          {"cwd", repo.path().string()},
      {"stoppedTasks", {"a", "b"}},     {"worktreePaths", json::array()}};
  EXPECT_EQ(stop_plan_summary_json(*paused).dump(), expected.dump());
  model::PlanExecution after_pause = plan(*id);
  EXPECT_EQ(after_pause.status, model::ExecutionStatus::Paused);
  EXPECT_EQ(after_pause.tasks.at("a").status, model::PlanTaskStatus::Ready);
  EXPECT_EQ(after_pause.tasks.at("b").status, model::PlanTaskStatus::Ready);
  EXPECT_EQ(after_pause.tasks.at("c").status, model::PlanTaskStatus::Completed);
  EXPECT_EQ(status_in_file("a"), "pending");
  EXPECT_EQ(status_in_file("b"), "pending");
  EXPECT_EQ(status_in_file("c"), "completed");

  auto stopped = s.h.await(orch->stop_plan_execution_action(*id));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(stopped->stopped_tasks, ElementsAre("a", "b"));
  model::PlanExecution after_stop = plan(*id);
  EXPECT_EQ(after_stop.status, model::ExecutionStatus::Stopped);
  EXPECT_EQ(after_stop.tasks.at("a").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(status_in_file("b"), "failed");
  EXPECT_EQ(status_in_file("c"), "completed");

  auto unknown = s.h.await(orch->stop_plan_execution_action("plan-exec-none"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Plan not found");
}

// A plan whose tasks have all ended keeps their statuses; the sweeps still
// end a late session of one of its executions, and leave alone the session
// of another plan whose task has the same id.
TEST_F(PlanShutdown, FinishedPlanIsSweptAndAnotherPlansSessionIsKept) {
  REQUIRE_NODE_AGENTS();
  write_tasks(json::array(
      {{{"id", "done"}, {"status", "completed"}}, {{"id", "lost"}, {"status", "failed"}}}));
  const std::string before_file = bytes_of(plan_dir / "tasks.json");
  const std::string id = add_plan(
      "plan-a", {task_in("done", model::PlanTaskStatus::Completed, "exec-aaaa", "/x/wt-done"),
                 task_in("lost", model::PlanTaskStatus::Failed, "exec-aaab", "/x/wt-lost")});
  add_plan("plan-b", {task_in("done", model::PlanTaskStatus::Running, "exec-bbbb")});
  ASSERT_TRUE(
      s.h.await(s.orch()->plan_store->set_workflow_for_task("plan-b", "done", "exec-bbbb")));
  const std::string ours = "workflow-exec-aaaa-done-developer";
  const std::string theirs = "workflow-exec-bbbb-done-developer";
  open_session(ours);
  open_session(theirs);

  LogCapture logs;
  auto summary = s.h.await(s.orch()->stop_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_THAT(summary->stopped_tasks, IsEmpty());
  EXPECT_THAT(summary->worktree_paths, ElementsAre("/x/wt-done", "/x/wt-lost"));
  const model::PlanExecution after = plan(id);
  EXPECT_EQ(after.status, model::ExecutionStatus::Stopped);
  EXPECT_EQ(after.tasks.at("done").status, model::PlanTaskStatus::Completed);
  EXPECT_EQ(after.tasks.at("lost").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(bytes_of(plan_dir / "tasks.json"), before_file);

  EXPECT_FALSE(s.h.has_session(ours));
  EXPECT_TRUE(s.h.has_session(theirs));
  EXPECT_TRUE(logs.contains(
      "[Plan Shutdown] sweep #1: killing 1 straggler session(s) that came online after the "
      "initial kill loop: [\"" +
      ours + "\"]"));
  EXPECT_FALSE(logs.contains("sweep #2"));
  EXPECT_EQ(plan("plan-b").status, model::ExecutionStatus::Initializing);
}

// A task of the stopped plan still records a workflow execution that an
// earlier plan execution started (and still owns): the stop writes the
// task's own status but neither cancels that execution nor marks its
// finished record failed.
TEST_F(PlanShutdown, AnExecutionAnotherPlanStartedIsLeftAlone) {
  write_tasks(json::array({{{"id", "b"}, {"status", "pending"}}}));
  auto orch = s.orch();
  add_plan("plan-earlier", {task_in("b", model::PlanTaskStatus::Completed, "exec-earlier")});
  ASSERT_TRUE(
      s.h.await(orch->plan_store->set_workflow_for_task("plan-earlier", "b", "exec-earlier")));
  ASSERT_TRUE(s.h.await(orch->task_store->create_execution("exec-earlier", "Task b")));
  ASSERT_TRUE(s.h.await(orch->task_store->add_task(
      "exec-earlier", model::TaskExecution::create({.id = "b",
                                                    .title = "Task b",
                                                    .description = "Do b",
                                                    .agents = {model::AgentType::developer()}}))));
  ASSERT_TRUE(s.h.await(
      orch->task_store->update_task_status("exec-earlier", "b", model::TaskStatus::Completed)));
  const std::string id =
      add_plan("plan-later", {task_in("b", model::PlanTaskStatus::Waiting, "exec-earlier")});

  auto summary = s.h.await(orch->stop_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_THAT(summary->stopped_tasks, ElementsAre("b"));
  EXPECT_EQ(plan(id).tasks.at("b").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(status_in_file("b"), "failed");
  EXPECT_FALSE(orch->is_execution_cancelled("exec-earlier"));
  EXPECT_EQ(s.h.await(orch->task_store->get_task("exec-earlier", "b"))->status,
            model::TaskStatus::Completed);
}

// A task whose completion has begun belongs to the completion: its
// sessions, status and execution are left as they are.
TEST_F(PlanShutdown, CompletingTaskIsLeftAlone) {
  REQUIRE_NODE_AGENTS();
  write_tasks(json::array({{{"id", "t1"}, {"status", "running"}}}));
  const std::string id =
      add_plan("plan-c", {task_in("t1", model::PlanTaskStatus::Running, "exec-cccc")});
  const std::string key = "workflow-exec-cccc-t1-developer";
  open_session(key);
  ASSERT_TRUE(s.orch()->mark_task_completing(id, "t1"));

  auto summary = s.h.await(s.orch()->stop_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_THAT(summary->stopped_tasks, IsEmpty());
  EXPECT_TRUE(s.h.has_session(key));
  EXPECT_FALSE(s.orch()->is_execution_cancelled("exec-cccc"));
  EXPECT_EQ(plan(id).tasks.at("t1").status, model::PlanTaskStatus::Running);
  EXPECT_EQ(status_in_file("t1"), "running");
}

// Recorded worktree paths that are not a task worktree of the plan's
// repository are never reset: the main checkout itself, a plain folder
// under worktrees/ (git would act on the main checkout), and a link there
// that points at the main checkout.
TEST_F(PlanShutdown, PathsThatAreNoTaskWorktreeAreNotReset) {
  const fs::path plain = repo.path() / "worktrees" / "Plan" / "task_plain";
  const fs::path link = repo.path() / "worktrees" / "Plan" / "task_link";
  fs::create_directories(plain);
  write_bytes(plain / "note.txt", "mine\n");
  fs::create_directory_symlink(repo.path(), link);
  write_bytes(repo.path() / "README.md", "edited by the user\n");
  write_bytes(repo.path() / "draft.txt", "untracked\n");
  write_tasks(json::array());
  const std::string id = add_plan(
      "plan-d", {task_in("main", model::PlanTaskStatus::Running, "exec-d1", repo.path().string()),
                 task_in("plain", model::PlanTaskStatus::Running, "exec-d2", plain.string()),
                 task_in("link", model::PlanTaskStatus::Running, "exec-d3", link.string())});

  LogCapture logs;
  auto summary = s.h.await(s.orch()->stop_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_THAT(summary->stopped_tasks, ElementsAre("link", "main", "plain"));
  EXPECT_EQ(bytes_of(repo.path() / "README.md"), "edited by the user\n");
  EXPECT_EQ(bytes_of(repo.path() / "draft.txt"), "untracked\n");
  EXPECT_EQ(bytes_of(plain / "note.txt"), "mine\n");
  for (const fs::path& path : {repo.path(), plain, link}) {
    EXPECT_TRUE(logs.contains("[Plan Shutdown] Not resetting the worktree " + path.string()))
        << path;
  }
}

TEST(StopPlanSummaryJson, ReadsWhatTheDaemonSends) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::string base =
      R"("planExecutionId": "p", "planTitle": "T", "planPath": "/f/plan.md", "cwd": "/r", )"
      R"("stoppedTasks": ["a"], "worktreePaths": ["/r/worktrees/T/task_a"])";
  const std::vector<Case> cases = {
      {"{" + base + R"(, "planBranch": "plan/T", "baseBranch": "main", "extra": 1})", {}},
      {"{" + base + "}", {}},
      {"{" + base + R"(, "planBranch": null})", {}},
      {R"({"planExecutionId": "p", "planTitle": "T", "planPath": "/f", "stoppedTasks": [],
           "worktreePaths": []})",
       "missing field `cwd`"},
      {"{" + base + R"(, "cwd": "/again"})", "duplicate field `cwd`"},
  };
  for (const auto& c : cases) {
    auto document = parse_json(c.text);
    ASSERT_TRUE(document) << c.text;
    auto summary = read_stop_plan_summary(document->root());
    if (c.error) {
      ASSERT_FALSE(summary) << c.text;
      EXPECT_THAT(summary.error(), HasSubstr(*c.error));
      continue;
    }
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->cwd, "/r");
    EXPECT_THAT(summary->stopped_tasks, ElementsAre("a"));
  }
  auto typed = parse_json(R"({"planExecutionId": 1})");
  ASSERT_TRUE(typed);
  EXPECT_FALSE(read_stop_plan_summary(typed->root()));

  // Round trip: the written form reads back to the same record.
  StopPlanSummary summary{"p", "T", "/f/plan.md", "plan/T", std::nullopt, "/r", {"a"}, {"/w"}};
  auto written = parse_json(stop_plan_summary_json(summary).dump());
  ASSERT_TRUE(written);
  EXPECT_EQ(read_stop_plan_summary(written->root()), summary);
}

}  // namespace
}  // namespace velkor::workflow
