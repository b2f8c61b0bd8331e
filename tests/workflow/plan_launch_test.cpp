// Plan executions from registration to their tasks' launch: initial task
// statuses and the dependency graph, the start's work on the main checkout
// (real repositories), the launch of a task into its worktree with the
// tasks.json mirror, and the end of a plan whose tasks can no longer run.
// The orchestrator here has no agent files, so every launched task's
// coordinator loop fails at once: the plan then ends Failed.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/key_lock.h"
#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"
#include "workflow/execution_views.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_start.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using namespace git::test_support;

std::vector<std::string> ready_in_graph(OrchestratorFixture& f, const std::string& id) {
  auto locked = f.orchestrator->plan_graphs->mutex.try_lock();
  if (!locked) throw std::runtime_error("graph mutex held");
  return f.orchestrator->plan_graphs->graphs.at(id).get_ready_tasks();
}

class PlanLaunch : public ::testing::Test {
 protected:
  Result<std::string> create(const std::string& cwd, std::vector<model::TaskDefinition> tasks,
                             std::optional<std::string> base = std::nullopt,
                             std::optional<std::string> start = std::nullopt,
                             const std::string& title = "Plan") {
    return f.run(f.orchestrator->create_plan_execution(
        plan_path.string(), title, cwd, std::move(tasks), std::move(base), std::move(start)));
  }
  model::PlanExecution plan(const std::string& id) {
    return *f.run(f.orchestrator->plan_store->get_plan(id));
  }
  json tasks_json() { return json::parse(bytes_of(plan_dir.path() / "tasks.json")); }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  velkor::test::TempDir plan_dir;
  fs::path plan_path = plan_dir.path() / "plan.md";
};

TEST(PlanBranchName, SlugOfTheTitle) {
  const std::map<std::string, std::string> cases = {
      {"Fix login: phase 2", "plan/Fix-login--phase-2"},
      {"Déjà vu", "plan/Déjà-vu"},
      {"---", "plan/plan"},
      {" - - ", "plan/plan"},
      {"", "plan/plan"},
      {"../x.lock", "plan/x-lock"},
      {"snake_case", "plan/snake_case"},
  };
  for (const auto& [title, branch] : cases) EXPECT_EQ(plan_branch_name(title), branch) << title;
}

