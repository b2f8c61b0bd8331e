// Who owns a plan folder's branch, worktrees and tasks.json when two plan
// executions are registered over it: the one whose start was accepted
// last, whatever the order they were created in. Through the plan engine
// with real agents on a real repository: a stop of the older execution
// leaves the newer one's live worktree alone, a clean-up of the older one
// is refused, and a resume that arrives while a clean-up of the folder is
// under way waits for it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "support/test_agents.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using git::test_support::bytes_of;
using git::test_support::write_bytes;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A repository on main and one plan folder "Fix" whose tasks.json lists the
// task t1 for the developer, with both scripted agents set up. A gated
// developer, at each prompt, makes `gate`.seen and waits until `gate` is
// there.
class OwnerStage {
 public:
  explicit OwnerStage(bool gated = false) {
    test::AgentEnv developer_env;
    if (gated) developer_env["WORK_AGENT_WAIT"] = gate.string();
    repo.write_file("README.md", "app\n");
    repo.commit("initial");
    write_bytes(plan_dir / "tasks.json",
                R"({"title": "Fix", "phases": [{"name": "one", "tasks": [{"id": "t1",
                    "title": "Task t1", "description": "Write work.txt", "agent": "developer"}]}]})");
    s.add_worker("developer", "Developer", std::move(developer_env));
    s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  }

  std::string create() {
    model::TaskDefinition task = test_support::plan_task_def("t1");
    task.title = "Task t1";
    task.description = "Write work.txt";
    auto id = s.h.await(s.orch()->create_plan_execution((plan_dir / "plan.md").string(), "Fix",
                                                        repo.path().string(), {task},
                                                        std::string("main"), std::nullopt));
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }

  // Waits for the end of `plan_id` (PlanExecutionCompleted); its final status.
  std::string wait_for_end(const std::string& plan_id) {
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == "PlanExecutionCompleted" && e["data"]["plan_execution_id"] == plan_id) {
          return e["data"]["final_status"];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "plan " << plan_id << " never ended";
    throw test::Hung{};
  }

  // Waits until the gated developer has come to the gate.
  void wait_at_gate() const { test::RunnerStage::wait_for_file(gate.string() + ".seen"); }

  bool has_branch(const std::string& name) {
    return repo.run_git({"rev-parse", "--verify", "-q", "refs/heads/" + name}).status == 0;
  }

  // The marks of the test: the developer's gate, and any of its own.
  test::TempDir gates;
  fs::path gate = gates.path() / "go";
  git::test_support::EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  fs::path plan_dir = s.h.dir / "Fix";
  fs::path worktree = repo.path() / "worktrees" / "Fix" / "task_t1";
  std::vector<json> events;
};

// P1 and P2 over one folder, created in that order. P2 starts and is
// paused; then P1 starts, and its task works in the same worktree. A stop
// of P2 leaves what P1's task is writing alone and P1's tasks.json entry
// as it is; P1 ends Completed with that work on the plan branch. P1 owns
// the folder now: the clean-up of P2 is refused.
TEST(PlanOwner, TheExecutionStartedLastOwnsTheFolder) {
  REQUIRE_NODE_AGENTS();
  OwnerStage st(true);
  auto orch = st.s.orch();
  const std::string p1 = st.create();
  const std::string p2 = st.create();

  ASSERT_TRUE(st.s.h.await(orch->start_plan_execution(p2)));
  st.wait_at_gate();
  ASSERT_TRUE(st.s.h.await(orch->pause_plan_execution_action(p2)));
  fs::remove(st.gate.string() + ".seen");

  ASSERT_TRUE(st.s.h.await(orch->start_plan_execution(p1)));
  st.wait_at_gate();
  write_bytes(st.worktree / "live.txt", "P1's task is writing this\n");

  auto stopped = st.s.h.await(orch->stop_plan_execution_action(p2));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(bytes_of(st.worktree / "live.txt"), "P1's task is writing this\n");
  EXPECT_THAT(bytes_of(st.plan_dir / "tasks.json"), Not(HasSubstr("\"failed\"")));

  write_bytes(st.gate, "");
  EXPECT_EQ(st.wait_for_end(p1), "Completed");
  EXPECT_EQ(st.repo.git({"show", "plan/Fix:live.txt"}), "P1's task is writing this\n");
  EXPECT_EQ(st.repo.git({"show", "plan/Fix:work.txt"}), "Developer was here\n");

  auto refused = st.s.h.await(orch->cleanup_plan_artifacts_action(p2));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Plan execution " + p2 + " no longer owns"));
  EXPECT_THAT(refused.error(), HasSubstr(p1));
  EXPECT_TRUE(st.has_branch("plan/Fix"));
  EXPECT_TRUE(fs::exists(st.plan_dir / "tasks.json"));
}

