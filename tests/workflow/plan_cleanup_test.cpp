// The clean-up of a plan's artifacts in a real repository (task worktrees
// and their branches, the plan branch, tasks.json), and the three commands
// that stop, pause and clean up a plan, from a local window and from a
// remote one through the daemon's server.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "handler/services.h"
#include "orchestrator_fixture.h"
#include "proto/messages.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "workflow/commands/plan_controller_commands.h"
#include "workflow/plan_commands.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

model::PlanTask task_in(std::string id, std::optional<std::string> worktree = std::nullopt) {
  model::PlanTask task;
  task.task_id = std::move(id);
  task.title = "Task " + task.task_id;
  task.status = model::PlanTaskStatus::Completed;
  task.worktree_path = std::move(worktree);
  return task;
}

class PlanCleanup : public ::testing::Test {
 protected:
  std::string add_plan(std::vector<model::PlanTask> tasks, std::optional<std::string> plan_branch,
                       std::string plan_path = "") {
    if (plan_path.empty()) plan_path = (plan_dir.path() / "plan.md").string();
    auto plan = model::PlanExecution::create("plan-1", plan_path, "Plan", co.path().string());
    for (auto& task : tasks) plan.tasks[task.task_id] = task;
    plan.plan_branch = std::move(plan_branch);
    plan.base_branch = "main";
    plan.calculate_statistics();
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->create_plan(plan)));
    return plan.id;
  }
  bool has_branch(const std::string& name) {
    return !co.repo.git({"branch", "--list", name}).empty();
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  Checkout co;
  velkor::test::TempDir plan_dir;
  fs::path tasks_file = plan_dir.path() / "tasks.json";
};

