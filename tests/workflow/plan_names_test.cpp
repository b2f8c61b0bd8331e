// Names that plans and tasks share in one repository, against real agents
// and real git: two plans whose folders have one name never run over one
// plan branch and one worktree folder at the same time, a task whose
// worktree cannot be made never runs in the user's checkout, and the
// one-task workflow execution of a plan task ends with its task.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "runner_fixture.h"
#include "support/temp_git_repo.h"
#include "workflow/execution_views.h"

namespace velkor::workflow {
namespace {

using namespace git::test_support;

class PlanNames : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    repo.write_file("README.md", "names\n");
    repo.commit("initial");
  }

  // A plan folder `folder` (under the test's directory) whose tasks.json
  // lists task "a"; returns the plan path.
  std::string plan_folder(const std::string& folder) {
    const fs::path dir = s.h.dir / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "tasks.json") << tasks_text();
    return (dir / "plan.md").string();
  }
  static std::string tasks_text() {
    return json{{"phases", {{{"tasks", {{{"id", "a"}, {"title", "Task a"}}}}}}}}.dump(2);
  }

  std::string create(const std::string& plan_path, const std::string& title) {
    model::TaskDefinition a;
    a.id = "a";
    a.title = "Task a";
    a.description = "Write a";
    a.agents = {model::AgentType::developer()};
    auto id = s.h.await(s.orch()->create_plan_execution(plan_path, title, repo.path().string(), {a},
                                                        std::string("main"), std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }

  // Collects workflow events until `plan_id` has ended.
  void wait_for_end(const std::string& plan_id) {
    for (int i = 0; i < 18000; ++i) {
      for (auto& e : s.take_workflow_events()) events.push_back(e);
      for (const auto& e : events) {
        if (e["type"] == "PlanExecutionCompleted" && e["data"]["plan_execution_id"] == plan_id) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "plan " << plan_id << " never ended";
    throw test::Hung{};
  }

  model::PlanExecution plan(const std::string& id) {
    return *s.h.await(s.orch()->plan_store->get_plan(id));
  }

  git::test_support::EngineGitEnv git_env;
  test::RunnerStage s;
  test::TempGitRepo repo;
  std::vector<json> events;
};

// .plans/v1/feat and .plans/v2/feat: while the first runs (its agent held
// in its turn), the second's start is refused by name and touches nothing;
// the first runs to its end in its own worktree, and its task's workflow
// execution then reads Completed.
TEST_F(PlanNames, APlanFolderOfTheSameNameCannotStartWhileTheOtherRuns) {
  s.add_worker("developer", "Developer", {{"WORK_AGENT_WAIT", (s.h.dir / "go").string()}});
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  const std::string first = create(plan_folder("v1/feat"), "feat");
  const std::string second = create(plan_folder("v2/feat"), "feat");
  ASSERT_TRUE(s.h.await(s.orch()->start_plan_execution(first)));
  test::RunnerStage::wait_for_file(s.h.dir / "go.seen");
  const fs::path worktree = repo.path() / "worktrees" / "feat" / "task_a";
  ASSERT_TRUE(fs::exists(worktree / "README.md"));

  auto refused = s.h.await(s.orch()->start_plan_execution(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Plan execution " + first +
                                 " ('feat') is running on the plan branch plan/feat in this "
                                 "repository: pause or stop it first, or give this plan's folder "
                                 "another name");
  EXPECT_EQ(plan(second).status, model::ExecutionStatus::Initializing);
  EXPECT_TRUE(fs::exists(worktree / "README.md"));
  EXPECT_EQ(bytes_of(s.h.dir / "v2" / "feat" / "tasks.json"), tasks_text());

  std::ofstream(s.h.dir / "go") << "";
  wait_for_end(first);
  EXPECT_EQ(plan(first).status, model::ExecutionStatus::Completed);
  EXPECT_EQ(repo.git({"show", "plan/feat:work.txt"}), "Developer was here\n");
  for (const auto& e : events) {
    EXPECT_NE(e["data"].value("plan_execution_id", ""), second) << e.dump();
  }

  const std::string exec = *plan(first).tasks.at("a").workflow_execution_id;
  auto shown = s.h.await(get_execution_status_impl(*s.orch(), exec));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->status, model::ExecutionStatus::Completed);
  auto overview = s.h.await(get_task_overview_impl(*s.orch(), exec));
  ASSERT_TRUE(overview) << overview.error();
  ASSERT_EQ(overview->size(), 1u);
  EXPECT_EQ((*overview)[0].status, model::TaskStatus::Completed);
}

// The task worktree cannot be made (a file stands where the worktrees
// folder belongs): the task fails with that reason and its agent never
// runs, so nothing is committed on the branch checked out in the user's
// checkout.
TEST_F(PlanNames, ATaskWhoseWorktreeCannotBeMadeFailsInsteadOfRunningInTheCheckout) {
  s.add_worker("developer", "Developer");
  s.set_coordinator_answers(json::array({"NEXT_AGENT: Developer", "NEXT_AGENT: done"}));
  git::test_support::write_bytes(repo.path() / "worktrees", "not a folder\n");
  const std::string main_before = trim_nl(repo.git({"rev-parse", "main"}));
  const std::string id = create(plan_folder("feat"), "feat");
  ASSERT_TRUE(s.h.await(s.orch()->start_plan_execution(id)));
  wait_for_end(id);

  EXPECT_EQ(plan(id).status, model::ExecutionStatus::Failed);
  EXPECT_EQ(plan(id).tasks.at("a").status, model::PlanTaskStatus::Failed);
  std::vector<json> failed;
  for (const auto& e : events) {
    EXPECT_NE(e["type"], "ExecutionCreated") << e.dump();
    if (e["type"] == "PlanTaskFailed") failed.push_back(e);
  }
  ASSERT_EQ(failed.size(), 1u);
  const std::string error = failed[0]["data"]["error"];
  EXPECT_TRUE(error.starts_with("Could not create the worktree of task a: ")) << error;
  EXPECT_TRUE(s.work_prompts().empty());
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "main"})), main_before);
  EXPECT_EQ(trim_nl(repo.git({"rev-parse", "plan/feat"})), main_before);
  EXPECT_FALSE(fs::exists(repo.path() / "work.txt"));
}

}  // namespace
}  // namespace velkor::workflow
