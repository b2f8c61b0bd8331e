// Conflicts of a task merge resolved with the task's agent: a scripted
// resolver (tests/support/agents/resolver_agent.mjs) that merges the plan branch in
// its session's directory and keeps both sides, or one that leaves the
// conflicts, against a real checkout whose plan branch and task branch both
// changed one file. Plus the choice of the resolving agent and the refusal
// to commit a merge whose files still hold conflict markers.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/key_lock.h"
#include "git/git_engine_fixture.h"
#include "git/worktree_manager.h"
#include "git/worktree_merge.h"
#include "hanging_hook.h"
#include "orchestrator_fixture.h"
#include "runner_fixture.h"
#include "workflow/conflict_resolution.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

bool merge_in_progress(Checkout& co) {
  return co.repo.run_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status == 0;
}

// A started plan whose task "t" (Coordinator and Developer, the developer
// done) finished in its worktree with shared.txt changed, while the plan
// branch got another change of the same line. The developer's agent file
// runs the resolver.
class ConflictResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    co.repo.commit_file("shared.txt", "base\n", "shared file");
    add_bare_origin(co.repo, origin.path());
    co.repo.branch("plan/Plan");
    write_bytes(plan_dir.path() / "tasks.json", R"({"phases": [{"tasks": [{"id": "t"}]}]})");
  }

  // Stages the plan and the task's run; returns the worktree.
  fs::path stage(const std::string& mode) {
    s.write_agent_file("developer",
                       s.script("resolver", "resolver_agent.mjs",
                                {{"RESOLVER_MODE", mode}, {"RESOLVER_LOG", log.string()}}));
    auto orch = s.orch();
    model::TaskDefinition task;
    task.id = "t";
    task.title = "Task t";
    task.agents = {model::AgentType::developer()};
    auto id = s.h.await(orch->create_plan_execution((plan_dir.path() / "plan.md").string(), "Plan",
                                                    co.path().string(), {task}, std::nullopt,
                                                    std::nullopt));
    EXPECT_TRUE(id);
    plan_id = *id;
    EXPECT_TRUE(s.h.await(orch->plan_store->begin_plan(plan_id)));
    EXPECT_TRUE(s.h.await(orch->plan_store->set_plan_branch(plan_id, "plan/Plan", "main")));

    auto made = s.h.await(git::create_worktree(co.path(), "t", "Plan", "plan/Plan"));
    EXPECT_TRUE(made);
    const fs::path worktree = *made;
    EXPECT_TRUE(s.h.await(orch->plan_store->set_task_worktree(plan_id, "t", worktree.string())));
    const model::Plan workflow{
        "Plan :: Task t",
        "",
        {model::TaskDefinition{
            .id = "t",
            .title = "Task t",
            .agents = {model::AgentType::custom("Coordinator"), model::AgentType::developer()}}}};
    auto exec = s.h.await(orch->create_execution(workflow));
    EXPECT_TRUE(exec);
    execution_id = *exec;
    EXPECT_TRUE(s.h.await(orch->task_store->update_agent_status(
        execution_id, "t", model::AgentType::developer(), model::AgentStatus::Completed)));
    EXPECT_TRUE(s.h.await(orch->plan_store->set_workflow_for_task(plan_id, "t", execution_id)));
    EXPECT_TRUE(s.h.await(
        orch->plan_store->update_plan_task_status(plan_id, "t", model::PlanTaskStatus::Running)));

    write_bytes(worktree / "shared.txt", "task\n");
    co.repo.git({"-C", worktree.string(), "commit", "-q", "-am", "task change"});
    // Only the tracked file: the checkout's .gitignore stays as the
    // worktree's creation left it.
    co.repo.checkout("plan/Plan");
    co.repo.write_file("shared.txt", "plan\n");
    co.repo.git({"commit", "-q", "-am", "plan change"});
    co.repo.checkout("main");
    s.take_events();
    return worktree;
  }

  VoidResult complete() {
    return s.h.await(s.orch()->on_task_workflow_completed(plan_id, "t", execution_id));
  }

  // The keys "acp:disconnected" was emitted for, and the workflow events.
  struct Taken {
    std::vector<std::string> disconnected;
    std::vector<json> events;
  };
  Taken take() {
    Taken taken;
    for (auto& e : s.take_events()) {
      if (e.name == "acp:disconnected") taken.disconnected.push_back(e.payload.get<std::string>());
      if (e.name == "workflow-events") {
        for (auto& item : e.payload) taken.events.push_back(item);
      }
    }
    return taken;
  }

  EngineGitEnv git_env;
  test::RunnerStage s;
  Checkout co;
  velkor::test::TempDir origin;
  velkor::test::TempDir plan_dir;
  fs::path log = s.h.dir / "resolver.log";
  std::string plan_id;
  std::string execution_id;
};