TEST_F(PlanCleanup, RemovesWorktreesPlanBranchAndTasksJson) {
  auto a = f.run(git::create_worktree(co.path(), "a", "Plan", std::nullopt));
  auto b = f.run(git::create_worktree(co.path(), "b", "Plan", std::nullopt));
  ASSERT_TRUE(a && b);
  co.repo.git({"branch", "plan/Plan"});
  co.repo.git({"checkout", "-q", "plan/Plan"});
  write_bytes(tasks_file, R"({"phases": []})");
  const std::string id = add_plan({task_in("a", *a), task_in("b", *b), task_in("c")}, "plan/Plan");

  LogCapture logs;
  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(*b));
  EXPECT_FALSE(has_branch("worktree/Plan/task_a"));
  EXPECT_FALSE(has_branch("worktree/Plan/task_b"));
  EXPECT_FALSE(has_branch("plan/Plan"));
  EXPECT_EQ(trim_nl(co.repo.git({"branch", "--show-current"})), "main");
  EXPECT_FALSE(fs::exists(tasks_file));
  EXPECT_TRUE(logs.contains("[cleanup_plan_artifacts] Deleted " + tasks_file.string()));
  // The record stays as it was.
  auto plan = *f.run(f.orchestrator->plan_store->get_plan(id));
  EXPECT_EQ(plan.tasks.at("a").worktree_path, *a);
  EXPECT_EQ(plan.plan_branch, "plan/Plan");

  auto unknown = f.run(f.orchestrator->cleanup_plan_artifacts_action("plan-exec-none"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Plan not found");
}

// Every removal is tried; the failures come back together, in order.
TEST_F(PlanCleanup, FailuresAreGatheredIntoOneError) {
  write_bytes(tasks_file, "{}");
  const std::string id = add_plan({task_in("a", std::string("/x/a\0", 5)),
                                   task_in("b", std::string("/x/\0b", 5)), task_in("c")},
                                  "-plan");
  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_FALSE(cleaned);
  EXPECT_THAT(cleaned.error(),
              StartsWith("Cleanup partial: 3 task(s) failed — a: Worktree path contains a NUL "
                         "byte; b: Worktree path contains a NUL byte; plan branch '-plan': "));
  EXPECT_THAT(cleaned.error(), HasSubstr("Invalid branch name '-plan'"));
  // tasks.json goes all the same.
  EXPECT_FALSE(fs::exists(tasks_file));
}

// A plan that completed normally: each task's merge already removed its
// worktree and task branch, which the record still names. They count as
// removed; so does the plan branch once it is gone too (a second clean-up).
TEST_F(PlanCleanup, WhatIsAlreadyGoneCountsAsRemoved) {
  auto a = f.run(git::create_worktree(co.path(), "a", "Plan", std::nullopt));
  auto b = f.run(git::create_worktree(co.path(), "b", "Plan", std::nullopt));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(f.run(git::remove_worktree(co.path(), "a", *a)));
  ASSERT_TRUE(f.run(git::remove_worktree(co.path(), "b", *b)));
  ASSERT_FALSE(has_branch("worktree/Plan/task_a"));
  co.repo.git({"branch", "plan/Plan"});
  write_bytes(tasks_file, R"({"phases": []})");
  const std::string id = add_plan({task_in("a", *a), task_in("b", *b)}, "plan/Plan");

  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(has_branch("plan/Plan"));
  EXPECT_FALSE(fs::exists(tasks_file));

  auto again = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_TRUE(again) << again.error();
}

// While an execution over the same plan folder or plan branch runs (a
// resume or rerun beside the paused original, or the plan itself), its
// worktrees, branches and tasks.json are in use: the clean-up is refused
// and removes nothing.
TEST_F(PlanCleanup, RefusedWhileAnExecutionOverThePlanRuns) {
  auto a = f.run(git::create_worktree(co.path(), "a", "Plan", std::nullopt));
  ASSERT_TRUE(a);
  co.repo.git({"branch", "plan/Plan"});
  write_bytes(tasks_file, R"({"phases": []})");
  auto record = [&](const std::string& id, const fs::path& plan_path,
                    model::ExecutionStatus status) {
    auto plan = model::PlanExecution::create(id, plan_path.string(), "Plan", co.path().string());
    plan.tasks["a"] = task_in("a", *a);
    plan.plan_branch = "plan/Plan";
    plan.base_branch = "main";
    plan.status = status;
    EXPECT_TRUE(f.run(f.orchestrator->plan_store->create_plan(plan)));
  };
  velkor::test::TempDir other_folder;
  record("plan-exec-older", plan_dir.path() / "plan.md", model::ExecutionStatus::Paused);
  record("plan-exec-newer", plan_dir.path() / "plan.md", model::ExecutionStatus::Running);
  record("plan-exec-elsewhere", other_folder.path() / "plan.md", model::ExecutionStatus::Paused);
  const std::string newer_runs =
      "Plan execution plan-exec-newer is still running: pause or stop it first";

  struct Case {
    std::string cleaned;
    std::string error;
  };
  const std::vector<Case> cases = {{"plan-exec-older", newer_runs},
                                   {"plan-exec-newer", newer_runs},
                                   {"plan-exec-elsewhere", newer_runs}};
  for (const Case& c : cases) {
    auto refused = f.run(f.orchestrator->cleanup_plan_artifacts_action(c.cleaned));
    ASSERT_FALSE(refused) << c.cleaned;
    EXPECT_EQ(refused.error(), c.error) << c.cleaned;
  }
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(has_branch("worktree/Plan/task_a"));
  EXPECT_TRUE(has_branch("plan/Plan"));
  EXPECT_TRUE(fs::exists(tasks_file));

  // Once nothing runs, the newest of them owns the worktree and the plan
  // branch: only its clean-up removes them.
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->update_plan_status(
      "plan-exec-newer", model::ExecutionStatus::Paused)));
  auto refused = f.run(f.orchestrator->cleanup_plan_artifacts_action("plan-exec-older"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Plan execution plan-exec-older no longer owns "));
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_TRUE(has_branch("plan/Plan"));
  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action("plan-exec-elsewhere"));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(has_branch("plan/Plan"));
}