// P1 and P2 over one folder, created in that order, run to the end one
// after the other, P2 first: P1 started last and owns the plan branch and
// tasks.json. Cleaning up P2 removes nothing; cleaning up P1 removes them.
TEST(PlanOwner, CleanUpFollowsTheOrderOfStarts) {
  REQUIRE_NODE_AGENTS();
  OwnerStage st;
  auto orch = st.s.orch();
  const std::string p1 = st.create();
  const std::string p2 = st.create();
  ASSERT_TRUE(st.s.h.await(orch->start_plan_execution(p2)));
  ASSERT_EQ(st.wait_for_end(p2), "Completed");
  ASSERT_TRUE(st.s.h.await(orch->start_plan_execution(p1)));
  ASSERT_EQ(st.wait_for_end(p1), "Completed");

  auto refused = st.s.h.await(orch->cleanup_plan_artifacts_action(p2));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Plan execution " + p2 + " no longer owns"));
  EXPECT_TRUE(st.has_branch("plan/Fix"));
  EXPECT_TRUE(fs::exists(st.plan_dir / "tasks.json"));

  auto cleaned = st.s.h.await(orch->cleanup_plan_artifacts_action(p1));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(st.has_branch("plan/Fix"));
  EXPECT_FALSE(fs::exists(st.plan_dir / "tasks.json"));
}

// A paused plan's clean-up is held up inside git (the user's
// reference-transaction hook waits) while a resume of the plan comes in:
// the resume waits for the clean-up and then finds nothing to resume,
// instead of starting on a plan branch and tasks.json that the clean-up
// goes on to delete.
TEST(PlanOwner, AResumeWaitsForACleanUpOfTheFolder) {
  REQUIRE_NODE_AGENTS();
  OwnerStage st(true);
  auto orch = st.s.orch();
  const std::string plan = st.create();
  ASSERT_TRUE(st.s.h.await(orch->start_plan_execution(plan)));
  st.wait_at_gate();
  ASSERT_TRUE(st.s.h.await(orch->pause_plan_execution_action(plan)));
  write_bytes(st.gate, "");
  (void)st.s.take_workflow_events();
  // Something in the worktree for the clean-up to save first.
  write_bytes(st.worktree / "left.txt", "left by the paused task\n");

  const fs::path hook = st.repo.path() / ".git" / "hooks" / "reference-transaction";
  write_bytes(hook,
              "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n"
              "if mkdir '" +
                  (st.gates.path() / "entered").string() +
                  "' 2>/dev/null; then\n"
                  "  while [ ! -e '" +
                  (st.gates.path() / "release").string() +
                  "' ]; do sleep 0.05; done\nfi\nexit 0\n");
  ::chmod(hook.c_str(), 0755);

  auto cleaning = asio::co_spawn(st.s.h.executor(), orch->cleanup_plan_artifacts_action(plan),
                                 asio::use_future);
  test::RunnerStage::wait_for_file(st.gates.path() / "entered");
  auto resuming =
      asio::co_spawn(st.s.h.executor(), resume_plan_execution_impl(*orch, plan), asio::use_future);
  // Time for a resume that does not wait to get under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write_bytes(st.gates.path() / "release", "");

  VoidResult cleaned = cleaning.get();
  ASSERT_TRUE(cleaned) << cleaned.error();
  Result<ResumeOutcome> resumed = resuming.get();
  EXPECT_FALSE(resumed) << "the resume started on what the clean-up removed";
  EXPECT_FALSE(st.has_branch("plan/Fix"));
  EXPECT_FALSE(fs::exists(st.plan_dir / "tasks.json"));
  for (const model::PlanExecution& p : st.s.h.await(orch->plan_store->get_all_plans())) {
    EXPECT_NE(p.status, model::ExecutionStatus::Running) << p.id;
  }
  // What the paused task left is kept, and the user is told where.
  bool announced = false;
  for (auto& e : st.s.take_workflow_events()) {
    if (e["type"] == "TaskWorkKept" && e["data"]["plan_execution_id"] == plan) announced = true;
  }
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace velkor::workflow
