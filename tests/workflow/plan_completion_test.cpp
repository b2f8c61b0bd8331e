// The completion of a plan task on real repositories (a main checkout with a
// bare origin, the plan branch, real task worktrees): the merge into the
// plan branch, the records and events it leaves, the tasks it unblocks and
// the plan's end. The orchestrator here has no agent files, so a dependent
// that gets launched fails at once in its coordinator loop. The last test
// runs a whole plan with scripted agents from its start.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "orchestrator_fixture.h"
#include "runner_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

// A started plan "Plan" on the checkout with the plan branch "plan/Plan" off
// main, its tasks listed in tasks.json; tasks are put into the state a
// launch leaves them in by `run_task`.
class PlanCompletion : public ::testing::Test {
 protected:
  PlanCompletion() : f(usage) {}

  void SetUp() override {
    add_bare_origin(co.repo, origin.path());
    co.repo.branch("plan/Plan");
  }

  std::string start(const std::vector<model::TaskDefinition>& tasks) {
    json listed = json::array();
    for (const auto& t : tasks) listed.push_back({{"id", t.id}});
    json root = json::object();
    root["phases"] = json::array({json{{"tasks", listed}}});
    write_bytes(plan_dir.path() / "tasks.json", root.dump());
    auto id = f.run(f.orchestrator->create_plan_execution((plan_dir.path() / "plan.md").string(),
                                                          "Plan", co.path().string(), tasks,
                                                          std::nullopt, std::nullopt));
    EXPECT_TRUE(id);
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(*id)));
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_plan_branch(*id, "plan/Plan", "main")));
    return *id;
  }

  // The task as a launch leaves it: Running, linked to "exec-<task>", in a
  // worktree off the plan branch whose path is returned (or in the checkout
  // when `worktree` is false).
  fs::path run_task(const std::string& id, const std::string& task, bool worktree = true) {
    fs::path path;
    if (worktree) {
      auto made = f.run(git::create_worktree(co.path(), task, "Plan", "plan/Plan"));
      EXPECT_TRUE(made) << made.error();
      path = *made;
      EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_task_worktree(id, task, path.string())));
    }
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->set_workflow_for_task(id, task, "exec-" + task)));
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->update_plan_task_status(
        id, task, model::PlanTaskStatus::Running)));
    return path;
  }

  // Work committed in the worktree as an agent would.
  void commit_in(const fs::path& worktree, const std::string& file, const std::string& text) {
    write_bytes(worktree / file, text);
    co.repo.git({"-C", worktree.string(), "add", "-A"});
    co.repo.git({"-C", worktree.string(), "commit", "-q", "-m", "work on " + file});
  }

  VoidResult complete(const std::string& id, const std::string& task) {
    return f.run(f.orchestrator->on_task_workflow_completed(id, task, "exec-" + task));
  }
  model::PlanExecution plan(const std::string& id) {
    return *f.run(f.orchestrator->plan_store->get_plan(id));
  }
  json task_entry(const std::string& task) {
    const json root = json::parse(bytes_of(plan_dir.path() / "tasks.json"));
    for (const auto& t : root["phases"][0]["tasks"]) {
      if (t["id"] == task) return t;
    }
    return nullptr;
  }
  bool branch_exists(const std::string& name) {
    return co.repo.run_git({"rev-parse", "-q", "--verify", "refs/heads/" + name}).status == 0;
  }

  EngineGitEnv git_env;
  std::shared_ptr<model::WorkflowUsageMap> usage = std::make_shared<model::WorkflowUsageMap>();
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir origin;
  velkor::test::TempDir plan_dir;
};

// A task that ran in the checkout is recorded and its dependent started;
// nothing is committed or merged.
TEST_F(PlanCompletion, TaskWithoutWorktreeCompletesAndStartsItsDependent) {
  const std::string id = start({plan_task_def("a"), plan_task_def("b", {"a"})});
  run_task(id, "a", false);
  const std::string plan_head = co.rev("plan/Plan");

  ASSERT_TRUE(complete(id, "a"));

  auto events = f.events();
  EXPECT_THAT(event_types(events), Not(Contains("TaskMerging")));
  EXPECT_THAT(event_types(events), Not(Contains("WorktreeMerged")));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "PlanTaskCompleted");
  EXPECT_EQ(events[1],
            (json{{"type", "PlanTasksUnblocked"},
                  {"data", {{"plan_execution_id", id}, {"unblocked_task_ids", {"b"}}}}}));
  auto started = OrchestratorFixture::of_type(events, "PlanTaskStarted");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["data"]["task_id"], "b");
  EXPECT_EQ(task_entry("a")["status"], "completed");
  EXPECT_EQ(plan(id).tasks.at("a").status, model::PlanTaskStatus::Completed);
  EXPECT_EQ(co.rev("plan/Plan"), plan_head);
}

