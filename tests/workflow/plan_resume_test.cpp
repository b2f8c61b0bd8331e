// Resume and rerun of a plan from its tasks.json: what each answers, what it
// writes into the file, when it is refused, and, on real repositories, how
// the new execution takes over the earlier plan branch (paused plan, branch
// present, branch deleted).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_engine_fixture.h"
#include "orchestrator_fixture.h"
#include "util/json/strict_reader.h"
#include "workflow/plan_commands.h"
#include "workflow/plan_shutdown.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

constexpr model::ExecutionLimits kLimits{4, 0, 0, 60};

// A test writes tasks.json with set_tasks, registers the earlier execution from it with earlier(),
// then calls resume or rerun on that id. No agent is installed, so a task that starts fails at
// once, and the expected statuses count on that. The folder name "feature" reappears in the plan
// branch, plan/feature.
class Restart : public ::testing::Test {
 protected:
  // Registers the earlier execution from the tasks now in tasks.json.
  std::string earlier(const std::string& cwd, std::optional<std::string> base = std::nullopt) {
    // Errors are thrown because the ASSERT macros only work in functions that return void; a
    // thrown error still fails the test.
    auto tasks = model::read_tasks_from_json_file(tasks_file.string());
    if (!tasks) throw std::runtime_error(tasks.error());
    auto id = f.run(create_plan_execution_impl(*f.orchestrator, plan_path.string(), *tasks, cwd,
                                               kLimits, std::move(base), std::nullopt));
    if (!id) throw std::runtime_error(id.error());
    return *id;
  }
  Result<ResumeOutcome> resume(const std::string& id) {
    return f.run(resume_plan_execution_impl(*f.orchestrator, id));
  }
  Result<std::string> rerun(const std::string& id) {
    return f.run(rerun_plan_execution_from_start_impl(*f.orchestrator, id));
  }
  model::PlanExecution plan(const std::string& id) {
    auto found = f.run(f.orchestrator->plan_store->get_plan(id));
    if (!found) throw std::runtime_error("no plan " + id);
    return *found;
  }
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    const json root = json::parse(bytes_of(tasks_file));
    for (const json& task : root["phases"][0]["tasks"]) {
      out[task["id"]] = task.value("status", "<none>");
    }
    return out;
  }
  void set_tasks(const json& tasks) {
    // The inner braces make phases an array with one object in it; one pair fewer would make it an
    // object, and statuses() could not index it. The key x is there so that tests can see whether
    // a rewrite keeps it.
    write_bytes(tasks_file, json{{"phases", {{{"tasks", tasks}}}}, {"x", 1}}.dump());
  }

  EngineGitEnv git_env;
  OrchestratorFixture f;
  velkor::test::TempDir dir;
  fs::path plan_path = dir.path() / "feature" / "plan.md";
  fs::path tasks_file = dir.path() / "feature" / "tasks.json";
};

