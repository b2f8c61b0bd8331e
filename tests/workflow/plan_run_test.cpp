// A whole plan against real agents and a real repository with a bare
// origin: ten tasks in four phases (a diamond a → c, d → e, and two tasks f
// and g that both write shared.txt, so that the second merge conflicts and
// its agent resolves it), run from start to end, then squashed into main.
// Each task's agent writes task_<id>.txt in the task's worktree.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "runner_fixture.h"
#include "support/plan_events.h"
#include "support/temp_git_repo.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_merge_to_base.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

struct TaskRow {
  std::string phase;
  std::string id;
  std::vector<std::string> depends_on;
};

// Phases one to four; f and g clash on shared.txt.
const std::vector<TaskRow> kShopTasks = {
    {"one", "a", {}},     {"one", "b", {}},           {"one", "j", {}},
    {"two", "c", {"a"}},  {"two", "d", {"a"}},        {"two", "f", {"b"}},
    {"two", "g", {"b"}},  {"three", "e", {"c", "d"}}, {"four", "h", {"e", "f", "g"}},
    {"four", "i", {"h"}},
};

json tasks_json_of(const std::vector<TaskRow>& rows) {
  json phases = json::array();
  for (const auto& row : rows) {
    if (phases.empty() || phases.back()["name"] != row.phase) {
      phases.push_back({{"name", row.phase}, {"tasks", json::array()}});
    }
    phases.back()["tasks"].push_back({{"id", row.id},
                                      {"title", "Task " + row.id},
                                      {"description", "Write " + row.id + ".txt"},
                                      {"agent", "developer"},
                                      {"depends_on", row.depends_on}});
  }
  return {{"title", "Shop"}, {"phases", phases}};
}

std::vector<model::TaskDefinition> definitions_of(const std::vector<TaskRow>& rows) {
  std::vector<model::TaskDefinition> out;
  for (const auto& row : rows) {
    model::TaskDefinition d;
    d.id = row.id;
    d.title = "Task " + row.id;
    d.description = "Write " + row.id + ".txt";
    d.agents = {model::AgentType::developer()};
    d.depends_on = row.depends_on;
    out.push_back(std::move(d));
  }
  return out;
}

class PlanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { stage(); }

  void stage(test::AgentEnv worker_env = {}) {
    REQUIRE_NODE_AGENTS();
    repo.write_file("README.md", "shop\n");
    repo.commit("initial");
    add_bare_origin(repo, origin.path());
    fs::create_directories(plan_dir);
    std::ofstream(plan_dir / "tasks.json") << tasks_json_of(kShopTasks).dump(2);
    worker_env["WORK_AGENT_FILE"] = "{dir}.txt";
    worker_env["WORK_AGENT_SHARED"] = "task_f,task_g";
    s.add_worker("developer", "Developer", worker_env);
    s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  }

  // Collects workflow events until one of type `type` arrives.
  void wait_for_event(const std::string& type) {
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == type) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << type << " event";
    throw test::Hung{};
  }

  // Index of the first event of `type` for `task` (the events' end when none).
  std::size_t index_of(const std::string& type, const std::string& task) const {
    return test::index_of_task_event(events, type, task);
  }

  std::vector<std::string> lines(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    std::istringstream in(repo.git(args));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string create_plan() {
    auto id = s.h.await(s.orch()->create_plan_execution(
        (plan_dir / "plan.md").string(), "Shop", repo.path().string(), definitions_of(kShopTasks),
        std::string("main"), std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  std::vector<pid_t> agent_pids() {
    std::lock_guard lock(s.h.acp->child_pids->mutex);
    return {s.h.acp->child_pids->value.begin(), s.h.acp->child_pids->value.end()};
  }

  bool no_sessions() {
    std::lock_guard lock(s.h.acp->sessions->mutex);
    return s.h.acp->sessions->value.empty();
  }

  git::test_support::EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  test::TempDir origin;
  // The plan title is the plan folder's name.
  fs::path plan_dir = s.h.dir / "Shop";
  std::vector<json> events;
};

TEST_F(PlanEndToEnd, TenTasksRunMergeResolveTheirConflictAndLandOnMain) {
  auto orch = s.orch();
  const std::optional<std::string> id = create_plan();
  ASSERT_FALSE(id->empty());
  s.take_events();
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(*id)));
  wait_for_event("PlanExecutionCompleted");

  const json& last = events.back();
  EXPECT_EQ(last["type"], "PlanExecutionCompleted");
  EXPECT_EQ(last["data"]["final_status"], "Completed");
  auto plan = s.h.await(orch->plan_store->get_plan(*id));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, model::ExecutionStatus::Completed);
  EXPECT_EQ(plan->completed_tasks, kShopTasks.size());

  // Each task: started, merging, merged, completed, in that order; a task
  // starts only after each of its dependencies completed.
  EXPECT_EQ(test::expect_tasks_in_event_order(events, kShopTasks, {"f", "g"}), 1);

  // tasks.json: every task completed with its worktree, branch and
  // execution recorded; the file in the written form.
  const std::string bytes = bytes_of(plan_dir / "tasks.json");
  const json file = json::parse(bytes);
  EXPECT_EQ(bytes, file.dump(2));
  EXPECT_EQ(file["title"], "Shop");
  std::set<std::string> seen;
  for (const auto& phase : file["phases"]) {
    for (const auto& task : phase["tasks"]) {
      const std::string task_id = task["id"];
      seen.insert(task_id);
      EXPECT_EQ(task["status"], "completed") << task_id;
      EXPECT_EQ(task["branch"], "worktree/Shop/task_" + task_id) << task_id;
      EXPECT_EQ(task["worktree_path"],
                (repo.path() / "worktrees" / "Shop" / ("task_" + task_id)).string());
      EXPECT_EQ(task["workflow_execution_id"], *plan->tasks.at(task_id).workflow_execution_id);
      EXPECT_TRUE(task["sessions"].contains("coordinator")) << task_id;
    }
  }
  EXPECT_EQ(seen.size(), kShopTasks.size());

  // The repository: only main and the plan branch are left, no worktree
  // but the main checkout; the plan branch holds every task's file and both
  // sides of the conflict.
  EXPECT_THAT(lines({"branch", "--format=%(refname:short)"}),
              UnorderedElementsAre("main", "plan/Shop"));
  EXPECT_EQ(lines({"worktree", "list", "--porcelain"})[0], "worktree " + repo.path().string());
  EXPECT_EQ(lines({"worktree", "list"}).size(), 1u);
  for (const auto& row : kShopTasks) {
    EXPECT_EQ(repo.git({"show", "plan/Shop:task_" + row.id + ".txt"}), "Developer was here\n")
        << row.id;
  }
  EXPECT_THAT(lines({"show", "plan/Shop:shared.txt"}),
              UnorderedElementsAre("task_f by Developer", "task_g by Developer"));
  // The task merges check the plan branch out in the main checkout.
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "--abbrev-ref", "HEAD"})), "plan/Shop");
  EXPECT_TRUE(no_sessions());

  // Squashed into main and pushed; the plan branch is gone.
  s.take_events();
  auto merged = s.h.await(merge_plan_to_base_action(*orch, *id));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, "Merged successfully");
  EXPECT_THAT(lines({"branch", "--format=%(refname:short)"}), ElementsAre("main"));
  EXPECT_EQ(
      lines({"log", "--format=%s", "main"}),
      (std::vector<std::string>{"feat: implement Shop (squashed from plan branch)", "initial"}));
  EXPECT_EQ(trim_nl(repo.git({"--git-dir", origin.path().string(), "rev-parse", "main"})),
            trim_nl(repo.git({"rev-parse", "main"})));
  for (const auto& row : kShopTasks) {
    EXPECT_EQ(repo.git({"show", "main:task_" + row.id + ".txt"}), "Developer was here\n") << row.id;
  }
  EXPECT_EQ(json::parse(bytes_of(plan_dir / "tasks.json"))["status"], "merged");
  // Back on main (the branch the user was on is gone); only the ignore
  // entries the worktrees added are left, for the next plan's start.
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? .gitignore\n");
}

// The same plan with every agent held in its turn until the test lets go.
class HeldPlanEndToEnd : public PlanEndToEnd {
 protected:
  void SetUp() override { stage({{"WORK_AGENT_WAIT", (s.h.dir / "go").string()}}); }
};

