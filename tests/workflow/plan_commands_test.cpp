// Creation of plan executions and workflow executions from what the user
// interface sends: the checks and their order, the plan title, the tasks'
// first statuses, dependency cycles (also in very long chains), and the
// refusal of bad branch names before anything is registered.
#include "workflow/plan_commands.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"
#include "workflow/plan_validation.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

// In field order, the first value is max_concurrent_tasks and the last task_timeout_secs, as the
// rows with 101 and 3601 below show. The two zeros between them pass, so they can stay 0.
constexpr model::ExecutionLimits kPlanLimits{4, 0, 0, 60};

// Builds the smallest task a test needs. An empty status stands for a task that has not run yet;
// tests that need other agents, sessions or execution ids set them on the result.
model::YamlTask yaml_task(std::string id, std::vector<std::string> depends_on = {},
                          std::string status = "") {
  model::YamlTask t;
  t.id = std::move(id);
  // Reads t.id rather than the parameter, which was moved from on the line before and no longer
  // holds a known value.
  t.title = "Task " + t.id;
  t.agent = "developer";
  t.depends_on = std::move(depends_on);
  t.status = std::move(status);
  return t;
}

// Each test gets its own orchestrator and temporary directory, so the plan counts start from zero.
// The plan folder is created but plan.md is not written: plan creation takes its tasks as an
// argument and succeeds without the file.
class CreatePlan : public ::testing::Test {
 protected:
  CreatePlan() { fs::create_directories(plan_folder); }

  // Takes its arguments by value, so a test can pass the same tasks or row again after a call.
  // Leaving out base and start sends nullopt, which skips the branch names as a cause of failure.
  Result<std::string> create(std::string plan_path, std::vector<model::YamlTask> tasks,
                             std::string cwd, model::ExecutionLimits limits = kPlanLimits,
                             std::optional<std::string> base = std::nullopt,
                             std::optional<std::string> start = std::nullopt) {
    return f.run(create_plan_execution_impl(*f.orchestrator, std::move(plan_path), std::move(tasks),
                                            std::move(cwd), limits, std::move(base),
                                            std::move(start)));
  }
  // Counts the plans in the store itself, so a plan registered before a late check failed would
  // show up here even though its creation returned an error.
  std::size_t registered() { return f.run(f.orchestrator->plan_store->get_all_plans()).size(); }

  OrchestratorFixture f;
  // Must stay declared before the three members below: their initialisers read dir, and members
  // are initialised in declaration order.
  velkor::test::TempDir dir;
  // The hyphens at both ends are there for the title: "-auth-flow-" has to come out as
  // "auth-flow", with the inner hyphen kept.
  fs::path plan_folder = dir.path() / "-auth-flow-";
  std::string plan_path = (plan_folder / "plan.md").string();
  std::string cwd = dir.path().string();
};