// Run 1 of a plan was paused and resumed as run 2, which then completed or
// paused in its turn. Everything over the plan folder is run 2's now (its
// merged result on the plan branch, its worktrees, tasks.json): the
// clean-up of run 1 removes none of it and says why, so a paused run 2 can
// still be resumed. The clean-up of run 2 removes it all, with the worktree
// run 1 left for a task that did not run again.
TEST_F(PlanCleanup, AnOlderRunLeavesWhatTheNewerRunTookOver) {
  for (const model::ExecutionStatus newer_status :
       {model::ExecutionStatus::Completed, model::ExecutionStatus::Paused}) {
    SCOPED_TRACE(name_of(newer_status));
    velkor::test::TempDir folder;
    const fs::path plan_path = folder.path() / "plan.md";
    const fs::path tasks = folder.path() / "tasks.json";
    write_bytes(tasks, R"({"phases": []})");
    auto a = f.run(git::create_worktree(co.path(), "a", "Plan", std::nullopt));
    auto b = f.run(git::create_worktree(co.path(), "b", "Plan", std::nullopt));
    ASSERT_TRUE(a && b);
    co.repo.git({"branch", "plan/Plan"});
    const std::string run1 = "plan-exec-1-" + std::string(name_of(newer_status));
    const std::string run2 = "plan-exec-2-" + std::string(name_of(newer_status));
    for (const auto& [id, status] :
         {std::pair(run1, model::ExecutionStatus::Paused), std::pair(run2, newer_status)}) {
      auto plan = model::PlanExecution::create(id, plan_path.string(), "Plan", co.path().string());
      plan.tasks["a"] = task_in("a", *a);
      plan.tasks["b"] = task_in("b", id == run1 ? std::optional<std::string>(*b) : std::nullopt);
      plan.plan_branch = "plan/Plan";
      plan.base_branch = "main";
      plan.status = status;
      ASSERT_TRUE(f.run(f.orchestrator->plan_store->create_plan(plan)));
    }

    auto refused = f.run(f.orchestrator->cleanup_plan_artifacts_action(run1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Plan execution " + run1 +
                                   " no longer owns its plan branch, worktrees and tasks.json: "
                                   "plan execution " +
                                   run2 + " ('Plan') took them over: clean that one up instead");
    EXPECT_TRUE(fs::exists(*a));
    EXPECT_TRUE(fs::exists(*b));
    EXPECT_TRUE(has_branch("worktree/Plan/task_a"));
    EXPECT_TRUE(has_branch("plan/Plan"));
    EXPECT_TRUE(fs::exists(tasks));

    auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(run2));
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_FALSE(fs::exists(*a));
    EXPECT_FALSE(fs::exists(*b));
    EXPECT_FALSE(has_branch("worktree/Plan/task_b"));
    EXPECT_FALSE(has_branch("plan/Plan"));
    EXPECT_FALSE(fs::exists(tasks));
  }
}

// What an earlier process left of plan "eplan" in `co`: the plan branch one
// commit (task A's work) ahead of main; task B's worktree on its branch
// with a commit, an uncommitted edit and an untracked file; tasks.json
// saying the plan and B run, A completed, with their worktrees and
// branches.
struct LeftRun {
  std::string a_work;
  std::string b_work;
  fs::path b_worktree;
};