// Stopped while the first phase's agents are in their turns: every agent
// process ends, the open tasks read "failed", nothing further starts; the
// clean-up then takes the worktrees, the task and plan branches and
// tasks.json away and leaves main as it was.
TEST_F(HeldPlanEndToEnd, StopEndsEveryAgentAndCleanUpLeavesMainAsItWas) {
  auto orch = s.orch();
  const std::string main_before = trim_nl(repo.git({"rev-parse", "main"}));
  const std::string id = create_plan();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(id)));
  test::RunnerStage::wait_for_file(s.h.dir / "go.seen");
  // The three first-phase tasks have their agents up.
  for (int i = 0; i < 12000 && agent_pids().size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<pid_t> pids = agent_pids();
  ASSERT_GE(pids.size(), 6u);

  auto summary = s.h.await(orch->stop_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_THAT(summary->stopped_tasks,
              UnorderedElementsAre("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"));
  EXPECT_EQ(summary->worktree_paths.size(), 3u);
  for (pid_t pid : pids) {
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "agent " << pid << " is still there";
  }
  EXPECT_TRUE(no_sessions());
  {
    const json written = json::parse(bytes_of(plan_dir / "tasks.json"));
    ASSERT_FALSE(written.at("phases").empty());
    for (const auto& phase : written.at("phases")) {
      for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], "failed") << task["id"];
    }
  }
  auto plan = s.h.await(orch->plan_store->get_plan(id));
  EXPECT_EQ(plan->status, model::ExecutionStatus::Stopped);

  ASSERT_TRUE(s.h.await(orch->cleanup_plan_artifacts_action(id)));
  EXPECT_FALSE(fs::exists(plan_dir / "tasks.json"));
  EXPECT_FALSE(fs::exists(repo.path() / "worktrees" / "Shop"));
  EXPECT_EQ(lines({"worktree", "list"}).size(), 1u);
  EXPECT_THAT(lines({"branch", "--format=%(refname:short)"}), ElementsAre("main"));
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "main"})), main_before);
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "--abbrev-ref", "HEAD"})), "main");
}

// Paused in the first phase, resumed from tasks.json as a new execution that
// runs every task to the end, then squashed into main.
TEST_F(HeldPlanEndToEnd, PauseThenResumeRunsToTheEndAndMergesIntoMain) {
  auto orch = s.orch();
  const std::string id = create_plan();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(id)));
  test::RunnerStage::wait_for_file(s.h.dir / "go.seen");

  auto summary = s.h.await(orch->pause_plan_execution_action(id));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(s.h.await(orch->plan_store->get_plan(id))->status, model::ExecutionStatus::Paused);
  {
    const json written = json::parse(bytes_of(plan_dir / "tasks.json"));
    ASSERT_FALSE(written.at("phases").empty());
    for (const auto& phase : written.at("phases")) {
      for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], "pending") << task["id"];
    }
  }

  std::ofstream(s.h.dir / "go") << "";
  s.take_events();
  auto resumed = s.h.await(resume_plan_execution_impl(*orch, id));
  ASSERT_TRUE(resumed) << resumed.error();
  auto* continuing = std::get_if<ResumeContinuing>(&resumed->value);
  ASSERT_NE(continuing, nullptr);
  EXPECT_EQ(continuing->pending_tasks, kShopTasks.size());
  wait_for_event("PlanExecutionCompleted");
  EXPECT_EQ(events.back()["data"]["plan_execution_id"], continuing->plan_execution_id);
  EXPECT_EQ(events.back()["data"]["final_status"], "Completed");
  {
    const json written = json::parse(bytes_of(plan_dir / "tasks.json"));
    ASSERT_FALSE(written.at("phases").empty());
    for (const auto& phase : written.at("phases")) {
      for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], "completed") << task["id"];
    }
  }

  auto merged = s.h.await(merge_plan_to_base_action(*orch, continuing->plan_execution_id));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_THAT(lines({"branch", "--format=%(refname:short)"}), ElementsAre("main"));
  for (const auto& row : kShopTasks) {
    EXPECT_EQ(repo.git({"show", "main:task_" + row.id + ".txt"}), "Developer was here\n") << row.id;
  }
  EXPECT_EQ(lines({"worktree", "list"}).size(), 1u);
  EXPECT_TRUE(no_sessions());
}

