/*
 * Checks the exact JSON text of plan, artifact and limits records, the counters that plans and
 * workflows derive from their tasks, and the state of a newly created task. Records are written
 * with ordered_text and generic_text and compared as whole strings, so a key that is renamed,
 * moved or dropped shows up as a failure. Artifacts and limits also go through read_text, which
 * pins both the accepted values and the wording of the errors. Fixed times from march_first keep
 * the expected strings constant, and no test depends on another having run.
 */
#include "model/models.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_helpers.h"

namespace velkor::model {
namespace {

using namespace std::chrono;
using namespace velkor::test;

// Part seconds are cut off, not rounded: 2999 ms counts as 2 and 999 ms as 0.
TEST(Timestamps, ElapsedSecondsTruncateAndNeverUnderflow) {
  model::Timestamp t = march_first();
  EXPECT_EQ(model::elapsed_whole_secs(t, t + 2999ms), 2u);
  EXPECT_EQ(model::elapsed_whole_secs(t, t + 999ms), 0u);
  // An end five seconds before the start must give 0; an unsigned result would otherwise wrap to a
  // huge number.
  EXPECT_EQ(model::elapsed_whole_secs(t, t - 5s), 0u);
}

// Leaves worktree_path and completed_at unset on purpose, so the JSON tests see both filled and
// null optional fields. The expected strings below repeat these values, so a change here has to be
// made there too.
model::PlanTask sample_plan_task() {
  model::PlanTask task;
  task.task_id = "api";
  task.title = "Build the API";
  task.description = "REST endpoints";
  // One built-in and one custom agent, because they are written differently: a plain string
  // against an object with the key Custom.
  task.agents = {model::AgentType::developer(), model::AgentType::custom("qa")};
  task.depends_on = {"schema"};
  task.status = model::PlanTaskStatus::Running;
  task.workflow_execution_id = "exec-1";
  task.agent_model_overrides = {{"qa", "fast-model"}};
  task.sessions = {};
  task.created_at = march_first();
  // The quarter second shows that a fraction is written only when there is one: this becomes
  // 09:05:07.250Z, while created_at stays 09:05:07Z.
  task.started_at = march_first() + 250ms;
  task.elapsed_secs = 0;
  return task;
}

// Unset optional fields are written as null rather than left out, and the empty sessions map as
// {}.
TEST(PlanRecordsJson, PlanTaskInBothKeyOrders) {
  model::PlanTask task = sample_plan_task();
  EXPECT_EQ(
      ordered_text(task),
      R"({"task_id":"api","title":"Build the API","description":"REST endpoints",)"
      R"("agents":["Developer",{"Custom":"qa"}],"depends_on":["schema"],"status":"Running",)"
      R"("workflow_execution_id":"exec-1","worktree_path":null,"agent_model_overrides":{"qa":"fast-model"},)"
      R"("sessions":{},"created_at":"2025-03-01T09:05:07Z","started_at":"2025-03-01T09:05:07.250Z",)"
      R"("completed_at":null,"elapsed_secs":0})");
  // Names are ordered byte by byte: agent_model_overrides comes before agents because the
  // underscore (0x5F) sorts below the letter s (0x73).
  EXPECT_EQ(
      generic_text(task),
      R"({"agent_model_overrides":{"qa":"fast-model"},"agents":["Developer",{"Custom":"qa"}],)"
      R"("completed_at":null,"created_at":"2025-03-01T09:05:07Z","depends_on":["schema"],)"
      R"("description":"REST endpoints","elapsed_secs":0,"sessions":{},)"
      R"("started_at":"2025-03-01T09:05:07.250Z","status":"Running","task_id":"api",)"
      R"("title":"Build the API","workflow_execution_id":"exec-1","worktree_path":null})");
}

// A plan straight from create has status Initializing, no tasks, zero counters and null for the
// fields that create is not given, such as the branches and started_at.
TEST(PlanRecordsJson, NewPlanExecution) {
  model::PlanExecution plan =
      model::PlanExecution::create("plan-exec-1", "/p/plan/plan.md", "Plan", "/p", march_first());
  EXPECT_EQ(
      ordered_text(plan),
      R"({"id":"plan-exec-1","plan_path":"/p/plan/plan.md","plan_title":"Plan","cwd":"/p","tasks":{},)"
      R"("status":"Initializing","created_at":"2025-03-01T09:05:07Z","started_at":null,"completed_at":null,)"
      R"("total_tasks":0,"completed_tasks":0,"failed_tasks":0,"running_tasks":0,"plan_branch":null,)"
      R"("base_branch":null,"start_point":null})");
  // Here start_point precedes started_at, again because the underscore sorts below a letter.
  EXPECT_EQ(
      generic_text(plan),
      R"({"base_branch":null,"completed_at":null,"completed_tasks":0,"created_at":"2025-03-01T09:05:07Z",)"
      R"("cwd":"/p","failed_tasks":0,"id":"plan-exec-1","plan_branch":null,"plan_path":"/p/plan/plan.md",)"
      R"("plan_title":"Plan","running_tasks":0,"start_point":null,"started_at":null,"status":"Initializing",)"
      R"("tasks":{},"total_tasks":0})");
}

TEST(PlanRecordsJson, PlanExecutionHoldsItsTasksByIdAndLargeCounts) {
  model::PlanExecution plan =
      model::PlanExecution::create("plan-exec-1", "p", "t", "c", march_first());
  model::PlanTask b = sample_plan_task();
  b.task_id = "b";
  model::PlanTask a = sample_plan_task();
  a.task_id = "a";
  // Inserted with b first, so the later check that the first key is a shows that the written order
  // comes from the ids and not from insertion.
  plan.tasks = {{"b", b}, {"a", a}};
  // Must run before completed_tasks is set by hand below. Both tasks are Running, so a later call
  // would put that counter back to 0.
  plan.calculate_statistics();
  plan.plan_branch = "plan/x";
  plan.completed_tasks = 5'000'000'000ull;  // beyond 32 bits
  nlohmann::json generic = plan;
  EXPECT_EQ(generic["tasks"].size(), 2u);
  EXPECT_EQ(generic["tasks"].begin().key(), "a");
  EXPECT_EQ(generic["tasks"]["b"], nlohmann::json(b));
  EXPECT_EQ(generic["plan_branch"], "plan/x");
  // Looks at the text itself, since the number must appear as plain digits. A counter cut to 32
  // bits would show 705032704 instead.
  EXPECT_EQ(generic_text(plan).find(R"("completed_tasks":5000000000)") != std::string::npos, true);
  // Both forms are the same JSON value.
  EXPECT_EQ(nlohmann::json::parse(ordered_text(plan)), generic);
}

// A task in some other status still counts towards the total, so the total can exceed the sum of
// the three counters: here 5 against 2 + 1 + 1.
TEST(Statistics, PlanAndWorkflowCountOnlyRunningCompletedFailed) {
  model::PlanExecution plan = model::PlanExecution::create("p", "", "", "");
  const model::PlanTaskStatus statuses[] = {
      model::PlanTaskStatus::Completed, model::PlanTaskStatus::Completed,
      model::PlanTaskStatus::Failed, model::PlanTaskStatus::Running,
      model::PlanTaskStatus::Waiting};
  // Numbers the ids t0 to t4. The tasks are keyed by id, so a repeated id would overwrite an
  // earlier task and lower the total.
  int i = 0;
  for (auto status : statuses) {
    model::PlanTask task;
    task.task_id = "t" + std::to_string(i++);
    task.status = status;
    plan.tasks[task.task_id] = task;
  }
  plan.calculate_statistics();
  EXPECT_EQ(plan.total_tasks, 5u);
  EXPECT_EQ(plan.completed_tasks, 2u);
  EXPECT_EQ(plan.failed_tasks, 1u);
  EXPECT_EQ(plan.running_tasks, 1u);

  model::WorkflowExecution execution;
  execution.completed_tasks = 7;  // stale cache is replaced
  auto paused = model::TaskExecution::create({.id = "t"});
  paused.status = model::TaskStatus::Paused;
  execution.tasks["t"] = paused;
  // The counters are worked out afresh from the tasks, not added to what was there: the 7 becomes
  // 0, and the one paused task appears in the total alone.
  execution.calculate_statistics();
  EXPECT_EQ(execution.total_tasks, 1u);
  EXPECT_EQ(execution.completed_tasks, 0u);
  EXPECT_EQ(execution.failed_tasks, 0u);
  EXPECT_EQ(execution.running_tasks, 0u);
}

// The agent list is turned into executions position by position, so its order carries over to
// agent_executions.
TEST(TaskExecutionCreate, OneWaitingAgentExecutionPerAgentInOrder) {
  auto task = model::TaskExecution::create(
      {.id = "t1",
       .title = "Title",
       .description = "Desc",
       .agents = {model::AgentType::developer(), model::AgentType::tester(),
                  model::AgentType::custom("Coordinator")},
       .depends_on = {"t0"}},
      march_first());
  // The execution's id is the task's id with a prefix, while task_id keeps the plain id that
  // depends_on entries such as t0 also use.
  EXPECT_EQ(task.id, "task-exec-t1");
  EXPECT_EQ(task.task_id, "t1");
  EXPECT_EQ(task.status, model::TaskStatus::Created);
  EXPECT_EQ(task.depends_on, std::vector<std::string>{"t0"});
  ASSERT_EQ(task.agent_executions.size(), 3u);
  EXPECT_EQ(task.agent_executions[0].agent_type, model::AgentType::developer());
  EXPECT_EQ(task.agent_executions[1].agent_type, model::AgentType::tester());
  EXPECT_EQ(task.agent_executions[2].agent_type, model::AgentType::custom("Coordinator"));
  for (const auto& agent : task.agent_executions) {
    EXPECT_EQ(agent.status, model::AgentStatus::Waiting);
    EXPECT_TRUE(agent.output_summary.empty());
    EXPECT_TRUE(agent.artifacts.empty());
    EXPECT_TRUE(agent.conversation_entries.empty());
    EXPECT_FALSE(agent.started_at);
  }
  // No agent is current in a new task. The index is an optional, so "none" stays distinct from
  // index 0, the first agent.
  EXPECT_FALSE(task.current_agent_index);
  EXPECT_FALSE(task.current_agent);
  EXPECT_EQ(task.created_at, march_first());
  EXPECT_FALSE(task.started_at);
  EXPECT_EQ(task.elapsed_secs, 0u);

  // A task without agents is accepted and gets an empty list.
  EXPECT_TRUE(model::TaskExecution::create({.id = "e"}).agent_executions.empty());
  // Repeated agent types are not merged: two testers give two executions.
  EXPECT_EQ(model::TaskExecution::create(
                {.id = "d", .agents = {model::AgentType::tester(), model::AgentType::tester()}})
                .agent_executions.size(),
            2u);
}

TEST(ArtifactJson, EveryKindInBothKeyOrders) {
  // The ordered text serves twice, as the expected output and as the input that is read back.
  struct Case {
    model::Artifact artifact;
    const char* ordered;
    const char* generic;
  };
  // The cases cover a file with and without a size, and the largest 64-bit size, which would lose
  // digits if it passed through a double. The Json case puts z before a, so the ordered form must
  // keep that order inside the value while the generic form sorts it.
  const Case cases[] = {
      {{"log", {model::ArtifactType::File{"out/log.txt", std::nullopt}}, "the log"},
       R"({"name":"log","artifact_type":{"File":{"path":"out/log.txt","size_bytes":null}},"description":"the log"})",
       R"({"artifact_type":{"File":{"path":"out/log.txt","size_bytes":null}},"description":"the log","name":"log"})"},
      {{"bin", {model::ArtifactType::File{"a.out", 18446744073709551615ull}}, ""},
       R"({"name":"bin","artifact_type":{"File":{"path":"a.out","size_bytes":18446744073709551615}},"description":""})",
       R"({"artifact_type":{"File":{"path":"a.out","size_bytes":18446744073709551615}},"description":"","name":"bin"})"},
      {{"s", {model::ArtifactType::String{"text"}}, "d"},
       R"({"name":"s","artifact_type":{"String":{"value":"text"}},"description":"d"})",
       R"({"artifact_type":{"String":{"value":"text"}},"description":"d","name":"s"})"},
      {{"j",
        {model::ArtifactType::Json{model::make_artifact_json(
            nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})"))}},
        "d"},
       R"({"name":"j","artifact_type":{"Json":{"value":{"z":1,"a":[true,null]}}},"description":"d"})",
       R"({"artifact_type":{"Json":{"value":{"a":[true,null],"z":1}}},"description":"d","name":"j"})"},
      {{"u", {model::ArtifactType::Url{"https://example.com"}}, "d"},
       R"({"name":"u","artifact_type":{"Url":{"url":"https://example.com"}},"description":"d"})",
       R"({"artifact_type":{"Url":{"url":"https://example.com"}},"description":"d","name":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ordered);
    EXPECT_EQ(ordered_text(c.artifact), c.ordered);
    EXPECT_EQ(generic_text(c.artifact), c.generic);
    // What was written reads back and writes the same again.
    auto back = read_text(c.ordered, model::read_artifact);
    ASSERT_TRUE(back) << back.error();
    // Comparing the text rather than the record also proves that reading keeps the key order
    // inside a Json value, z still before a.
    EXPECT_EQ(ordered_text(*back), c.ordered);
  }
}

// A missing size_bytes reads as unset and an unknown key such as extra is ignored, whereas the
// other artifact fields are required.
TEST(ArtifactReading, DefaultsAndErrors) {
  auto no_size = read_text(
      R"({"name":"n","artifact_type":{"File":{"path":"p"}},"description":"d","extra":[1]})",
      model::read_artifact);
  ASSERT_TRUE(no_size) << no_size.error();
  auto* file = std::get_if<model::ArtifactType::File>(&no_size->artifact_type.value);
  // get_if returns null when the variant holds another kind, so the test has to stop here before
  // file is dereferenced.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, "p");
  EXPECT_FALSE(file->size_bytes);

  struct Case {
    const char* json;
    const char* error;
  };
  // When several fields are missing, one is reported: the object holding only a description lacks
  // name and artifact_type, and the error speaks of name. Kind names are case-sensitive, so file
  // is not File, and an artifact_type with two kinds is refused rather than resolved to one of
  // them.
  const Case cases[] = {
      {R"({"name":"n","artifact_type":"File","description":"d"})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"name":"n","artifact_type":{"File":{"path":"p"}}})", "missing field `description`"},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":"n","description":"d"})", "missing field `artifact_type`"},
      {R"({"name":1,"artifact_type":{"Url":{"url":"u"}},"description":"d"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","artifact_type":{"file":{"path":"p"}},"description":"d"})",
       "unknown variant `file`, expected one of `File`, `String`, `Json`, `Url`"},
      {R"({"name":"n","artifact_type":{"File":{}},"description":"d"})", "missing field `path`"},
      {R"({"name":"n","artifact_type":{"Json":{}},"description":"d"})", "missing field `value`"},
      {R"({"name":"n","artifact_type":{"File":{"path":"p","size_bytes":-1}},"description":"d"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","artifact_type":{"File":{"path":"p"},"Url":{"url":"u"}},"description":"d"})",
       "invalid value: map, expected map with a single key"},
      {R"("artifact")", "invalid type: string \"artifact\", expected struct Artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto artifact = read_text(c.json, model::read_artifact);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error(), c.error);
  }
}