// The agents' commit and their leftovers (auto-committed) reach the plan
// branch through a merge commit; the worktree and its branch go, and the
// plan of one task ends Completed.
TEST_F(PlanCompletion, CleanMergeCommitsLeftoversAndRemovesTheWorktree) {
  LogCapture logs;
  const std::string id = start({plan_task_def("a")});
  const fs::path worktree = run_task(id, "a");
  commit_in(worktree, "a.txt", "from the agent\n");
  write_bytes(worktree / "left.txt", "left over\n");
  usage->record_turn("workflow-exec-a-a-coordinator");
  usage->record_turn("workflow-exec-a-a-coordinator");

  ASSERT_TRUE(complete(id, "a"));

  EXPECT_EQ(f.events(),
            (std::vector<json>{
                {{"type", "TaskMerging"}, {"data", {{"plan_execution_id", id}, {"task_id", "a"}}}},
                {{"type", "WorktreeMerged"},
                 {"data",
                  {{"plan_execution_id", id},
                   {"task_id", "a"},
                   {"had_conflict", false},
                   {"conflict_files", json::array()}}}},
                {{"type", "PlanTaskCompleted"},
                 {"data",
                  {{"plan_execution_id", id},
                   {"task_id", "a"},
                   {"workflow_execution_id", "exec-a"},
                   {"coordinator_turns", 2}}}},
                {{"type", "PlanExecutionCompleted"},
                 {"data", {{"plan_execution_id", id}, {"final_status", "Completed"}}}}}));

  EXPECT_EQ(co.repo.git({"log", "--format=%s", "plan/Plan"}),
            "chore: merge worktree branch worktree/Plan/task_a\n"
            "chore: agent changes for task a\n"
            "work on a.txt\n"
            "initial\n");
  EXPECT_EQ(co.repo.git({"show", "plan/Plan:left.txt"}), "left over\n");
  EXPECT_TRUE(logs.contains("[WorktreeManager] Auto-committed changes for task a"));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(branch_exists("worktree/Plan/task_a"));
  EXPECT_EQ(task_entry("a")["status"], "completed");
  EXPECT_EQ(plan(id).status, model::ExecutionStatus::Completed);
  EXPECT_FALSE(f.orchestrator->is_task_completing(id, "a"));
}