// Paused in the first phase and resumed as run 2, whose agents are held in
// their turns in the same worktrees. Run 2 owns the plan's worktrees, plan
// branch and tasks.json now: a stop of the paused run 1 neither resets
// run 2's worktrees nor writes "failed" into tasks.json, and once run 2 is
// paused too, the clean-up of run 1 removes nothing of it and says so.
// Run 2 is then resumed and runs to the end.
TEST_F(HeldPlanEndToEnd, AnOlderRunLeavesTheNewerRunsWorkAlone) {
  auto orch = s.orch();
  const std::string run1 = create_plan();
  ASSERT_FALSE(run1.empty());
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(run1)));
  auto wait_for_prompts = [&](std::size_t count) {
    for (int i = 0; i < 12000 && s.work_prompts().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(s.work_prompts().size(), count);
  };
  // Run 1's three first-phase agents are in their turns.
  wait_for_prompts(3);
  ASSERT_TRUE(s.h.await(orch->pause_plan_execution_action(run1)));

  auto resumed = s.h.await(resume_plan_execution_impl(*orch, run1));
  ASSERT_TRUE(resumed) << resumed.error();
  auto* continuing = std::get_if<ResumeContinuing>(&resumed->value);
  ASSERT_NE(continuing, nullptr);
  const std::string run2 = continuing->plan_execution_id;
  // And then run 2's.
  wait_for_prompts(6);
  const fs::path task_a = repo.path() / "worktrees" / "Shop" / "task_a";
  write_bytes(task_a / "wip.txt", "run 2 at work\n");
  auto statuses = [&] {
    std::map<std::string, std::string> out;
    const json written = json::parse(bytes_of(plan_dir / "tasks.json"));
    for (const auto& phase : written.at("phases")) {
      for (const auto& task : phase["tasks"]) out[task["id"]] = task["status"];
    }
    return out;
  };
  const std::map<std::string, std::string> while_run2_works = statuses();
  EXPECT_EQ(while_run2_works.at("a"), "running");

  LogCapture logs;
  auto stopped = s.h.await(orch->stop_plan_execution_action(run1));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(bytes_of(task_a / "wip.txt"), "run 2 at work\n");
  EXPECT_EQ(statuses(), while_run2_works);
  EXPECT_EQ(s.h.await(orch->plan_store->get_plan(run2))->status, model::ExecutionStatus::Running);
  EXPECT_TRUE(logs.contains("[Plan Shutdown] Plan execution " + run1 +
                            " no longer owns its plan branch, worktrees and tasks.json: plan "
                            "execution " +
                            run2 + " ('Shop') took them over"));

  ASSERT_TRUE(s.h.await(orch->pause_plan_execution_action(run2)));
  const std::string plan_tip = trim_nl(repo.git({"rev-parse", "plan/Shop"}));
  auto refused = s.h.await(orch->cleanup_plan_artifacts_action(run1));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Plan execution " + run1 + " no longer owns "));
  EXPECT_TRUE(fs::exists(plan_dir / "tasks.json"));
  EXPECT_TRUE(fs::exists(task_a));
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "plan/Shop"})), plan_tip);
  EXPECT_THAT(lines({"branch", "--format=%(refname:short)"}), Contains("worktree/Shop/task_a"));

  // Run 2 can still be resumed, and runs to the end.
  std::ofstream(s.h.dir / "go") << "";
  events.clear();
  s.take_events();
  auto again = s.h.await(resume_plan_execution_impl(*orch, run2));
  ASSERT_TRUE(again) << again.error();
  auto* run3 = std::get_if<ResumeContinuing>(&again->value);
  ASSERT_NE(run3, nullptr);
  wait_for_event("PlanExecutionCompleted");
  EXPECT_EQ(events.back()["data"]["plan_execution_id"], run3->plan_execution_id);
  EXPECT_EQ(events.back()["data"]["final_status"], "Completed");
  for (const auto& row : kShopTasks) {
    EXPECT_EQ(repo.git({"show", "plan/Shop:task_" + row.id + ".txt"}), "Developer was here\n")
        << row.id;
  }
}

// Agents that die in their first turn, with no stop or pause: the first
// phase's tasks fail, nothing that depends on them starts, and the plan
// ends Failed rather than waiting for tasks that will never finish.
class CrashingPlanEndToEnd : public PlanEndToEnd {
 protected:
  void SetUp() override { stage({{"WORK_AGENT_CRASH", "1"}}); }
};

TEST_F(CrashingPlanEndToEnd, AnAgentThatDiesFailsItsTaskAndThePlan) {
  auto orch = s.orch();
  const std::string id = create_plan();
  ASSERT_FALSE(id.empty());
  s.take_events();
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(id)));
  wait_for_event("PlanExecutionCompleted");

  EXPECT_EQ(events.back()["data"]["final_status"], "Failed");
  for (const auto& row : kShopTasks) {
    const bool first_phase = row.depends_on.empty();
    EXPECT_EQ(index_of("PlanTaskFailed", row.id) < events.size(), first_phase) << row.id;
    EXPECT_EQ(index_of("PlanTaskStarted", row.id) < events.size(), first_phase) << row.id;
  }
  EXPECT_EQ(s.h.await(orch->plan_store->get_plan(id))->status, model::ExecutionStatus::Failed);
  const json file = json::parse(bytes_of(plan_dir / "tasks.json"));
  for (const auto& phase : file["phases"]) {
    for (const auto& task : phase["tasks"]) {
      if (task["depends_on"].empty()) {
        EXPECT_EQ(task["status"], "failed") << task["id"];
      }
    }
  }
}

}  // namespace
}  // namespace velkor::workflow