LeftRun leave_an_earlier_run(Checkout& co, const fs::path& tasks_file) {
  LeftRun left;
  co.repo.git({"checkout", "-q", "-b", "plan/eplan"});
  co.repo.write_file("src/e1.txt", "e1 of the OLD run\n");
  left.a_work = co.repo.commit("task A of the old run");
  co.repo.git({"checkout", "-q", "main"});
  left.b_worktree = co.path() / "worktrees" / "eplan" / "task_B";
  co.repo.git({"worktree", "add", "-q", "-b", "worktree/eplan/task_B", left.b_worktree.string(),
               "plan/eplan"});
  write_bytes(left.b_worktree / "src" / "b.txt", "B's commit\n");
  co.repo.git({"-C", left.b_worktree.string(), "add", "-A"});
  co.repo.git({"-C", left.b_worktree.string(), "commit", "-q", "-m", "task B's work"});
  left.b_work = co.rev("worktree/eplan/task_B");
  write_bytes(left.b_worktree / "README.md", "B's uncommitted edit\n");
  write_bytes(left.b_worktree / "notes.txt", "B's untracked file\n");
  const nlohmann::json tasks = {
      {"status", "running"},
      {"phases",
       {{{"tasks",
          {{{"id", "A"},
            {"title", "A"},
            {"status", "completed"},
            {"worktree_path", (co.path() / "worktrees" / "eplan" / "task_A").string()},
            {"branch", "worktree/eplan/task_A"}},
           {{"id", "B"},
            {"title", "B"},
            {"status", "running"},
            {"depends_on", {"A"}},
            {"worktree_path", left.b_worktree.string()},
            {"branch", "worktree/eplan/task_B"}}}}}}}};
  write_bytes(tasks_file, tasks.dump(2));
  return left;
}

constexpr model::ExecutionLimits kCleanupLimits{4, 0, 0, 60};

// What the page does after a restart: reads tasks.json and registers the
// plan with base main.
std::string register_from_tasks_json(OrchestratorFixture& f, const fs::path& plan_path,
                                     const fs::path& cwd) {
  const fs::path tasks_file = plan_path.parent_path() / "tasks.json";
  auto tasks = model::read_tasks_from_json_file(tasks_file.string());
  if (!tasks) throw std::runtime_error(tasks.error());
  auto id = f.run(create_plan_execution_impl(*f.orchestrator, plan_path.string(), *tasks,
                                             cwd.string(), kCleanupLimits, "main", std::nullopt));
  if (!id) throw std::runtime_error(id.error());
  return *id;
}