// A merge that cannot be made (the plan branch cannot be checked out) and
// an auto-commit that fails (a hook refuses it) both fail the task: its
// worktree stays with the work, nothing of it reaches the plan branch, and
// the plan, in which nothing else can run, ends Failed. A dependent of the
// failed task keeps its tasks.json entry as it was.
TEST_F(PlanCompletion, FailedMergeKeepsTheWorktreeAndEndsThePlan) {
  struct Case {
    std::string name;
    std::string task;
    std::optional<std::string> dependent;
    bool refuse_commits;
  };
  // The hook of the second case stays for good: it comes last. Each failure
  // names its step.
  for (const Case& c :
       {Case{"merge fails", "m", std::nullopt, false}, Case{"commit fails", "c", "d", true}}) {
    std::vector<model::TaskDefinition> tasks = {plan_task_def(c.task)};
    if (c.dependent) tasks.push_back(plan_task_def(*c.dependent, {c.task}));
    const std::string id = start(tasks);
    const fs::path worktree = run_task(id, c.task);
    commit_in(worktree, "work.txt", "work\n");
    write_bytes(worktree / "left.txt", "uncommitted\n");
    const std::string plan_head = co.rev("plan/Plan");
    if (c.refuse_commits) {
      const fs::path hook = co.path() / ".git" / "hooks" / "pre-commit";
      write_bytes(hook, "#!/bin/sh\nexit 1\n");
      fs::permissions(hook, fs::perms::owner_all);
    } else {
      ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_plan_branch(id, "plan/gone", "main")));
    }
    LogCapture logs;

    ASSERT_TRUE(complete(id, c.task)) << c.name;

    auto events = f.events();
    std::vector<std::string> expected = {"PlanTaskFailed", "PlanExecutionCompleted"};
    if (!c.refuse_commits) expected.insert(expected.begin(), "TaskMerging");
    EXPECT_EQ(event_types(events), expected) << c.name;
    auto failed = OrchestratorFixture::of_type(events, "PlanTaskFailed");
    ASSERT_EQ(failed.size(), 1u);
    // The failing step, then git's own words.
    const std::string error = failed[0]["data"]["error"];
    const std::string step = c.refuse_commits ? "Auto-commit of the task's changes failed: "
                                              : "Merge of the task's work into plan/gone failed: ";
    EXPECT_EQ(error.rfind(step, 0), 0u) << error;
    EXPECT_GT(error.size(), step.size()) << error;
    EXPECT_EQ(events.back()["data"]["final_status"], "Failed") << c.name;
    EXPECT_EQ(plan(id).status, model::ExecutionStatus::Failed);

    EXPECT_EQ(bytes_of(worktree / "left.txt"), "uncommitted\n") << c.name;
    EXPECT_TRUE(branch_exists("worktree/Plan/task_" + c.task));
    EXPECT_EQ(co.rev("plan/Plan"), plan_head);
    EXPECT_EQ(task_entry(c.task)["status"], "failed");
    if (c.dependent) {
      EXPECT_EQ(task_entry(*c.dependent), (json{{"id", *c.dependent}}));
    }
    EXPECT_TRUE(logs.contains("[Worktree] Keeping worktree " + worktree.string()));
    EXPECT_TRUE(logs.contains((c.refuse_commits ? "[Worktree] Auto-commit failed for task "
                                                : "[Worktree] Merge error for task ") +
                              c.task + ": "))
        << c.name;
  }
}

// C needs A and B: A's completion starts nothing, B's starts C.
TEST_F(PlanCompletion, DependentOfTwoStartsWhenTheSecondCompletes) {
  const std::string id =
      start({plan_task_def("a"), plan_task_def("b"), plan_task_def("c", {"a", "b"})});
  const fs::path wa = run_task(id, "a");
  const fs::path wb = run_task(id, "b");
  commit_in(wa, "a.txt", "a\n");
  commit_in(wb, "b.txt", "b\n");

  ASSERT_TRUE(complete(id, "a"));
  EXPECT_EQ(event_types(f.events()),
            (std::vector<std::string>{"TaskMerging", "WorktreeMerged", "PlanTaskCompleted"}));
  ASSERT_TRUE(complete(id, "b"));
  auto events = f.events();
  auto unblocked = OrchestratorFixture::of_type(events, "PlanTasksUnblocked");
  ASSERT_EQ(unblocked.size(), 1u);
  EXPECT_EQ(unblocked[0]["data"]["unblocked_task_ids"], json({"c"}));
  auto started = OrchestratorFixture::of_type(events, "PlanTaskStarted");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["data"]["task_id"], "c");
  // C's worktree starts from the plan branch holding both tasks' work.
  EXPECT_EQ(co.repo.git({"show", "worktree/Plan/task_c:a.txt"}), "a\n");
  EXPECT_EQ(co.repo.git({"show", "worktree/Plan/task_c:b.txt"}), "b\n");
}