// The agent merges the plan branch into its worktree and keeps both sides:
// the retry merge of round 1 is clean, the task completes, its session ends.
TEST_F(ConflictResolution, AgentResolvesInItsWorktreeInRoundOne) {
  LogCapture logs;
  const fs::path worktree = stage("resolve");

  ASSERT_TRUE(complete());

  auto [disconnected, events] = take();
  EXPECT_THAT(event_types(events), ElementsAre("TaskMerging", "WorktreeMerged", "PlanTaskCompleted",
                                               "PlanExecutionCompleted"));
  EXPECT_EQ(events[1]["data"], (json{{"plan_execution_id", plan_id},
                                     {"task_id", "t"},
                                     {"had_conflict", true},
                                     {"conflict_files", {"shared.txt"}}}));
  EXPECT_EQ(events[3]["data"]["final_status"], "Completed");
  EXPECT_THAT(disconnected, ElementsAre("workflow-" + execution_id + "-t-developer"));
  EXPECT_TRUE(logs.contains("[Worktree] Task t merged cleanly on round 1"));

  const auto prompts = test::RunnerStage::read_lines(log);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["cwd"], worktree.string());
  EXPECT_THAT(prompts[0]["text"].get<std::string>(), HasSubstr("\n\nRun: git merge plan/Plan\n\n"));

  // Both sides are on the plan branch, by way of the agent's commit.
  const std::string merged = co.repo.git({"show", "plan/Plan:shared.txt"});
  EXPECT_THAT(merged, HasSubstr("plan\n"));
  EXPECT_THAT(merged, HasSubstr("task\n"));
  EXPECT_THAT(co.repo.git({"log", "--format=%s", "plan/Plan"}),
              HasSubstr("chore: integrate plan branch for merge\n"));
  EXPECT_FALSE(merge_in_progress(co));
  EXPECT_FALSE(fs::exists(worktree));
}