// After a restart the new execution's record knows nothing of the earlier
// run's worktrees and branches: the clean-up removes what tasks.json
// records (each one's work kept under a backup ref and announced) and only
// then deletes tasks.json. What it may not remove (a worktree path outside
// the repository's worktrees, a branch that is no task branch of the plan)
// it leaves, names, and keeps tasks.json, the record of it.
TEST_F(PlanCleanup, AfterARestartTheCleanUpRemovesWhatTasksJsonRecords) {
  const fs::path plan_path = plan_dir.path() / "eplan" / "plan.md";
  const fs::path eplan_tasks = plan_dir.path() / "eplan" / "tasks.json";
  const LeftRun left = leave_an_earlier_run(co, eplan_tasks);
  const std::string id = register_from_tasks_json(f, plan_path, co.path());
  EXPECT_EQ(f.run(f.orchestrator->plan_store->get_plan(id))->plan_branch, std::nullopt);
  (void)f.events();

  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(fs::exists(left.b_worktree));
  EXPECT_FALSE(has_branch("worktree/eplan/task_B"));
  EXPECT_FALSE(has_branch("plan/eplan"));
  EXPECT_EQ(co.repo.git({"worktree", "list", "--porcelain"}).find("task_B"), std::string::npos);
  EXPECT_FALSE(fs::exists(eplan_tasks));
  // Everything is kept: A's work on the plan branch, B's commit, its edit
  // and its untracked file; and each backup was announced.
  const std::string backups =
      co.repo.git({"for-each-ref", "--format=%(refname)", "refs/velkor-backup/"});
  bool a_kept = false, b_kept = false, edit_kept = false, untracked_kept = false;
  std::istringstream refs(backups);
  for (std::string ref; std::getline(refs, ref);) {
    a_kept |= co.repo.run_git({"merge-base", "--is-ancestor", left.a_work, ref}).status == 0;
    b_kept |= co.repo.run_git({"merge-base", "--is-ancestor", left.b_work, ref}).status == 0;
    edit_kept |= co.repo.run_git({"show", ref + ":README.md"}).out == "B's uncommitted edit\n";
    untracked_kept |= co.repo.run_git({"show", ref + ":notes.txt"}).out == "B's untracked file\n";
  }
  EXPECT_TRUE(a_kept && b_kept && edit_kept && untracked_kept) << backups;
  std::set<std::string> announced;
  for (const auto& event : OrchestratorFixture::of_type(f.events(), "TaskWorkKept")) {
    announced.insert(event["data"]["task_id"].get<std::string>());
    EXPECT_EQ(co.repo
                  .run_git({"rev-parse", "--verify", "-q",
                            event["data"]["backup_ref"].get<std::string>()})
                  .status,
              0)
        << event;
  }
  // (A's work is kept by B's backup, which holds it: no second backup.)
  EXPECT_EQ(announced, (std::set<std::string>{"B"}));

  // Again, with tasks.json naming a worktree outside the repository's
  // worktrees (the user's own folder) and a branch that is no task branch
  // of the plan: both are left as they are and named, tasks.json stays.
  const LeftRun again = leave_an_earlier_run(co, eplan_tasks);
  nlohmann::json tasks = nlohmann::json::parse(bytes_of(eplan_tasks));
  tasks["phases"][0]["tasks"][1]["worktree_path"] = (co.path() / "src").string();
  tasks["phases"][0]["tasks"][0]["branch"] = "main";
  write_bytes(eplan_tasks, tasks.dump(2));
  const std::string second = register_from_tasks_json(f, plan_path, co.path());
  auto partial = f.run(f.orchestrator->cleanup_plan_artifacts_action(second));
  ASSERT_FALSE(partial);
  EXPECT_THAT(partial.error(), HasSubstr("B: "));
  EXPECT_THAT(partial.error(), HasSubstr((co.path() / "src").string()));
  EXPECT_THAT(partial.error(),
              HasSubstr("A: branch 'main' is no task branch of this plan (worktree/eplan/…): "
                        "left as it is"));
  EXPECT_THAT(partial.error(), HasSubstr("tasks.json is kept"));
  EXPECT_TRUE(fs::exists(eplan_tasks));
  EXPECT_EQ(bytes_of(co.path() / "src" / "app.txt"), "line 1\nline 2\nline 3\n");
  EXPECT_TRUE(has_branch("main"));
  EXPECT_FALSE(has_branch("plan/eplan"));
  EXPECT_TRUE(fs::exists(again.b_worktree));  // not named any more: not the clean-up's
}