// A plan paused or stopped while its task was finishing still gets the work
// merged and recorded; its dependents are not started, and once nothing can
// run the plan ends whatever it was set to.
TEST_F(PlanCompletion, PausedOrStoppedPlanMergesButStartsNothing) {
  LogCapture logs;
  const std::string id = start({plan_task_def("a"), plan_task_def("b", {"a"})});
  const fs::path worktree = run_task(id, "a");
  commit_in(worktree, "a.txt", "a\n");
  ASSERT_TRUE(
      f.run(f.orchestrator->plan_store->update_plan_status(id, model::ExecutionStatus::Paused)));

  ASSERT_TRUE(complete(id, "a"));
  EXPECT_EQ(event_types(f.events()),
            (std::vector<std::string>{"TaskMerging", "WorktreeMerged", "PlanTaskCompleted"}));
  EXPECT_TRUE(logs.contains("[Plan Execution] Plan " + id +
                            " is no longer Running — skipping 1 unblocked task(s)"));
  EXPECT_EQ(plan(id).status, model::ExecutionStatus::Paused);
  EXPECT_EQ(co.repo.git({"show", "plan/Plan:a.txt"}), "a\n");

  const std::string stopped = start({plan_task_def("s")});
  run_task(stopped, "s", false);
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(stopped, model::ExecutionStatus::Stopped)));
  ASSERT_TRUE(complete(stopped, "s"));
  EXPECT_EQ(f.events().back(),
            (json{{"type", "PlanExecutionCompleted"},
                  {"data", {{"plan_execution_id", stopped}, {"final_status", "Completed"}}}}));
}

// A completion already under way for the task makes a second one do
// nothing; a plan the store does not know has no graph either.
TEST_F(PlanCompletion, SecondCompletionAndUnknownPlan) {
  const std::string id = start({plan_task_def("a")});
  run_task(id, "a", false);
  ASSERT_TRUE(f.orchestrator->mark_task_completing(id, "a"));
  ASSERT_TRUE(complete(id, "a"));
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(plan(id).tasks.at("a").status, model::PlanTaskStatus::Running);
  f.orchestrator->unmark_task_completing(id, "a");

  auto unknown = complete("plan-exec-missing", "a");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Plan dependency graph not found");
  EXPECT_EQ(event_types(f.events()), (std::vector<std::string>{"PlanTaskCompleted"}));
}

// A plan of two tasks, the second needing the first, run from its start by
// scripted agents: each task's agent commits in its worktree, each task is
// merged into the plan branch, and the plan ends Completed.
TEST(PlanRun, TwoTasksRunFromStartToEnd) {
  REQUIRE_NODE_AGENTS();
  EngineGitEnv git_env;
  test::RunnerStage s;
  Checkout co;
  velkor::test::TempDir plan_dir;
  s.add_worker("developer", "Developer");
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  write_bytes(plan_dir.path() / "tasks.json",
              R"({"phases": [{"tasks": [{"id": "a"}, {"id": "b", "depends_on": ["a"]}]}]})");
  auto orch = s.orch();
  auto id = s.h.await(orch->create_plan_execution(
      (plan_dir.path() / "plan.md").string(), "Plan", co.path().string(),
      {plan_task_def("a"), plan_task_def("b", {"a"})}, "main", std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(s.h.await(orch->start_plan_execution(*id)));

  auto status = [&] { return s.h.await(orch->plan_store->get_plan(*id))->status; };
  auto ended = std::vector<json>{};
  auto take_ended = [&] {
    for (auto& e : s.take_workflow_events()) {
      if (e["type"] == "PlanExecutionCompleted") ended.push_back(e);
    }
  };
  // The plan's end is stored first, its event goes out right after.
  for (int i = 0; i < 12000 && ended.empty(); ++i) {
    take_ended();
    if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status(), model::ExecutionStatus::Completed);
  take_ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["data"]["final_status"], "Completed");

  EXPECT_EQ(co.repo.git({"log", "--first-parent", "--format=%s", "plan/Plan"}),
            "chore: merge worktree branch worktree/Plan/task_b\n"
            "chore: merge worktree branch worktree/Plan/task_a\n"
            "initial\n");
  EXPECT_EQ(co.repo.git({"log", "--no-merges", "--format=%s", "plan/Plan"}),
            "Developer: edit work.txt\nDeveloper: edit work.txt\ninitial\n");
  EXPECT_EQ(co.repo.git({"show", "plan/Plan:work.txt"}),
            "Developer was here\nDeveloper was here\n");
  const json tasks = json::parse(bytes_of(plan_dir.path() / "tasks.json"))["phases"][0]["tasks"];
  EXPECT_EQ(tasks[0]["status"], "completed");
  EXPECT_EQ(tasks[1]["status"], "completed");
  EXPECT_FALSE(fs::exists(co.path() / "worktrees" / "Plan"));
}

}  // namespace
}  // namespace velkor::workflow