TEST_F(PlanLaunch, RegistrationSetsInitialStatusesGraphAndOwners) {
  LogCapture logs;
  std::vector<model::TaskDefinition> tasks = {
      plan_task_def("a", {"b"}, "success"),  // done whatever its dependencies
      plan_task_def("b", {}, "completed"),
      plan_task_def("c", {"a", "b"}),       // every dependency done
      plan_task_def("d", {"c"}),            // waits on an open task
      plan_task_def("e", {"ghost"}),        // waits on a task the plan lacks
      plan_task_def("f", {}, "Completed"),  // case matters: not done
      plan_task_def("g", {"a"}),
      plan_task_def("g", {"d"}),  // the later definition wins
  };
  tasks[0].workflow_execution_id = "exec-old";
  tasks[2].workflow_execution_id = "exec-c";
  tasks[3].workflow_execution_id = "";
  tasks[2].model_overrides = {{"developer", "m1"}};
  tasks[2].sessions = {{"coordinator", "s1"}};

  auto id = create(plan_dir.path().string(), tasks, "", "");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("plan-exec-"));
  EXPECT_EQ(id->size(), std::string("plan-exec-").size() + 36);

  model::PlanExecution p = plan(*id);
  EXPECT_EQ(p.status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(p.base_branch, std::nullopt);
  EXPECT_EQ(p.start_point, std::nullopt);
  EXPECT_EQ(p.total_tasks, 7u);
  EXPECT_EQ(p.completed_tasks, 2u);
  const std::map<std::string, model::PlanTaskStatus> expected = {
      {"a", model::PlanTaskStatus::Completed}, {"b", model::PlanTaskStatus::Completed},
      {"c", model::PlanTaskStatus::Ready},     {"d", model::PlanTaskStatus::Waiting},
      {"e", model::PlanTaskStatus::Waiting},   {"f", model::PlanTaskStatus::Ready},
      {"g", model::PlanTaskStatus::Waiting}};
  for (const auto& [task_id, status] : expected) {
    EXPECT_EQ(p.tasks.at(task_id).status, status) << task_id;
  }
  EXPECT_EQ(p.tasks.at("g").depends_on, std::vector<std::string>{"d"});
  EXPECT_EQ(p.tasks.at("c").agent_model_overrides.at("developer"), "m1");
  EXPECT_EQ(p.tasks.at("c").sessions.at("coordinator"), "s1");
  // Only a finished task keeps the execution that ran it; one that runs
  // again carries none.
  EXPECT_EQ(p.tasks.at("a").workflow_execution_id, std::optional<std::string>("exec-old"));
  EXPECT_EQ(p.tasks.at("c").workflow_execution_id, std::nullopt);
  EXPECT_EQ(p.tasks.at("d").workflow_execution_id, std::nullopt);

  // The graph's own rule: a dependency the plan lacks does not block.
  EXPECT_THAT(ready_in_graph(f, *id), UnorderedElementsAre("c", "e", "f"));

  auto owner = f.run(f.orchestrator->plan_store->lookup_workflow_owner("exec-old"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::make_pair(*id, std::string("a")));
  EXPECT_FALSE(f.run(f.orchestrator->plan_store->lookup_workflow_owner("exec-c")));
  EXPECT_FALSE(f.run(f.orchestrator->plan_store->lookup_workflow_owner("")));

  EXPECT_TRUE(logs.contains("[Plan Execution] Created plan " + *id + " ('Plan') with 8 tasks"));
  EXPECT_TRUE(f.events().empty());
}

// An id listed twice is one task, and only its later entry counts: an
// earlier "completed" entry neither completes it nor its dependents.
TEST_F(PlanLaunch, RegistrationOfARepeatedIdTakesTheLaterEntrysStatus) {
  auto id = create(plan_dir.path().string(),
                   {plan_task_def("x", {}, "completed"), plan_task_def("y", {"x"}),
                    plan_task_def("x", {}, "pending"), plan_task_def("z", {}, "pending"),
                    plan_task_def("z", {}, "success")});
  ASSERT_TRUE(id) << id.error();
  model::PlanExecution p = plan(*id);
  EXPECT_EQ(p.total_tasks, 3u);
  EXPECT_EQ(p.completed_tasks, 1u);
  EXPECT_EQ(p.tasks.at("x").status, model::PlanTaskStatus::Ready);
  EXPECT_EQ(p.tasks.at("y").status, model::PlanTaskStatus::Waiting);
  EXPECT_EQ(p.tasks.at("z").status, model::PlanTaskStatus::Completed);
  EXPECT_THAT(ready_in_graph(f, *id), ElementsAre("x"));
}

// An earlier run's workflow execution stays that run's: a later plan over
// the same tasks.json records the id of a finished task but does not take
// the execution over; a task that runs again carries no id at all.
TEST_F(PlanLaunch, RegistrationLinksNoExecutionAnotherPlanOwns) {
  auto with_execution = [](std::string status) {
    model::TaskDefinition def = plan_task_def("x", {}, std::move(status));
    def.workflow_execution_id = "workflow-exec-1";
    return def;
  };
  auto first = create(plan_dir.path().string(), {with_execution("completed")});
  ASSERT_TRUE(first) << first.error();
  auto owner = [&] {
    return f.run(f.orchestrator->plan_store->lookup_workflow_owner("workflow-exec-1"));
  };
  ASSERT_TRUE(owner());
  EXPECT_EQ(owner()->first, *first);

  for (const char* status : {"completed", "failed", "running", "pending"}) {
    auto again = create(plan_dir.path().string(), {with_execution(status)});
    ASSERT_TRUE(again) << again.error();
    const std::optional<std::string> carried = std::string(status) == "completed"
                                                   ? std::optional<std::string>("workflow-exec-1")
                                                   : std::nullopt;
    EXPECT_EQ(plan(*again).tasks.at("x").workflow_execution_id, carried) << status;
    EXPECT_EQ(owner()->first, *first) << status;
  }
}

TEST_F(PlanLaunch, RefusedRegistrationStoresNothing) {
  struct Case {
    std::vector<model::TaskDefinition> tasks;
    std::optional<std::string> base, start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{plan_task_def("a", {"a"})}, {}, {}, "Circular dependency detected: a -> a"},
      {{plan_task_def("a")}, std::string("ma\0in", 5), {}, "base branch contains a NUL byte"},
      {{plan_task_def("a")}, {}, std::string("v1\0", 3), "start point contains a NUL byte"},
      {{plan_task_def(std::string("a\0b", 3))}, {}, {}, "task id contains a NUL byte"},
      // Different ids that would share one worktree folder and branch.
      {{plan_task_def("x.1"), plan_task_def("x-1")},
       {},
       {},
       "Task ids 'x.1' and 'x-1' would share the worktree and branch name 'task_x-1': give one "
       "of them another id"},
      {{plan_task_def("a b"), plan_task_def("c"), plan_task_def("a-b")},
       {},
       {},
       "Task ids 'a b' and 'a-b' would share the worktree and branch name 'task_a-b': give one "
       "of them another id"},
  };
  for (const auto& c : cases) {
    auto id = create(plan_dir.path().string(), c.tasks, c.base, c.start);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
  }
  EXPECT_TRUE(f.run(f.orchestrator->plan_store->get_all_plans()).empty());
  EXPECT_TRUE(f.orchestrator->plan_graphs->graphs.empty());
}