// Only "c" can start (every other open task waits on it); without an
// agent installed here its run fails at once, so it ends "failed" again.
TEST_F(Restart, ResumeCountsResetsAndWritesOnlyWhatItMust) {
  const std::string cwd = dir.path().string();
  set_tasks(json::parse(R"([
    {"id":"a","title":"A","status":"completed"},
    {"id":"b","title":"B","status":"success"},
    {"id":"c","title":"C","status":"failed"},
    {"id":"d","title":"D","status":"failed","depends_on":"c"},
    {"id":"e","title":"E","status":"running","depends_on":"c"},
    {"id":"f","title":"F","status":"Completed","depends_on":"c"},
    {"id":"g","title":"G","depends_on":["c"]}])"));
  const std::string old_id = earlier(cwd);
  auto outcome = resume(old_id);
  ASSERT_TRUE(outcome) << outcome.error();
  auto* continuing = std::get_if<ResumeOutcome::Continuing>(&outcome->value);
  ASSERT_NE(continuing, nullptr);
  // c and d are failed, which makes 2 resets; c, d, e, f and g are not finished, which makes 5
  // pending. The capital in f's "Completed" keeps it from counting as done.
  EXPECT_EQ(continuing->reset_failed, 2u);
  EXPECT_EQ(continuing->pending_tasks, 5u);
  EXPECT_NE(continuing->plan_execution_id, old_id);
  // c was set to pending, started and failed again; d was set to pending and still waits on c. e
  // and f keep their text in the file although they are open, and g, which had no status key, now
  // has an empty one.
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"a", "completed"},
                                                            {"b", "success"},
                                                            {"c", "failed"},
                                                            {"d", "pending"},
                                                            {"e", "running"},
                                                            {"f", "Completed"},
                                                            {"g", ""}}));
  EXPECT_EQ(json::parse(bytes_of(tasks_file))["x"], 1);
  model::PlanExecution resumed = plan(continuing->plan_execution_id);
  EXPECT_EQ(resumed.tasks.at("a").status, model::PlanTaskStatus::Completed);
  EXPECT_EQ(resumed.tasks.at("d").status, model::PlanTaskStatus::Waiting);
  EXPECT_EQ(resumed.tasks.at("e").status, model::PlanTaskStatus::Waiting);
  // The earlier execution is left as it was.
  EXPECT_EQ(plan(old_id).status, model::ExecutionStatus::Initializing);
  EXPECT_EQ(f.run(f.orchestrator->plan_store->get_all_plans()).size(), 2u);
}

// A registration that fails after the statuses were adjusted: the file
// keeps them; with nothing to adjust it is not touched at all.
TEST_F(Restart, RegistrationFailureAfterTheRewrite) {
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  set_tasks(json::parse(R"([{"id":"a","title":"A","status":"completed"},
                            {"id":"b","title":"B","status":"pending"}])"));
  const std::string old_id = earlier(work.string());
  // The folder has to exist for the earlier registration and be gone for the resumed one, so that
  // only the second fails.
  fs::remove_all(work);
  const std::string gone = "Working directory does not exist: " + work.string();

  const std::string before = bytes_of(tasks_file);
  EXPECT_EQ(resume(old_id).error(), gone);
  EXPECT_EQ(bytes_of(tasks_file), before);

  set_tasks(json::parse(R"([{"id":"a","title":"A","status":"completed"},
                            {"id":"b","title":"B","status":"failed"}])"));
  // b's reset is written before the registration is tried, so the file says pending although no
  // new execution exists.
  EXPECT_EQ(resume(old_id).error(), gone);
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"a", "completed"}, {"b", "pending"}}));
  EXPECT_EQ(f.run(f.orchestrator->plan_store->get_all_plans()).size(), 1u);
}

TEST_F(Restart, RefusalsAndEndsWithoutANewExecution) {
  const std::string cwd = dir.path().string();
  EXPECT_EQ(resume("plan-exec-none").error(), "Plan not found");
  EXPECT_EQ(rerun("plan-exec-none").error(), "Plan not found");

  set_tasks(json::parse(R"([{"id":"a","title":"A","status":"completed"},
                            {"id":"b","title":"B","status":"success"}])"));
  const std::string done_id = earlier(cwd);
  const std::string before = bytes_of(tasks_file);
  // "completed" and "success" both count as finished, so 2 of 2 tasks are done. The answer names
  // the earlier execution, since no new one is registered.
  auto all = resume(done_id);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (ResumeOutcome{ResumeOutcome::AllCompleted{done_id, 2}}));
  EXPECT_EQ(bytes_of(tasks_file), before);

  // While a plan execution over this folder runs, both are refused.
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(done_id, model::ExecutionStatus::Running)));
  const std::string refusal =
      "Plan execution " + done_id + " is still running: pause or stop it first";
  // All tasks are finished here, so resume could have answered AllCompleted; the check for a
  // running execution has to come first.
  EXPECT_EQ(resume(done_id).error(), refusal);
  EXPECT_EQ(rerun(done_id).error(), refusal);
  EXPECT_EQ(bytes_of(tasks_file), before);
  EXPECT_EQ(f.run(f.orchestrator->plan_store->get_all_plans()).size(), 1u);

  // One phase has an empty task list and the other has no list; together they count as no tasks.
  // The status is set to Paused below, or the running check would answer first.
  write_bytes(tasks_file, R"({"phases":[{"tasks":[]},{"name":"empty"}]})");
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(done_id, model::ExecutionStatus::Paused)));
  EXPECT_EQ(resume(done_id).error(), "tasks.json contained no tasks");
  EXPECT_EQ(rerun(done_id).error(), "tasks.json contained no tasks");
  fs::remove(tasks_file);
  EXPECT_EQ(rerun(done_id).error(),
            "Could not read " + tasks_file.string() + ": No such file or directory");
}