// An agent that leaves its conflicts fails all five rounds and the attempt
// in the plan checkout (in a session started there): the conflict is
// announced, the merge aborted, the task failed with its worktree kept.
TEST_F(ConflictResolution, AgentThatLeavesConflictsFallsBackThenGivesUp) {
  LogCapture logs;
  const fs::path worktree = stage("leave");
  const std::string plan_head = co.rev("plan/Plan");

  ASSERT_TRUE(complete());

  auto [disconnected, events] = take();
  EXPECT_THAT(event_types(events), ElementsAre("TaskMerging", "TaskMergeConflict", "PlanTaskFailed",
                                               "PlanExecutionCompleted"));
  EXPECT_EQ(events[1]["data"], (json{{"plan_execution_id", plan_id},
                                     {"task_id", "t"},
                                     {"conflicted_files", {"shared.txt"}}}));
  EXPECT_EQ(events[2]["data"]["error"], "Merge conflict could not be resolved");
  for (int round = 1; round <= 5; ++round) {
    EXPECT_TRUE(logs.contains("[Worktree] Round " + std::to_string(round) +
                              "/5: agent left conflicts in worktree for task t"));
  }
  EXPECT_TRUE(logs.contains(
      "[Worktree] Worktree rounds exhausted for task t, falling back to plan-branch resolution"));
  EXPECT_TRUE(
      logs.contains("[Worktree] Agent could not resolve conflict for task t after 5 rounds"));

  const auto prompts = test::RunnerStage::read_lines(log);
  ASSERT_EQ(prompts.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(prompts[i]["cwd"], worktree.string());
  EXPECT_EQ(prompts[5]["cwd"], co.path().string());
  EXPECT_THAT(prompts[5]["text"].get<std::string>(),
              HasSubstr("\nConflicted files:\n  - shared.txt\n\n"));
  // One session in the worktree, one in the checkout, both ended.
  const std::string key = "workflow-" + execution_id + "-t-developer";
  EXPECT_THAT(disconnected, ElementsAre(key, key));

  EXPECT_FALSE(merge_in_progress(co));
  EXPECT_EQ(co.rev("plan/Plan"), plan_head);
  EXPECT_TRUE(fs::exists(worktree));
}

// Whether a task merge of the repository could take the merge lock now.
bool merge_lock_free(test::RunnerStage& s, const fs::path& repo) {
  return s.h.await([&]() -> boost::asio::awaitable<bool> {
    acp::KeyLock lock(s.orch()->merge_locks, merge_lock_key(repo));
    co_return lock.try_acquire();
  }());
}

// What a resolution that was given up leaves: no merge in progress, the
// plan branch as it was, the task's worktree kept, the merge lock free and
// no agent session left.
void expect_merge_given_up(test::RunnerStage& s, Checkout& co, const fs::path& worktree,
                           const std::string& plan_head) {
  EXPECT_FALSE(merge_in_progress(co));
  EXPECT_EQ(co.rev("plan/Plan"), plan_head);
  EXPECT_TRUE(fs::exists(worktree));
  EXPECT_TRUE(merge_lock_free(s, co.path()));
  std::lock_guard lock(s.h.acp->sessions->mutex);
  EXPECT_TRUE(s.h.acp->sessions->value.empty());
}

// A resolver that never answers: its turn ends at the plan's task time
// limit (here 1 s), its session with it, and it is not asked again. The merge is
// backed out, the task fails with its worktree kept, and the repository's
// merge lock is free for the next task.
TEST_F(ConflictResolution, AHungResolverTurnEndsAtThePlansTaskLimit) {
  LogCapture logs;
  const fs::path worktree = stage("hang");
  s.h.await(s.orch()->plan_store->set_plan_limits(plan_id, model::ExecutionLimits{4, 8, 4, 1}));
  const std::string plan_head = co.rev("plan/Plan");

  ASSERT_TRUE(complete());

  auto [disconnected, events] = take();
  EXPECT_THAT(event_types(events),
              ElementsAre("TaskMerging", "PlanTaskFailed", "PlanExecutionCompleted"));
  // Wherever the turn was at the limit (the agent starting, or the prompt
  // sent), it ended there, and no other turn followed.
  EXPECT_TRUE(logs.contains(
      "[WtResolve] The resolver's turn for task t ran past the plan's limit of 1 s; ending it"));
  EXPECT_LE(test::RunnerStage::read_lines(log).size(), 1u);
  expect_merge_given_up(s, co, worktree, plan_head);
}

// A stop or a pause of the plan while the resolver's turn hangs (the task
// is completing, so its merge holds the repository's merge lock) ends the
// turn: the completion records the task failed with its work kept, and the
// lock is free again.
class ConflictResolutionShutdown : public ConflictResolution,
                                   public ::testing::WithParamInterface<bool> {};

TEST_P(ConflictResolutionShutdown, EndsTheResolverTurnAndFreesTheMergeLock) {
  const bool stop = GetParam();
  const fs::path worktree = stage("hang");
  const std::string plan_head = co.rev("plan/Plan");
  auto completing = std::async(std::launch::async, [this] { return complete(); });
  for (int i = 0; i < 12000 && test::RunnerStage::read_lines(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test::RunnerStage::read_lines(log).size(), 1u) << "the resolver was never asked";
  ASSERT_FALSE(merge_lock_free(s, co.path()));

  auto orch = s.orch();
  auto summary = s.h.await(stop ? orch->stop_plan_execution_action(plan_id)
                                : orch->pause_plan_execution_action(plan_id));
  ASSERT_TRUE(summary) << summary.error();
  VoidResult completed = completing.get();
  ASSERT_TRUE(completed) << completed.error();

  EXPECT_EQ(s.h.await(orch->plan_store->get_plan(plan_id))->tasks.at("t").status,
            model::PlanTaskStatus::Failed);
  EXPECT_EQ(test::RunnerStage::read_lines(log).size(), 1u);
  expect_merge_given_up(s, co, worktree, plan_head);
}

INSTANTIATE_TEST_SUITE_P(StopAndPause, ConflictResolutionShutdown, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stop" : "Pause"; });

// The agent resolves the conflicts in the plan checkout, and the commit
// that concludes the merge there runs a pre-commit hook that never ends
// while the merge lock is held: the stop ends it, the task fails naming
// the step and the hook, and the merge is backed out with the lock free.
TEST_F(ConflictResolution, StopEndsAHangingPreCommitHookOfTheResolvedMerge) {
  const fs::path worktree = stage("checkout");
  const std::string plan_head = co.rev("plan/Plan");
  HangingHook hook;
  // Only the commit on the plan branch, in the plan checkout.
  hook.install(co.path(), "pre-commit", "[ \"$(git rev-parse --abbrev-ref HEAD)\" = plan/Plan ]");
  auto completing = std::async(std::launch::async, [this] { return complete(); });
  for (int i = 0; i < 12000 && !hook.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(hook.running()) << "the merge was never concluded";

  auto orch = s.orch();
  auto summary = s.h.await(orch->stop_plan_execution_action(plan_id));
  ASSERT_TRUE(summary) << summary.error();
  VoidResult completed = completing.get();
  ASSERT_TRUE(completed) << completed.error();
  hook.expect_gone();

  auto [disconnected, events] = take();
  std::string error = "<no PlanTaskFailed>";
  for (const auto& e : events) {
    if (e["type"] == "PlanTaskFailed") error = e["data"]["error"];
  }
  EXPECT_THAT(error, HasSubstr("git commit was stopped"));
  EXPECT_THAT(error, HasSubstr("pre-commit"));
  EXPECT_EQ(s.h.await(orch->plan_store->get_plan(plan_id))->tasks.at("t").status,
            model::PlanTaskStatus::Failed);
  // Six prompts: five rounds in the worktree, the last in the checkout.
  EXPECT_EQ(test::RunnerStage::read_lines(log).size(), 6u);
  expect_merge_given_up(s, co, worktree, plan_head);
}

// The resolving agent is the task's last agent, coordinator aside, that
// completed its work.
TEST(ResolverChoice, LastCompletedAgentOtherThanTheCoordinator) {
  using S = model::AgentStatus;
  struct Case {
    S coordinator, developer, reviewer;
    std::optional<std::string> slug;
  };
  const std::vector<Case> cases = {
      {S::Completed, S::Completed, S::Completed, "reviewer"},
      {S::Completed, S::Completed, S::Failed, "developer"},
      {S::Completed, S::Waiting, S::Running, std::nullopt},
  };
  for (const auto& c : cases) {
    OrchestratorFixture f;
    auto& orch = f.orchestrator;
    const model::Plan workflow{
        "P",
        "",
        {model::TaskDefinition{
            .id = "t",
            .title = "T",
            .agents = {model::AgentType::custom("Coordinator"), model::AgentType::developer(),
                       model::AgentType::reviewer()}}}};
    auto exec = f.run(orch->create_execution(workflow));
    ASSERT_TRUE(exec);
    const std::vector<std::pair<model::AgentType, S>> statuses = {
        {model::AgentType::custom("Coordinator"), c.coordinator},
        {model::AgentType::developer(), c.developer},
        {model::AgentType::reviewer(), c.reviewer}};
    for (const auto& [type, status] : statuses) {
      ASSERT_TRUE(f.run(orch->task_store->update_agent_status(*exec, "t", type, status)));
    }
    std::optional<std::string> expected;
    if (c.slug) expected = "workflow-" + *exec + "-t-" + *c.slug;
    EXPECT_EQ(f.run(orch->task_agent_session_key(*exec, "t")), expected);
    EXPECT_EQ(f.run(orch->task_agent_session_key(*exec, "other")), std::nullopt);
  }
}

// A merge resolved in the checkout is committed only when none of its
// conflicted files holds a marker any more; a file resolved by deleting it
// holds none.
TEST(ResolvedMerge, CommittedOnlyWithoutConflictMarkers) {
  EngineGitEnv git_env;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file is deleted
    std::string error;
  };
  const std::vector<Case> cases = {
      {"markers staged", "<<<<<<< HEAD\nplan\n=======\ntask\n>>>>>>> task\n",
       "Conflict markers remain in: shared.txt"},
      {"separator only", "plan\n=======\ntask\n", "Conflict markers remain in: shared.txt"},
      {"separator with CRLF", "plan\r\n=======\r\ntask\r\n",
       "Conflict markers remain in: shared.txt"},
      {"resolved", "plan\ntask\n", ""},
      {"heading underline", "Title\n==========\nplan\ntask\n", ""},
      {"deleted", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Checkout co;
    co.repo.write_file("shared.txt", "base\n");
    co.repo.commit("shared");
    co.task_branch("P", "task", [&] { co.repo.write_file("shared.txt", "task\n"); });
    co.repo.write_file("shared.txt", "plan\n");
    co.repo.commit("plan change");
    const std::string head = co.head();
    ASSERT_NE(co.repo.run_git({"merge", "-q", "--no-ff", "worktree/P/task"}).status, 0);

    if (c.content) {
      co.repo.write_file("shared.txt", *c.content);
      co.repo.git({"add", "shared.txt"});
    } else {
      co.repo.git({"rm", "-q", "shared.txt"});
    }
    OrchestratorFixture f;
    VoidResult done =
        f.run(complete_resolved_merge(co.path(), {"shared.txt"}, "chore: merge task t (resolved)"));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(co.repo.git({"log", "-1", "--format=%s"}), "chore: merge task t (resolved)\n");
      EXPECT_FALSE(merge_in_progress(co)) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), c.error);
      EXPECT_EQ(co.head(), head) << c.name;
      EXPECT_TRUE(merge_in_progress(co)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velkor::workflow