// No repository: no git work, no plan branch; a plan whose tasks were all
// done ends at once, and a plan starts only once.
TEST_F(PlanLaunch, StartOutsideARepositoryWithNothingToRunEndsAtOnce) {
  auto id = create(plan_dir.path().string(), {plan_task_def("a", {}, "completed")});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  auto events = f.events();
  EXPECT_THAT(event_types(events), ElementsAre("PlanExecutionStarted", "PlanExecutionCompleted"));
  EXPECT_EQ(events[0]["data"],
            (json{{"plan_execution_id", *id}, {"plan_title", "Plan"}, {"total_tasks", 1}}));
  EXPECT_EQ(events[1]["data"], (json{{"plan_execution_id", *id}, {"final_status", "Completed"}}));
  EXPECT_EQ(plan(*id).status, model::ExecutionStatus::Completed);
  EXPECT_EQ(plan(*id).plan_branch, std::nullopt);

  auto again = f.run(f.orchestrator->start_plan_execution(*id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Plan execution already started (status: Completed)");
  auto unknown = f.run(f.orchestrator->start_plan_execution("plan-exec-missing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Plan execution not found");
  EXPECT_TRUE(f.events().empty());
}

// With a base branch: the base branch is checked out first, and the
// workflow's own .gitignore lines are committed alone there (the user's
// other staged file stays staged, uncommitted); the branch the user was on
// gets no commit. The plan branch is made from the base.
TEST_F(PlanLaunch, StartCommitsTheWorkflowsGitignoreLinesOnTheBaseBranch) {
  Checkout checkout;
  auto& repo = checkout.repo;
  repo.write_file(".gitignore", "build/\n");
  repo.commit("ignore build");
  repo.branch("develop");
  repo.checkout("develop");
  repo.write_file("dev.txt", "dev\n");
  const std::string develop = trim_nl(repo.commit("dev work"));
  repo.checkout("main");
  const std::string main_before = checkout.rev("main");
  // What the worktree engine appends to the file.
  repo.write_file(".gitignore", "build/\nworktrees/\n.claude/settings.local.json\n.velkordrom/\n");
  repo.write_file("staged.txt", "mine\n");
  repo.git({"add", "staged.txt"});

  auto id = create(checkout.path().string(), {plan_task_def("a", {}, "success")}, "develop",
                   std::nullopt, "Fix login: phase 2");
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  EXPECT_EQ(checkout.rev("main"), main_before);
  EXPECT_EQ(trim_nl(repo.git({"branch", "--show-current"})), "develop");
  EXPECT_EQ(trim_nl(repo.git({"log", "-1", "--format=%s", "develop"})),
            "chore: update .gitignore for velkordrom workflow");
  EXPECT_EQ(checkout.rev("develop^"), develop);
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "develop"}), ".gitignore\n");
  EXPECT_EQ(repo.git({"show", "develop:.gitignore"}),
            "build/\nworktrees/\n.claude/settings.local.json\n.velkordrom/\n");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "staged.txt\n");
  EXPECT_EQ(checkout.rev("plan/Fix-login--phase-2"), checkout.rev("develop"));

  model::PlanExecution p = plan(*id);
  EXPECT_EQ(p.plan_branch, std::optional<std::string>("plan/Fix-login--phase-2"));
  EXPECT_EQ(p.base_branch, std::optional<std::string>("develop"));
  auto events = f.events();
  EXPECT_THAT(event_types(events),
              ElementsAre("PlanBranchCreated", "PlanExecutionStarted", "PlanExecutionCompleted"));
  EXPECT_EQ(events[0]["data"], (json{{"plan_execution_id", *id},
                                     {"plan_branch", "plan/Fix-login--phase-2"},
                                     {"base_branch", "develop"}}));
}