TEST_F(Restart, RerunSetsEveryTaskPending) {
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  set_tasks(json::parse(R"([{"title":"A","status":"completed","id":"a","usage":{"k":1}},
                            {"id":"b","title":"B","status":"failed","depends_on":"a"},
                            {"id":"c","title":"C","depends_on":"a"}])"));
  const std::string old_id = earlier(work.string());
  // The registration fails (its folder is gone), after the rewrite.
  fs::remove_all(work);
  // With no execution registered, no task can start and change a status, so the file shows the
  // bare rewrite.
  auto id = rerun(old_id);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Working directory does not exist: " + work.string());
  // c had no status and gets one, a keeps its usage, and x stays. Keys come out sorted with a
  // two-space indent, so the comparison also fixes the written form.
  EXPECT_EQ(bytes_of(tasks_file), json::parse(R"({"x":1,"phases":[{"tasks":[
                {"id":"a","status":"pending","title":"A","usage":{"k":1}},
                {"depends_on":"a","id":"b","status":"pending","title":"B"},
                {"depends_on":"a","id":"c","status":"pending","title":"C"}]}]})")
                                      .dump(2));
}

// tasks.json still names the earlier run's workflow execution of a task
// that runs again. The new execution must not take it for its own: a stop
// of the new one would cancel that execution and turn its finished task
// record failed. Tasks that stay done keep theirs.
TEST_F(Restart, ATaskThatRunsAgainCarriesNoEarlierWorkflowExecution) {
  const std::string cwd = dir.path().string();
  auto& store = *f.orchestrator->task_store;
  ASSERT_TRUE(f.run(store.create_execution("exec-earlier", "Task b")));
  ASSERT_TRUE(f.run(store.add_task(
      "exec-earlier", model::TaskExecution::create({.id = "b",
                                                    .title = "B",
                                                    .description = "Do b",
                                                    .agents = {model::AgentType::developer()}}))));
  ASSERT_TRUE(f.run(store.update_task_status("exec-earlier", "b", model::TaskStatus::Completed)));
  // b depends on c, and c fails at once without an agent, so b never starts and cannot pick up a
  // workflow execution of its own. An id found on b could then only be the earlier one.
  set_tasks(json::parse(R"([
    {"id":"a","title":"A","status":"completed","workflow_execution_id":"exec-a"},
    {"id":"c","title":"C","status":"failed"},
    {"id":"b","title":"B","status":"failed","depends_on":["c"],
     "workflow_execution_id":"exec-earlier"}])"));
  std::string previous = earlier(cwd);

  // The rerun is made from the execution that the resume registered, so the rule is checked across
  // two restarts in a row.
  for (const bool from_start : {false, true}) {
    SCOPED_TRACE(from_start ? "rerun" : "resume");
    std::string again;
    if (from_start) {
      auto id = rerun(previous);
      ASSERT_TRUE(id) << id.error();
      again = *id;
    } else {
      auto outcome = resume(previous);
      ASSERT_TRUE(outcome) << outcome.error();
      again = std::get<ResumeOutcome::Continuing>(outcome->value).plan_execution_id;
    }
    const model::PlanExecution registered = plan(again);
    EXPECT_EQ(registered.tasks.at("b").workflow_execution_id, std::nullopt);
    // A rerun runs a again too, so only a resume has a finished task whose id must be kept.
    if (!from_start) {
      EXPECT_EQ(registered.tasks.at("a").workflow_execution_id,
                std::optional<std::string>("exec-a"));
    }

    // The stop also clears the way for the next round: an execution still running would get the
    // rerun refused.
    auto stopped = f.run(f.orchestrator->stop_plan_execution_action(again));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(f.task("exec-earlier", "b").status, model::TaskStatus::Completed);
    EXPECT_FALSE(f.orchestrator->is_execution_cancelled("exec-earlier"));
    previous = again;
  }
}

