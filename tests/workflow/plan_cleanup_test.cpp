// The clean-up of a plan's artifacts in a real repository (task worktrees
// and their branches, the plan branch, tasks.json), and the three commands
// that stop, pause and clean up a plan, from a local window and from a
// remote one through the daemon's server.
#include <filesystem>
#include <memory>
#include <optional>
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