// A .gitignore that holds the user's own edits besides the workflow's
// lines (in the working file or staged, tracked or new) is never
// committed: it stays as it was, and the log says so.
TEST_F(PlanLaunch, StartLeavesAGitignoreWithTheUsersOwnEditsAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> committed;  // none: not in the repository
    std::string working;
    std::optional<std::string> staged;
  };
  const std::vector<Case> cases = {
      {"own line appended", "build/\n", "build/\nworktrees/\nmine/\n", std::nullopt},
      {"own line first", "build/\n", "mine/\nbuild/\nworktrees/\n", std::nullopt},
      {"line removed", "build/\ndist/\n", "build/\nworktrees/\n", std::nullopt},
      {"new file of the user's", std::nullopt, "node_modules/\nworktrees/\n", std::nullopt},
      {"own edit staged", "build/\n", "build/\nworktrees/\n", "build/\nmine/\n"},
  };
  for (const auto& c : cases) {
    Checkout checkout;
    auto& repo = checkout.repo;
    if (c.committed) {
      repo.write_file(".gitignore", *c.committed);
      repo.commit("ignore");
    }
    if (c.staged) {
      repo.write_file(".gitignore", *c.staged);
      repo.git({"add", ".gitignore"});
    }
    repo.write_file(".gitignore", c.working);
    const std::string head = checkout.head();
    const std::string status_before = repo.git({"status", "--porcelain"});

    LogCapture logs;
    auto id = create(checkout.path().string(), {plan_task_def("a", {}, "completed")}, "main");
    ASSERT_TRUE(id);
    ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id))) << c.name;
    EXPECT_EQ(checkout.head(), head) << c.name;
    EXPECT_EQ(bytes_of(checkout.path() / ".gitignore"), c.working) << c.name;
    EXPECT_EQ(repo.git({"status", "--porcelain"}), status_before) << c.name;
    EXPECT_TRUE(logs.contains("[Git] Leaving .gitignore in " + checkout.path().string() +
                              " uncommitted: it holds changes besides the workflow's own lines"))
        << c.name;
    f.events();
  }
}

// The root of the plan branch and the merge target, without a base branch
// checkout: a start point is used as it is; with neither, the current branch.
TEST_F(PlanLaunch, StartRootsThePlanBranchAtTheStartPointOrTheCurrentBranch) {
  struct Case {
    std::optional<std::string> base, start;
    std::string root, target;
  };
  const std::vector<Case> cases = {
      {"main", "v1", "v1", "main"},
      {std::nullopt, "v1", "v1", "v1"},
      {std::nullopt, std::nullopt, "feature", "feature"},
  };
  for (const auto& c : cases) {
    Checkout checkout;
    auto& repo = checkout.repo;
    repo.branch("v1");
    repo.branch("feature");
    repo.checkout("feature");
    repo.write_file("f.txt", "f\n");
    repo.commit("feature work");
    repo.write_file(".gitignore", "changed\n");

    auto id =
        create(checkout.path().string(), {plan_task_def("a", {}, "completed")}, c.base, c.start);
    ASSERT_TRUE(id);
    ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id))) << c.root;
    EXPECT_EQ(checkout.rev("plan/Plan"), checkout.rev(c.root)) << c.root;
    EXPECT_EQ(plan(*id).base_branch, std::optional<std::string>(c.target));
    // Nothing was checked out or committed.
    EXPECT_EQ(trim_nl(repo.git({"branch", "--show-current"})), "feature");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--", ".gitignore"}), "?? .gitignore\n");
    f.events();
  }
}

// A start that fails (a base branch or start point that git would read as
// an option, refused before any git work; a base branch that is not there)
// ends the plan Failed with its completion event, and tasks.json is left
// as it was: the plan folder is free again for a resume.
TEST_F(PlanLaunch, AFailedStartEndsThePlanAndFreesItsFolder) {
  Checkout checkout;
  checkout.repo.write_file(".gitignore", "x\n");
  const std::string head = checkout.head();
  const std::string tasks = R"({"phases": [{"tasks": [{"id": "a", "title": "A"}]}]})";
  write_bytes(plan_dir.path() / "tasks.json", tasks);
  struct Case {
    std::optional<std::string> base, start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--orphan", std::nullopt, "Invalid branch name '--orphan'"},
      {std::nullopt, "-f", "Invalid branch name '-f'"},
      {"missing", std::nullopt, ""},  // a valid name that is not there
  };
  std::string last;
  for (const auto& c : cases) {
    auto id = create(checkout.path().string(), {plan_task_def("a")}, c.base, c.start);
    ASSERT_TRUE(id);
    last = *id;
    auto started = f.run(f.orchestrator->start_plan_execution(*id));
    ASSERT_FALSE(started);
    if (!c.error.empty()) {
      EXPECT_EQ(started.error(), c.error);
      EXPECT_EQ(checkout.head(), head);  // no .gitignore commit either
    } else {
      EXPECT_TRUE(started.error().starts_with("Cannot switch to 'missing': ")) << started.error();
    }
    EXPECT_EQ(plan(*id).status, model::ExecutionStatus::Failed);
    EXPECT_EQ(plan(*id).tasks.at("a").status, model::PlanTaskStatus::Ready);
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (json{{"type", "PlanExecutionCompleted"},
                    {"data", {{"plan_execution_id", *id}, {"final_status", "Failed"}}}}));
    EXPECT_EQ(bytes_of(plan_dir.path() / "tasks.json"), tasks);
  }

  // A resume over the folder is not held up by the failed start: it runs
  // (and fails the same way, the base branch being still missing).
  auto resumed = f.run(resume_plan_execution_impl(*f.orchestrator, last));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().starts_with("Cannot switch to 'missing': ")) << resumed.error();
}