TEST(ResumeOutcomeJson, WrittenAndRead) {
  const ResumeOutcome continuing{ResumeOutcome::Continuing{"plan-exec-2", 2, 3}};
  // The text is compared, not the parsed value, so the order of the keys counts, with kind first.
  EXPECT_EQ(
      resume_outcome_json(continuing).dump(),
      R"({"kind":"continuing","plan_execution_id":"plan-exec-2","reset_failed":2,"pending_tasks":3})");
  EXPECT_EQ(
      resume_outcome_json(ResumeOutcome{ResumeOutcome::AllCompleted{"plan-exec-1", 4}}).dump(),
      R"({"kind":"all_completed","plan_execution_id":"plan-exec-1","total_tasks":4})");

  // An empty error means that the text must be read. The first case shows that keys may come in
  // any order and that an unknown one is ignored. {"kind":"paused"} lacks the other fields as
  // well, yet the unknown kind is what is reported, so kind is looked at first.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"plan_execution_id":"p","pending_tasks":3,"reset_failed":2,"kind":"continuing","x":1})",
       ""},
      {R"({"kind":"continuing","plan_execution_id":"p","reset_failed":2})",
       "missing field `pending_tasks`"},
      {R"({"kind":"paused"})",
       "unknown variant `paused`, expected `all_completed` or `continuing`"},
      {R"({"plan_execution_id":"p"})", "missing field `kind`"},
      {R"({"kind":"all_completed","plan_execution_id":"p","total_tasks":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"("continuing")",
       "invalid type: string \"continuing\", expected internally tagged enum ResumeOutcome"},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(c.text);
    ASSERT_TRUE(doc);
    auto read = read_resume_outcome(doc->root());
    EXPECT_EQ(read ? "" : read.error(), c.error) << c.text;
  }
  auto doc = parse_json(resume_outcome_json(continuing).dump());
  EXPECT_EQ(*read_resume_outcome(doc->root()), continuing);
}

// On a real repository: the earlier execution ran (its tasks failed, no
// agent being installed here) and left its plan branch, which then got the
// work of a finished task.
class RestartOnARepository : public Restart {
 protected:
  // The base fixture is complete before this body runs, so set_tasks and earlier can be used. a is
  // done, so b is the task that can start, and c waits behind it.
  RestartOnARepository() {
    set_tasks(json::parse(R"([{"id":"a","title":"A","status":"completed"},
                              {"id":"b","title":"B","depends_on":["a"]},
                              {"id":"c","title":"C","depends_on":["b"]}])"));
    old_id = earlier(repo.path().string(), "main");
    auto started = f.run(f.orchestrator->start_plan_execution(old_id));
    if (!started) throw std::runtime_error(started.error());
    repo.repo.git({"checkout", "-q", "plan/feature"});
    repo.repo.write_file("done-by-a.txt", "a\n");
    // Puts a commit on the plan branch that main does not have, so the two can be told apart by
    // their ids.
    work = repo.repo.commit("work of a");
    // Git will not delete a branch that is checked out, and PlanBranchDeleted deletes this one.
    repo.repo.git({"checkout", "-q", "main"});
  }