// A new plan written into a folder whose plan branch another run left:
// when no task of the new plan is recorded completed, that branch's work
// is kept under a backup ref (announced) and the plan starts afresh from
// its base; main never gets the old run's work through it. When tasks.json
// records tasks that run completed, the plan goes on from the branch that
// holds their work, and the log says so.
TEST_F(PlanCleanup, ANewPlanNeverBuildsOnAnotherRunsPlanBranch) {
  struct Case {
    const char* name;
    const char* a_status;
    bool resumed;
  } cases[] = {{"a new plan", "pending", false},
               {"a plan whose task A completed", "completed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrchestratorFixture run;
    Checkout repo;
    velkor::test::TempDir folder;
    repo.repo.git({"checkout", "-q", "-b", "plan/eplan"});
    repo.repo.write_file("src/e1.txt", "e1 of the OLD run\n");
    const std::string old_work = repo.repo.commit("task A of the old run");
    repo.repo.git({"checkout", "-q", "main"});
    const fs::path plan_path = folder.path() / "eplan" / "plan.md";
    const nlohmann::json tasks = {{"phases",
                                   {{{"tasks",
                                      {{{"id", "A"}, {"title", "A"}, {"status", c.a_status}},
                                       {{"id", "B"}, {"title", "B"}, {"depends_on", {"A"}}}}}}}}};
    write_bytes(folder.path() / "eplan" / "tasks.json", tasks.dump(2));
    const std::string id = register_from_tasks_json(run, plan_path, repo.path());
    LogCapture logs;
    auto started = run.run(run.orchestrator->start_plan_execution(id));
    ASSERT_TRUE(started) << started.error();
    const auto events = run.events();

    const bool holds_old_work =
        repo.repo.run_git({"merge-base", "--is-ancestor", old_work, "plan/eplan"}).status == 0;
    EXPECT_EQ(holds_old_work, c.resumed);
    const std::string resumed = "Plan branch plan/eplan was left by an earlier run of plan " + id +
                                " whose completed tasks (A) it holds: the plan goes on from it (" +
                                old_work + ")";
    EXPECT_EQ(logs.contains(resumed), c.resumed);
    if (c.resumed) continue;
    EXPECT_EQ(repo.repo.run_git({"merge-base", "--is-ancestor", "main", "plan/eplan"}).status, 0);
    std::vector<nlohmann::json> kept;
    for (const auto& event : OrchestratorFixture::of_type(events, "TaskWorkKept")) {
      if (event["data"]["task_id"] == "") kept.push_back(event);
    }
    ASSERT_EQ(kept.size(), 1u);
    const std::string ref = kept[0]["data"]["backup_ref"];
    EXPECT_EQ(repo.rev(ref), old_work);
  }
}

// A tasks.json that is a link is not followed: its target survives, and the
// clean-up says that it did not delete the file.
TEST_F(PlanCleanup, TasksJsonLinkIsNotFollowed) {
  velkor::test::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious.json";
  write_bytes(target, "keep me");
  fs::create_symlink(target, tasks_file);
  const std::string id = add_plan({task_in("a")}, std::nullopt);

  LogCapture logs;
  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "Cleanup partial: 1 task(s) failed — tasks.json: could not delete " +
                                 tasks_file.string() + ": it is a symbolic link");
  EXPECT_EQ(bytes_of(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(tasks_file));
  EXPECT_TRUE(logs.contains("[cleanup_plan_artifacts] failed to delete " + tasks_file.string() +
                            ": it is a symbolic link"));
}

TEST_F(PlanCleanup, PlanPathWithNulIsRefused) {
  write_bytes(tasks_file, "{}");
  const std::string id = add_plan({task_in("a")}, std::nullopt,
                                  (plan_dir.path() / std::string("pl\0an.md", 7)).string());
  auto cleaned = f.run(f.orchestrator->cleanup_plan_artifacts_action(id));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "plan path contains a NUL byte");
  EXPECT_TRUE(fs::exists(tasks_file));
}

// The three commands give the same answers from a local window (this
// process's orchestrator) and from a remote one (the daemon's).
class PlanShutdownCommands : public ::testing::Test {
 protected:
  PlanShutdownCommands() {
    h.manage(std::make_shared<handler::Services>(
        handler::Services{f.acp, f.sink, f.orchestrator, nullptr, {}}));
    h.manage(projects);
    h.manage(client);
    register_plan_controller_commands(h.registry());
    projects->set_remote("remote", {local_root.path().string(), remote_root.path().string()});
  }