// A start is refused while another Running execution in the same
// repository holds the plan folder, or the plan branch or worktree folder
// that this plan's title gives (also before that execution has recorded its
// branch); the refused plan stays Initializing with nothing sent, and starts
// once the other has ended.
TEST_F(PlanLaunch, StartRefusesWhatARunningExecutionHolds) {
  velkor::test::TempDir other_folder, repo, other_repo;
  const std::string same_folder = plan_path.string();
  const std::string other_path = (other_folder.path() / "plan.md").string();
  struct Case {
    std::string first_title;
    bool branch_recorded;
    std::string title, path, cwd;
    std::string held;  // what the error names; empty: the start goes ahead
  };
  const std::vector<Case> cases = {
      {"feat", true, "feat", same_folder, repo.path().string(), "folder"},
      {"feat", true, "feat", other_path, repo.path().string(), "the plan branch plan/feat"},
      {"Add login", true, "Add/login", other_path, repo.path().string(),
       "the plan branch plan/Add-login"},
      {"x", false, "x.", other_path, repo.path().string(), "the plan branch plan/x"},
      {"feat", true, "feat", other_path, other_repo.path().string(), ""},
  };
  for (const auto& c : cases) {
    auto first = f.run(f.orchestrator->create_plan_execution(
        plan_path.string(), c.first_title, repo.path().string(), {plan_task_def("a")}, std::nullopt,
        std::nullopt));
    ASSERT_TRUE(first);
    ASSERT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(*first)));
    if (c.branch_recorded) {
      ASSERT_TRUE(f.run(f.orchestrator->plan_store->set_plan_branch(
          *first, plan_branch_name(c.first_title), "main")));
    }
    auto second = f.run(f.orchestrator->create_plan_execution(
        c.path, c.title, c.cwd, {plan_task_def("a", {}, "completed")}, std::nullopt, std::nullopt));
    ASSERT_TRUE(second);

    auto started = f.run(f.orchestrator->start_plan_execution(*second));
    if (c.held.empty()) {
      EXPECT_TRUE(started) << c.title << ": " << started.error();
      EXPECT_EQ(plan(*second).status, model::ExecutionStatus::Completed);
    } else {
      ASSERT_FALSE(started) << c.title;
      const std::string expected =
          c.held == "folder"
              ? "Plan execution " + *first + " is still running: pause or stop it first"
              : "Plan execution " + *first + " ('" + c.first_title + "') is running on " + c.held +
                    " in this repository: pause or stop it first, or give this plan's folder "
                    "another name";
      EXPECT_EQ(started.error(), expected);
      EXPECT_EQ(plan(*second).status, model::ExecutionStatus::Initializing);
      EXPECT_TRUE(f.events().empty()) << c.title;
      // Once the other has ended, the plan starts.
      ASSERT_TRUE(f.run(
          f.orchestrator->plan_store->update_plan_status(*first, model::ExecutionStatus::Stopped)));
      EXPECT_TRUE(f.run(f.orchestrator->start_plan_execution(*second))) << c.title;
    }
    ASSERT_TRUE(f.run(
        f.orchestrator->plan_store->update_plan_status(*first, model::ExecutionStatus::Stopped)));
    f.events();
  }
}