  Checkout repo;
  std::string old_id;
  std::string work;
};

// A pause leaves the unfinished tasks "pending" and the plan Paused.
TEST_F(RestartOnARepository, ResumeOfAPausedPlanKeepsThePlanBranch) {
  ASSERT_TRUE(f.run(
      f.orchestrator->plan_store->update_plan_status(old_id, model::ExecutionStatus::Paused)));
  // Written by hand because the run in the constructor left failed tasks behind; a resume would
  // reset those and reset_failed would not be 0. The 2 pending tasks are b and c.
  set_tasks(json::parse(R"([{"id":"a","title":"A","status":"completed"},
                            {"id":"b","title":"B","status":"pending","depends_on":["a"]},
                            {"id":"c","title":"C","status":"pending","depends_on":["b"]}])"));
  auto outcome = resume(old_id);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto& continuing = std::get<ResumeOutcome::Continuing>(outcome->value);
  EXPECT_EQ(continuing.reset_failed, 0u);
  EXPECT_EQ(continuing.pending_tasks, 2u);
  model::PlanExecution resumed = plan(continuing.plan_execution_id);
  // Work goes on from the plan branch itself, while the base branch is still the one the earlier
  // execution was registered with.
  EXPECT_EQ(resumed.start_point, std::optional<std::string>("plan/feature"));
  EXPECT_EQ(resumed.plan_branch, std::optional<std::string>("plan/feature"));
  EXPECT_EQ(resumed.base_branch, std::optional<std::string>("main"));
  // The branch kept its history: the new run started from the earlier work.
  EXPECT_EQ(repo.rev("plan/feature"), work);
  EXPECT_EQ(resumed.tasks.at("a").status, model::PlanTaskStatus::Completed);
  EXPECT_EQ(plan(old_id).status, model::ExecutionStatus::Paused);
}

// A rerun sets every task pending but does not throw the branch away: it starts on top of the
// earlier commits. No agent adds a commit here, so the branch must still be at work.
TEST_F(RestartOnARepository, RerunWithThePlanBranchPresent) {
  auto id = rerun(old_id);
  ASSERT_TRUE(id) << id.error();
  model::PlanExecution rerun_plan = plan(*id);
  EXPECT_EQ(rerun_plan.start_point, std::optional<std::string>("plan/feature"));
  EXPECT_EQ(repo.rev("plan/feature"), work);
}

// Merged into its base and deleted: a rerun makes the plan branch afresh
// from the base branch; a resume, whose finished work lived there, is
// refused before anything is written.
TEST_F(RestartOnARepository, PlanBranchDeleted) {
  // -D rather than -d, as the commit in work was not merged into main and git would refuse the
  // milder form.
  repo.repo.git({"branch", "-D", "plan/feature"});
  const std::string before = bytes_of(tasks_file);
  auto resumed = resume(old_id);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(),
            "The plan branch 'plan/feature' no longer exists; rerun the plan from the start "
            "instead");
  // A resume that got further would have reset the failed tasks of the first run, so equal bytes
  // show that it stopped before that.
  EXPECT_EQ(bytes_of(tasks_file), before);
  EXPECT_EQ(f.run(f.orchestrator->plan_store->get_all_plans()).size(), 1u);

  auto id = rerun(old_id);
  ASSERT_TRUE(id) << id.error();
  model::PlanExecution rerun_plan = plan(*id);
  // Nothing is left to start from, so the branch is made again under the same name. Its tip equals
  // main's because no task here commits anything, and the commit in work is no longer on it.
  EXPECT_EQ(rerun_plan.start_point, std::nullopt);
  EXPECT_EQ(rerun_plan.plan_branch, std::optional<std::string>("plan/feature"));
  EXPECT_EQ(repo.rev("plan/feature"), repo.rev("main"));
}

}  // namespace
}  // namespace velkor::workflow