TEST_F(CreatePlan, ChecksInOrderAndRegistersNothingOnFailure) {
  // A path that exists but is a regular file, to tell "must be a directory" apart from "does not
  // exist".
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "x";
  const std::vector<model::YamlTask> one = {yaml_task("a")};
  const std::string hyphens_path = (dir.path() / "---" / "plan.md").string();
  // Rows with several faults pin the order of the checks: the first has an empty path, an empty
  // cwd, no tasks and empty limits, and must report the path. Likewise "-x" with no tasks reports
  // the tasks, so the branch check comes later. Strings holding a NUL are built with an explicit
  // length, since a plain literal would be cut at the NUL: "p/pl\0an.md" is 10 characters.
  struct Case {
    std::string plan_path;
    std::vector<model::YamlTask> tasks;
    std::string cwd;
    model::ExecutionLimits limits;
    std::optional<std::string> base, start;
    std::string error;
  } cases[] = {
      // the first failing check wins
      // clang-format off
      {"", {}, "", {}, {}, {}, "Plan file path cannot be empty"},
      {"x/my..plan/plan.md", one, cwd, kPlanLimits, {}, {},
       "Plan path cannot contain '..' (path traversal)"},
      {std::string("p/pl\0an.md", 10), one, cwd, kPlanLimits, {}, {},
       "Plan file path contains a NUL byte"},
      {plan_path, {}, "", {}, {}, {}, "Working directory cannot be empty"},
      {plan_path, one, cwd + "/missing", kPlanLimits, {}, {},
       "Working directory does not exist: " + cwd + "/missing"},
      {plan_path, one, file, kPlanLimits, {}, {}, "Working directory must be a directory"},
      {plan_path, one, cwd + std::string("\0/etc", 5), kPlanLimits, {}, {},
       "Working directory contains a NUL byte"},
      {plan_path, {}, cwd, {}, {}, {}, "max_concurrent_tasks must be at least 1"},
      {plan_path, one, cwd, {101, 0, 0, 60}, {}, {}, "max_concurrent_tasks cannot exceed 100"},
      {plan_path, one, cwd, {1, 0, 0, 0}, {}, {}, "task_timeout_secs must be at least 1"},
      {plan_path, one, cwd, {100, 0, 0, 3601}, {}, {},
       "task_timeout_secs cannot exceed 1 hour (3600s)"},
      {plan_path, {}, cwd, kPlanLimits, "-x", {}, "No tasks provided"},
      {plan_path, one, cwd, kPlanLimits, "-x", {}, "Invalid branch name '-x'"},
      {plan_path, one, cwd, kPlanLimits, "main", "a..b", "Invalid branch name 'a..b'"},
      {plan_path, one, cwd, kPlanLimits, "main", "bad name", "Invalid branch name 'bad name'"},
      {plan_path, {yaml_task("a", {"b"}), yaml_task("b", {"a"})}, cwd, kPlanLimits, {}, {},
       "Circular dependency detected: b -> a"},
      {plan_path, {yaml_task("a"), yaml_task("c", {"c"})}, cwd, kPlanLimits, {}, {},
       "Circular dependency detected: c -> c"},
      // a folder named only of "-": no title for the branch and worktrees
      {hyphens_path, one, cwd, kPlanLimits, {}, {},
       "The plan folder's name gives an empty plan title: rename the folder of " + hyphens_path},
      {plan_path, {yaml_task("api.v2"), yaml_task("api-v2")}, cwd, kPlanLimits, {}, {},
       "Task ids 'api.v2' and 'api-v2' would share the worktree and branch name 'task_api-v2': "
       "give one of them another id"},
      // clang-format on
  };
  for (const Case& c : cases) {
    auto id = create(c.plan_path, c.tasks, c.cwd, c.limits, c.base, c.start);
    // Stops the test at the first row that is wrongly accepted, because reading error() needs a
    // failed result. The message names the error that was expected.
    ASSERT_FALSE(id) << c.error;
    EXPECT_EQ(id.error(), c.error);
  }
  // Counted once after all the refused rows, and before the two accepted creations below, which do
  // register plans.
  EXPECT_EQ(registered(), 0u);
  // The bounds themselves pass; the two other limits are not examined.
  EXPECT_TRUE(create(plan_path, one, cwd, {100, 0, 0, 3600}));
  EXPECT_TRUE(create(plan_path, one, cwd, {1, 0, 0, 1}));
}