// Plan v1/feat finished and waits on plan/feat for a merge or a pull
// request. A start of v2/feat, whose title gives the same branch, is
// refused naming v1, and v1's branch stays as it was. A resume over v1's own
// folder goes on from that branch, and once main holds v1's work, v2 starts.
TEST_F(PlanLaunch, StartRefusesAPlanBranchAnotherPlansUnmergedWorkHolds) {
  Checkout checkout;
  const std::string v1 = (plan_dir.path() / "v1" / "feat" / "plan.md").string();
  const std::string v2 = (plan_dir.path() / "v2" / "feat" / "plan.md").string();
  auto register_over = [&](const std::string& path) {
    return f.run(f.orchestrator->create_plan_execution(path, "feat", checkout.path().string(),
                                                       {plan_task_def("a", {}, "completed")},
                                                       std::string("main"), std::nullopt));
  };
  auto first = register_over(v1);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*first)));
  ASSERT_EQ(plan(*first).status, model::ExecutionStatus::Completed);
  checkout.repo.git({"checkout", "-q", "plan/feat"});
  checkout.repo.write_file("v1.txt", "v1's work\n");
  checkout.repo.commit("v1's work");
  checkout.repo.git({"checkout", "-q", "main"});
  const std::string v1_tip = checkout.rev("plan/feat");

  auto second = register_over(v2);
  ASSERT_TRUE(second) << second.error();
  f.events();
  auto refused = f.run(f.orchestrator->start_plan_execution(*second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The plan branch plan/feat holds the unmerged work of plan execution " + *first +
                " ('feat'): merge it, open a pull request for it or clean it up "
                "first, or give this plan's folder another name");
  EXPECT_EQ(plan(*second).status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(checkout.rev("plan/feat"), v1_tip);
  EXPECT_TRUE(f.events().empty());

  auto resumed = register_over(v1);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*resumed)));
  EXPECT_EQ(checkout.rev("plan/feat"), v1_tip);

  checkout.repo.git({"merge", "-q", "--ff-only", "plan/feat"});
  EXPECT_TRUE(f.run(f.orchestrator->start_plan_execution(*second)));
  EXPECT_EQ(plan(*second).plan_branch, std::optional<std::string>("plan/feat"));
}

// A task of a started plan runs in its own worktree, made from the plan
// branch, with the launch mirrored into tasks.json; the task fails (no
// agents here), its dependent can never run, and the plan ends Failed once.
TEST_F(PlanLaunch, LaunchRunsTheTaskInAWorktreeAndTheBlockedPlanEnds) {
  Checkout checkout;
  write_bytes(plan_dir.path() / "tasks.json", R"({"phases": [
    {"tasks": [{"id": "a", "title": "A"}, {"id": "b", "depends_on": ["a"]}]},
    {"tasks": [{"id": "a", "extra": 1}]}]})");
  auto id = create(
      checkout.path().string(),
      {plan_task_def("a", {}, "", {model::AgentType::developer(), model::AgentType::reviewer()}),
       plan_task_def("b", {"a"})});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  const fs::path worktree = checkout.path() / "worktrees" / "Plan" / "task_a";
  const std::string branch = "worktree/Plan/task_a";
  EXPECT_EQ(checkout.rev(branch), checkout.rev("plan/Plan"));

  model::PlanExecution p = plan(*id);
  const model::PlanTask& a = p.tasks.at("a");
  ASSERT_TRUE(a.workflow_execution_id);
  const std::string exec = *a.workflow_execution_id;
  EXPECT_EQ(a.worktree_path, std::optional<std::string>(worktree.string()));
  EXPECT_EQ(a.status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(p.tasks.at("b").status, model::PlanTaskStatus::Waiting);
  EXPECT_EQ(p.status, model::ExecutionStatus::Failed);

  // The one-task workflow: the coordinator first, then the task's agents.
  model::TaskExecution run = f.task(exec, "a");
  std::vector<model::AgentType> agents;
  for (const auto& agent : run.agent_executions) agents.push_back(agent.agent_type);
  EXPECT_EQ(agents, (std::vector<model::AgentType>{model::AgentType::custom("Coordinator"),
                                                   model::AgentType::developer(),
                                                   model::AgentType::reviewer()}));
  EXPECT_TRUE(run.depends_on.empty());
  // The task's workflow execution ended with it.
  auto shown = f.run(get_execution_status_impl(*f.orchestrator, exec));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->status, model::ExecutionStatus::Failed);

  const json entry = {{"id", "a"},
                      {"branch", branch},
                      {"status", "failed"},
                      {"workflow_execution_id", exec},
                      {"worktree_path", worktree.string()}};
  json first = entry;
  first["title"] = "A";
  json second = entry;
  second["extra"] = 1;
  EXPECT_EQ(tasks_json(), (json{{"phases",
                                 {{{"tasks", {first, {{"id", "b"}, {"depends_on", {"a"}}}}}},
                                  {{"tasks", {second}}}}}}));

  auto events = f.events();
  std::vector<std::string> order = event_types(events);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 6),
              ElementsAre("PlanBranchCreated", "PlanExecutionStarted", "WorktreeCreated",
                          "ExecutionCreated", "PlanTaskStarted", "ExecutionStarted"));
  EXPECT_EQ(events[2]["data"], (json{{"plan_execution_id", *id},
                                     {"task_id", "a"},
                                     {"branch", branch},
                                     {"path", worktree.string()}}));
  EXPECT_EQ(events[3]["data"]["plan_title"], "Plan :: Task a");
  EXPECT_EQ(events[4]["data"],
            (json{{"plan_execution_id", *id}, {"task_id", "a"}, {"workflow_execution_id", exec}}));
  auto ended = OrchestratorFixture::of_type(events, "PlanExecutionCompleted");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["data"]["final_status"], "Failed");
  EXPECT_EQ(order.back(), "PlanExecutionCompleted");
}