TEST(ExecutionLimitsJson, WritesAllFourKeysInBothOrders) {
  // The four values are given by position and all differ, so two swapped fields would show in the
  // text.
  model::ExecutionLimits limits{4, 8, 2, 3600};
  EXPECT_EQ(
      ordered_text(limits),
      R"({"max_concurrent_tasks":4,"max_concurrent_sessions":8,"max_parallel_tasks":2,"task_timeout_secs":3600})");
  EXPECT_EQ(
      generic_text(limits),
      R"({"max_concurrent_sessions":8,"max_concurrent_tasks":4,"max_parallel_tasks":2,"task_timeout_secs":3600})");
}

// A limit that is absent becomes 0, but one that is present must be a whole, non-negative number;
// even null is refused.
TEST(ExecutionLimitsJson, Reading) {
  struct Case {
    const char* json;
    model::ExecutionLimits expected;
    // Null marks a case that must succeed. When an error is given, expected is not looked at.
    const char* error;
  };
  // An array fills the fields by position and may be short, so [1,2] gives 1, 2, 0, 0, while a
  // fifth element is an error. A repeated key is refused instead of letting the last one win.
  // Messages name usize for the counts and u64 for the timeout.
  const Case cases[] = {
      {R"({"max_concurrent_tasks":4})", {4, 0, 0, 0}, nullptr},
      {R"({"max_concurrent_tasks":4,"other":"x"})", {4, 0, 0, 0}, nullptr},
      {R"({})", {0, 0, 0, 0}, nullptr},
      {R"([1,2,3,4])", {1, 2, 3, 4}, nullptr},
      {R"([1,2])", {1, 2, 0, 0}, nullptr},
      {R"({"task_timeout_secs":18446744073709551615})",
       {0, 0, 0, 18446744073709551615ull},
       nullptr},
      {R"({"task_timeout_secs":null})", {}, "invalid type: null, expected u64"},
      {R"({"max_concurrent_tasks":-1})", {}, "invalid value: integer `-1`, expected usize"},
      {R"({"max_parallel_tasks":1.5})", {}, "invalid type: floating point `1.5`, expected usize"},
      {R"({"max_parallel_tasks":"2"})", {}, "invalid type: string \"2\", expected usize"},
      {R"({"max_concurrent_tasks":1,"max_concurrent_tasks":2})",
       {},
       "duplicate field `max_concurrent_tasks`"},
      {R"([1,2,3,4,5])", {}, "invalid length 5, expected 4 elements in sequence"},
      {R"(null)", {}, "invalid type: null, expected struct ExecutionLimits"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct ExecutionLimits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto limits = read_text(c.json, model::read_execution_limits);
    // Branches on the expected outcome, so a text that wrongly reads or wrongly fails stops at the
    // assertion before its value or error is used.
    if (c.error == nullptr) {
      ASSERT_TRUE(limits) << limits.error();
      EXPECT_EQ(*limits, c.expected);
    } else {
      ASSERT_FALSE(limits);
      EXPECT_EQ(limits.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace velkor::model