TEST_F(CreatePlan, RegistersTheTasksWithTheirFirstStatuses) {
  // Together the rows cover how a first status is chosen. "success" and "completed" count as
  // finished, so a and b are Completed and c, which needs both, is Ready. "failed" and the
  // capitalised "Completed" do not count: d waits for c, while e has no dependencies and is Ready.
  // f waits because no task is called "ghost".
  std::vector<model::YamlTask> tasks = {
      yaml_task("a", {"b"}, "success"), yaml_task("b", {}, "completed"), yaml_task("c", {"a", "b"}),
      yaml_task("d", {"c"}, "failed"),  yaml_task("e", {}, "Completed"), yaml_task("f", {"ghost"})};
  // The agent field is a comma-separated list with uneven spaces, an empty entry and a capital
  // letter. It must give three agents in the same order: the blank is dropped, "Developer" matches
  // the built-in agent and "qa-bot" becomes a custom one.
  tasks[2].agent = "Developer, qa-bot , ,reviewer";
  tasks[2].model_overrides = {{"developer", "m1"}};
  tasks[2].sessions = {{"coordinator", "s1"}};
  // Both a finished task and one that will run are given an old execution id, so that the
  // difference in how they are treated can be checked further down.
  tasks[0].workflow_execution_id = "exec-old";
  tasks[2].workflow_execution_id = "exec-c";
  // Empty strings for the base branch and start point are accepted and recorded as nullopt, where
  // the branch name check would otherwise have to judge them.
  auto id = create(plan_path, tasks, cwd, kPlanLimits, "", "");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("plan-exec-"));

  auto plan = f.run(f.orchestrator->plan_store->get_plan(*id));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->plan_title, "auth-flow");
  EXPECT_EQ(plan->plan_path, plan_path);
  EXPECT_EQ(plan->cwd, cwd);
  EXPECT_EQ(plan->base_branch, std::nullopt);
  EXPECT_EQ(plan->start_point, std::nullopt);
  EXPECT_EQ(plan->status, model::ExecutionStatus::Initializing);
  const std::map<std::string, model::PlanTaskStatus> expected = {
      {"a", model::PlanTaskStatus::Completed}, {"b", model::PlanTaskStatus::Completed},
      {"c", model::PlanTaskStatus::Ready},     {"d", model::PlanTaskStatus::Waiting},
      {"e", model::PlanTaskStatus::Ready},     {"f", model::PlanTaskStatus::Waiting}};
  // at() throws when a task is absent, so a task lost during registration fails the test too.
  for (const auto& [task_id, status] : expected) {
    EXPECT_EQ(plan->tasks.at(task_id).status, status) << task_id;
  }
  const model::PlanTask& c = plan->tasks.at("c");
  EXPECT_EQ(c.agents, (std::vector<model::AgentType>{model::AgentType::developer(),
                                                     model::AgentType::custom("qa-bot"),
                                                     model::AgentType::reviewer()}));
  EXPECT_EQ(c.agent_model_overrides.at("developer"), "m1");
  EXPECT_EQ(c.sessions.at("coordinator"), "s1");
  // A finished task keeps the execution that ran it; one that runs again
  // carries none.
  EXPECT_EQ(plan->tasks.at("a").workflow_execution_id, std::optional<std::string>("exec-old"));
  EXPECT_EQ(c.workflow_execution_id, std::nullopt);

  // Branch names that pass are recorded as given.
  auto with_refs = create(plan_path, {yaml_task("a")}, cwd, kPlanLimits, "main", "release/1.0");
  ASSERT_TRUE(with_refs) << with_refs.error();
  auto recorded = f.run(f.orchestrator->plan_store->get_plan(*with_refs));
  EXPECT_EQ(recorded->base_branch, std::optional<std::string>("main"));
  EXPECT_EQ(recorded->start_point, std::optional<std::string>("release/1.0"));
}

// The cycle check walks without recursion: a chain far deeper than any
// stack registers, and the cycle that closes it is still found.
TEST_F(CreatePlan, LongDependencyChains) {
  constexpr int kLength = 100000;
  std::vector<model::YamlTask> chain;
  chain.reserve(kLength);
  // Each task depends on the one before it, t1 on t0 and so on up to t99999 on t99998; t0 depends
  // on nothing, so the chain has a start.
  for (int i = 0; i < kLength; ++i) {
    chain.push_back(yaml_task("t" + std::to_string(i),
                              i == 0 ? std::vector<std::string>{}
                                     : std::vector<std::string>{"t" + std::to_string(i - 1)}));
  }
  // Passes a copy, so that chain is still whole and can be altered for the second creation.
  auto id = create(plan_path, chain, cwd);
  ASSERT_TRUE(id) << id.error();

  // Making t0 depend on t99999 turns the whole chain into one cycle of 100000 tasks.
  chain.front().depends_on = {"t" + std::to_string(kLength - 1)};
  auto cyclic = create(plan_path, chain, cwd);
  ASSERT_FALSE(cyclic);
  // Compares the beginning of the message and leaves open which tasks it lists.
  EXPECT_TRUE(cyclic.error().starts_with("Circular dependency detected: ")) << cyclic.error();
  // The one plan is the straight chain from the first call; the cyclic one added nothing.
  EXPECT_EQ(registered(), 1u);
}