// Outside a repository a task runs in the plan's directory: no worktree
// keys, no worktree event.
TEST_F(PlanLaunch, LaunchOutsideARepositoryUsesThePlanDirectory) {
  write_bytes(plan_dir.path() / "tasks.json", R"({"phases": [{"tasks": [{"id": "a"}]}]})");
  auto id = create(plan_dir.path().string(), {plan_task_def("a")});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  model::PlanExecution p = plan(*id);
  EXPECT_EQ(p.tasks.at("a").worktree_path, std::nullopt);
  const json task = tasks_json()["phases"][0]["tasks"][0];
  EXPECT_FALSE(task.contains("worktree_path"));
  EXPECT_FALSE(task.contains("branch"));
  EXPECT_EQ(task["workflow_execution_id"], *p.tasks.at("a").workflow_execution_id);
  auto events = f.events();
  EXPECT_TRUE(OrchestratorFixture::of_type(events, "WorktreeCreated").empty());
  EXPECT_TRUE(OrchestratorFixture::of_type(events, "WorktreeFallback").empty());
}

// A launch goes ahead only for a waiting or ready task of a Running plan;
// other cases change nothing. A failed launch marks its task Failed and
// announces it with no workflow execution.
TEST_F(PlanLaunch, LaunchRefusalsAndAFailedLaunch) {
  auto id = create(plan_dir.path().string(),
                   {plan_task_def("a"), plan_task_def("done", {}, "completed")});
  ASSERT_TRUE(id);

  // Not started yet.
  auto early = f.run(f.orchestrator->spawn_task_workflow(*id, "a"));
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "");
  EXPECT_EQ(plan(*id).tasks.at("a").workflow_execution_id, std::nullopt);

  ASSERT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(*id)));
  auto unknown_plan = f.run(f.orchestrator->spawn_task_workflow("plan-exec-x", "a"));
  ASSERT_FALSE(unknown_plan);
  EXPECT_EQ(unknown_plan.error(), "Plan execution not found");
  auto unknown_task = f.run(f.orchestrator->spawn_task_workflow(*id, "zz"));
  ASSERT_FALSE(unknown_task);
  EXPECT_EQ(unknown_task.error(), "Plan task not found");
  auto finished = f.run(f.orchestrator->spawn_task_workflow(*id, "done"));
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, "");
  EXPECT_TRUE(f.events().empty());

  f.run([&]() -> asio::awaitable<void> {
    f.orchestrator->spawn_plan_task_launch(co_await asio::this_coro::executor, *id, "zz");
  }());
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"type", "PlanTaskFailed"},
                             {"data",
                              {{"plan_execution_id", *id},
                               {"task_id", "zz"},
                               {"workflow_execution_id", ""},
                               {"error", "Plan task not found"},
                               {"coordinator_turns", 0}}}}));
  EXPECT_EQ(plan(*id).status, model::ExecutionStatus::Running);  // "a" may still run
}

// A launch that fails (here: no worktree can be made, as <repo>/worktrees is
// a file) marks the task failed in the plan folder's tasks.json as well as
// in the store, so the page and a resume read what happened.
TEST_F(PlanLaunch, AFailedLaunchIsRecordedInTasksJson) {
  Checkout checkout;
  write_bytes(checkout.path() / "worktrees", "not a folder");
  write_bytes(plan_dir.path() / "tasks.json",
              R"({"phases": [{"tasks": [{"id": "a", "status": "pending"}]}]})");
  auto id = create(checkout.path().string(), {plan_task_def("a")});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(f.run(f.orchestrator->start_plan_execution(*id)));

  EXPECT_EQ(plan(*id).tasks.at("a").status, model::PlanTaskStatus::Failed);
  EXPECT_EQ(plan(*id).status, model::ExecutionStatus::Failed);
  EXPECT_EQ(tasks_json()["phases"][0]["tasks"][0]["status"], "failed");
  auto failed = OrchestratorFixture::of_type(f.events(), "PlanTaskFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(std::string(failed[0]["data"]["error"]),
              StartsWith("Could not create the worktree of task a: "));
}