  // The same plan in `orchestrator`'s store: one open task, one done.
  std::string add_plan(WorkflowOrchestrator& orchestrator) {
    auto plan = model::PlanExecution::create("plan-exec-1", (plan_dir.path() / "plan.md").string(),
                                             "Plan", plan_dir.path().string());
    model::PlanTask open;
    open.task_id = "open";
    model::PlanTask done;
    done.task_id = "done";
    done.status = model::PlanTaskStatus::Completed;
    done.worktree_path = "/r/worktrees/Plan/task_done";
    plan.tasks = {{"open", open}, {"done", done}};
    plan.plan_branch = "plan/Plan";
    plan.calculate_statistics();
    EXPECT_TRUE(h.await(orchestrator.plan_store->create_plan(plan)));
    return plan.id;
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  velkor::test::CommandHarness h;
  velkor::test::TempDir plan_dir, local_root, remote_root;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
};

TEST_F(PlanShutdownCommands, LocalAndRemoteAnswersMatch) {
  velkor::test::InProcessDaemon daemon;
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  const auto& served = daemon.services().orchestrator;
  ASSERT_NE(served, nullptr);

  add_plan(*f.orchestrator);
  add_plan(*served);
  // A pause, then a stop that finds the paused task open again.
  for (const std::string command : {"pause_plan_execution", "stop_plan_execution"}) {
    SCOPED_TRACE(command);
    const json args = {{"planExecutionId", "plan-exec-1"}};
    auto local = h.run_ordered(command, args, "main");
    auto remote = h.run_ordered(command, args, "remote");
    ASSERT_TRUE(local) << local.error();
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ(local->dump(), remote->dump());
    const nlohmann::ordered_json expected = {{"planExecutionId", "plan-exec-1"},
                                             {"planTitle", "Plan"},
                                             {"planPath", (plan_dir.path() / "plan.md").string()},
                                             {"planBranch", "plan/Plan"},
                                             {"baseBranch", nullptr},
                                             {"cwd", plan_dir.path().string()},
                                             {"stoppedTasks", {"open"}},
                                             {"worktreePaths", {"/r/worktrees/Plan/task_done"}}};
    EXPECT_EQ(local->dump(), expected.dump());
    const auto want = command == "stop_plan_execution" ? model::ExecutionStatus::Stopped
                                                       : model::ExecutionStatus::Paused;
    EXPECT_EQ(h.await(f.orchestrator->plan_store->get_plan("plan-exec-1"))->status, want);
    EXPECT_EQ(h.await(served->plan_store->get_plan("plan-exec-1"))->status, want);
  }

  for (const std::string command :
       {"pause_plan_execution", "stop_plan_execution", "cleanup_plan_artifacts"}) {
    for (const std::string window : {"main", "remote"}) {
      auto unknown = h.run(command, {{"planExecutionId", "plan-exec-none"}}, window);
      ASSERT_FALSE(unknown) << command << " " << window;
      EXPECT_EQ(unknown.error(), "Plan not found");
    }
  }
}

TEST_F(PlanShutdownCommands, CleanupAnswersNullOnSuccess) {
  velkor::test::InProcessDaemon daemon;
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  for (const std::string window : {"main", "remote"}) {
    auto& orchestrator = window == "main" ? *f.orchestrator : *daemon.services().orchestrator;
    auto plan = model::PlanExecution::create("plan-exec-2", (plan_dir.path() / "plan.md").string(),
                                             "Plan", plan_dir.path().string());
    ASSERT_TRUE(h.await(orchestrator.plan_store->create_plan(plan)));
    write_bytes(plan_dir.path() / "tasks.json", "{}");
    auto cleaned = h.run("cleanup_plan_artifacts", {{"planExecutionId", "plan-exec-2"}}, window);
    ASSERT_TRUE(cleaned) << window << ": " << cleaned.error();
    EXPECT_EQ(*cleaned, json(nullptr));
    EXPECT_FALSE(fs::exists(plan_dir.path() / "tasks.json"));
  }
}

// The daemon executable serves the three requests (here without a plan of
// that id): the error comes back as its Err reply.
TEST(PlanShutdownOnTheDaemon, UnknownPlanIsAnErrReply) {
  velkor::test::CommandHarness h;
  velkor::test::DaemonProcess daemon;
  auto client = std::make_shared<remote::WsClient>();
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  const std::vector<proto::WsRequest> requests = {
      proto::ops::StopPlanExecution{"plan-exec-none"},
      proto::ops::PausePlanExecution{"plan-exec-none"},
      proto::ops::CleanupPlanArtifacts{"plan-exec-none"}};
  for (const auto& request : requests) {
    auto reply = h.await(client->call(request));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, proto::WsResponse::error("Plan not found")) << daemon.output();
  }
}

}  // namespace
}  // namespace velkor::workflow