TEST(PlanTitle, FromThePlanFolder) {
  // The title is the name of the folder holding the last path component, with outer hyphens
  // trimmed. A trailing slash is ignored, so "/work/repo/.plans/auth-flow/" takes auth-flow as the
  // file and gives ".plans". Without a named folder, or with a name that is not valid UTF-8, the
  // title falls back to "plan". A name of hyphens alone stays empty instead, which lets plan
  // creation refuse it.
  const std::pair<const char*, const char*> cases[] = {
      {"/work/repo/.plans/-auth-flow-/plan.md", "auth-flow"},
      {"/work/repo/.plans/auth-flow/", ".plans"},
      {"plans/a-b/tasks.json", "a-b"},
      {"plan.md", "plan"},
      {"/plan.md", "plan"},
      {"/", "plan"},
      {"./plan.md", "plan"},
      {"/x/---/plan.md", ""},
      {"/x/\xff\xfe/plan.md", "plan"},
      {"/x/Déjà vu/plan.md", "Déjà vu"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(plan_title_of(path), title) << path;
}

TEST(PlanValidation, PlanFilePathsAndFolders) {
  // An empty error means the path must pass. The extension is matched by case, so "plan.YAML" is
  // refused, and ".." is refused even inside a name such as "a..b".
  const std::pair<const char*, const char*> yaml_cases[] = {
      {"", "Plan file path cannot be empty"},
      {"plan.YAML", "Plan file must be .yaml or .yml"},
      {"plan.md", "Plan file must be .yaml or .yml"},
      {"a..b/plan.yaml", "Plan path cannot contain '..' (path traversal)"},
      {"dir/plan.yml", ""},
      {"plan.yaml", ""},
  };
  for (const auto& [path, error] : yaml_cases) {
    auto ok = validate_plan_path(path);
    EXPECT_EQ(ok ? "" : ok.error(), error) << path;
  }

  velkor::test::TempDir dir;
  const std::string root = dir.path().string();
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directories(dir.path() / "sub" / "my..folder");
  // A link to a directory, to show that the folder check follows links and accepts it.
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  // Unlike the plan file check, ".." counts here only as a whole path component: "my..folder"
  // passes, while "/sub/../sub" is refused although it leads to an existing directory.
  const std::pair<std::string, std::string> folder_cases[] = {
      {root + "/sub", ""},
      {root + "/link", ""},
      {root + "/sub/my..folder", ""},
      {root + "/sub/../sub", "Plan folder cannot contain '..' (path traversal)"},
      {root + "/sub/..", "Plan folder cannot contain '..' (path traversal)"},
      {root + std::string("/s\0ub", 5), "Plan folder contains a NUL byte"},
      {root + "/missing", "Plan folder does not exist: " + root + "/missing"},
      {root + "/file", "Plan folder is not a directory: " + root + "/file"},
  };
  for (const auto& [folder, error] : folder_cases) {
    auto ok = validate_plan_folder(folder);
    EXPECT_EQ(ok ? "" : ok.error(), error) << folder;
  }
}

// Unlike plan creation, creating a workflow execution reads its tasks from the YAML file at
// plan_path, so each test has to write that file first.
class CreateWorkflow : public ::testing::Test {
 protected:
  Result<std::string> create(std::string plan_path, std::string cwd,
                             model::ExecutionLimits limits = kPlanLimits) {
    return f.run(create_workflow_execution_impl(*f.orchestrator, std::move(plan_path),
                                                std::move(cwd), limits));
  }

  OrchestratorFixture f;
  velkor::test::TempDir dir;
  std::string cwd = dir.path().string();
  std::string plan_path = (dir.path() / "plan.yaml").string();
};

TEST_F(CreateWorkflow, ChecksParsesAndRegisters) {
  // The stream is a temporary that closes at the end of the statement, so the whole text is on
  // disk before create reads it.
  std::ofstream(plan_path) << "---\ntitle: Auth\ntasks:\n  - id: a\n    title: A\n  - id: b\n"
                              "    title: B\n    depends_on: [a]\n---\n";
  const std::string missing = (dir.path() / "none.yml").string();
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"", ""}, "Plan file path cannot be empty"},
      {{plan_path, ""}, "Working directory cannot be empty"},
      {{"plan.YAML", cwd}, "Plan file must be .yaml or .yml"},
      {{missing, cwd}, "Failed to parse plan file " + missing + ": "},
  };
  // Compares prefixes because the parse failure goes on with a reason after the file name, and
  // that wording is not fixed here.
  for (const auto& [args, error] : cases) {
    auto id = create(args.first, args.second);
    ASSERT_FALSE(id) << error;
    EXPECT_TRUE(id.error().starts_with(error)) << id.error();
  }
  // The plan file and directory are good here, so the refusal can come from the empty limits
  // alone.
  auto no_limits = create(plan_path, cwd, {});
  ASSERT_FALSE(no_limits);
  EXPECT_EQ(no_limits.error(), "max_concurrent_tasks must be at least 1");

  auto first = create(plan_path, cwd);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("exec-"));
  // Creating from the same file again is not treated as a duplicate: it gives a separate execution
  // with its own id.
  auto second = create(plan_path, cwd);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  auto execution = f.run(f.orchestrator->task_store->get_execution(*first));
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(execution->tasks.size(), 2u);

  // Opening the stream replaces the old contents. The next create has to read the file again to
  // find that a now depends on itself.
  std::ofstream(plan_path) << "---\ntasks:\n  - id: a\n    title: A\n    depends_on: [a]\n---\n";
  auto cyclic = create(plan_path, cwd);
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error(), "Circular dependency detected: a -> a");
}

}  // namespace
}  // namespace velkor::workflow