// A pause taken under the plan's lifecycle lock while a launch waits for it
// is seen by that launch: the task is not started.
TEST_F(PlanLaunch, LaunchWaitsForTheLifecycleLock) {
  auto id = create(plan_dir.path().string(), {plan_task_def("a")});
  ASSERT_TRUE(id);
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->begin_plan(*id)));

  std::optional<Result<std::string>> launched;
  f.run([&]() -> asio::awaitable<void> {
    acp::KeyRwLock held(f.orchestrator->plan_lifecycle_locks, *id);
    co_await held.acquire();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto launching = f.orchestrator->spawn_task_workflow(*id, "a");
          launched = co_await std::move(launching);
        },
        asio::detached);
    // Let the launch run up to the lock.
    for (int i = 0; i < 10; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(launched.has_value());
    auto pausing =
        f.orchestrator->plan_store->update_plan_status(*id, model::ExecutionStatus::Paused);
    (void)co_await std::move(pausing);
  }());
  ASSERT_TRUE(launched.has_value());
  ASSERT_TRUE(*launched);
  EXPECT_EQ(**launched, "");
  EXPECT_EQ(plan(*id).tasks.at("a").status, model::PlanTaskStatus::Ready);
  EXPECT_TRUE(f.events().empty());
}

// The end of a Running plan is decided once, when no task can run any more:
// a task waiting (directly or through others) on a failed one counts as
// finished; a running task, or a task that may still become ready, keeps
// the plan open.
TEST(PlanEnd, DecidedOnceWhenNoTaskCanRun) {
  using S = model::PlanTaskStatus;
  struct Task {
    std::string id;
    S status;
    std::vector<std::string> deps;
  };
  struct Case {
    std::string name;
    std::vector<Task> tasks;
    std::optional<model::ExecutionStatus> end;
  };
  const std::vector<Case> cases = {
      {"all completed",
       {{"a", S::Completed, {}}, {"b", S::Completed, {"a"}}},
       model::ExecutionStatus::Completed},
      {"no tasks", {}, model::ExecutionStatus::Completed},
      {"blocked through another",
       {{"a", S::Failed, {}}, {"b", S::Waiting, {"a"}}, {"c", S::Waiting, {"b"}}},
       model::ExecutionStatus::Failed},
      {"one still running", {{"a", S::Failed, {}}, {"b", S::Running, {}}}, std::nullopt},
      {"ready after a completed one",
       {{"a", S::Completed, {}}, {"b", S::Waiting, {"a"}}},
       std::nullopt},
      {"dependency outside the plan", {{"a", S::Ready, {"ghost"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    OrchestratorFixture f;
    model::PlanExecution plan = model::PlanExecution::create("p", "/x/plan.md", "P", "/x");
    plan.status = model::ExecutionStatus::Running;
    for (const auto& t : c.tasks) {
      model::PlanTask task;
      task.task_id = t.id;
      task.status = t.status;
      task.depends_on = t.deps;
      plan.tasks.emplace(t.id, task);
    }
    ASSERT_TRUE(f.run(f.orchestrator->plan_store->create_plan(plan)));
    EXPECT_EQ(f.run(f.orchestrator->plan_store->finish_plan_if_done("p")), c.end) << c.name;
    // Whoever ended it was the only one.
    EXPECT_EQ(f.run(f.orchestrator->plan_store->finish_plan_if_done("p")), std::nullopt) << c.name;
    EXPECT_EQ(f.run(f.orchestrator->plan_store->get_plan("p"))->status,
              c.end.value_or(model::ExecutionStatus::Running))
        << c.name;
  }
  // A plan that was never started does not end.
  OrchestratorFixture f;
  ASSERT_TRUE(f.run(f.orchestrator->plan_store->create_plan(
      model::PlanExecution::create("q", "/x/plan.md", "P", "/x"))));
  EXPECT_EQ(f.run(f.orchestrator->plan_store->finish_plan_if_done("q")), std::nullopt);
}

}  // namespace
}  // namespace velkor::workflow
