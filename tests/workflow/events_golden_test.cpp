// The exact bytes of the events and stored records whose nested parts are
// fully set: every optional given, lists with several kinds of element.
// events_test.cpp pins each event variant in its plain form and
// models_test.cpp the records' defaults and errors; these hold what those
// leave open, so a change to how a record is written cannot move a key or
// drop a nested field unnoticed.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/json_helpers.h"
#include "model/models.h"
#include "workflow/conversation_view.h"
#include "workflow/events.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using velkor::test::generic_text;
using velkor::test::march_first;
using velkor::test::ordered_text;
using W = WorkflowEvent;

// One value written in both key orders, next to the single literal that both are checked against.
// The texts are made when the entry is built, so values of unrelated types can share one list.
struct GoldenBytes {
  std::string ordered;
  std::string generic;
  // Points at a string literal, which lives as long as the program. A pointer to a temporary
  // string's text would dangle once the list is returned.
  const char* expected;  // declared key order
};

// Works for whatever type ordered_text and generic_text accept, so events, plans, tasks and limits
// go through the same two checks.
template <typename T>
GoldenBytes golden_bytes(const T& value, const char* expected) {
  return {ordered_text(value), generic_text(value), expected};
}

// An entry with each optional part given. The agent text and the content both hold double quotes,
// and the content ends in a newline, so the expected JSON has to show them escaped as \" and \n.
ConversationEntryData golden_full_entry() {
  return ConversationEntryData{"u-2",
                               "2025-03-01T09:05:07.250+00:00",
                               "ToolCall",
                               R"(Custom("qa"))",
                               "ran \"make\"\n",
                               ConversationMetadataData{"bash", "completed", 1500}};
}

// A task with its optional fields set. Times are offsets from march_first(), which the goldens
// show as 09:05:07Z, so each expected timestamp can be worked out by hand.
model::PlanTask golden_full_plan_task() {
  model::PlanTask task;
  task.task_id = "api";
  task.title = "API";
  task.description = "endpoints";
  task.agents = {model::AgentType::tester()};
  task.depends_on = {"schema", "db"};
  task.status = model::PlanTaskStatus::Failed;
  task.workflow_execution_id = "exec-9";
  task.worktree_path = "/r/.worktrees/api";
  // Given with Tester first but expected with Developer first: the overrides are written in sorted
  // key order, not in the order they were listed.
  task.agent_model_overrides = {{"Tester", "m1"}, {"Developer", "m2"}};
  task.sessions = {{"tester", "s-1"}};
  task.created_at = march_first();
  task.started_at = march_first() + 1s;
  // 09:05:07 plus 61 s and 5 ms gives 09:06:08.005Z. The fraction appears in the text only here;
  // the times on whole seconds are written without one.
  task.completed_at = march_first() + 61s + 5ms;
  // Set by hand, not derived: the span from started_at to completed_at is 60.005 s, and the field
  // holds whole seconds.
  task.elapsed_secs = 60;
  return task;
}

// Builds a plan that holds one fully set task and one left almost at its defaults, so a single
// golden shows both a filled and an empty nested task.
model::PlanExecution golden_full_plan() {
  model::PlanExecution plan =
      model::PlanExecution::create("plan-exec-2", "/p/x/plan.md", "X", "/p", march_first());
  // Only the id and the creation time are set. The golden then pins the defaults: status Waiting,
  // null for the unset optionals, empty lists and objects, and 0 elapsed seconds.
  model::PlanTask waiting;
  waiting.task_id = "ui";
  waiting.created_at = march_first();
  // "ui" is listed first but "api" is expected first, because the tasks are written in key order.
  plan.tasks = {{"ui", waiting}, {"api", golden_full_plan_task()}};
  plan.status = model::ExecutionStatus::Failed;
  plan.started_at = march_first() + 2s;
  plan.completed_at = march_first() + 90s;
  // Has to come after the tasks are in place, since the counts are taken from them: two tasks, one
  // Failed and one Waiting, give total 2, completed 0, failed 1 and running 0. The plan's own
  // status, set by hand above, is a separate field.
  plan.calculate_statistics();
  plan.plan_branch = "plan/x";
  plan.base_branch = "main";
  plan.start_point = "abc123";
  return plan;
}

// Pairs each value with its exact text. Empty lists must appear as [] and unset optionals as null;
// neither may be left out. The Json artifact is parsed as ordered_json so that its "b" stays ahead
// of "a" in the ordered text. Literals containing a parenthesis directly followed by a quote use
// the R"j( delimiter, as a plain raw string would end there.
std::vector<GoldenBytes> full_record_goldens() {
  return {
      golden_bytes(
          WorkflowEvent(W::ConversationEntry{"exec-1", "api", golden_full_entry()}),
          R"({"type":"ConversationEntry","data":{"execution_id":"exec-1","task_id":"api",)"
          R"("entry":{"id":"u-2","timestamp":"2025-03-01T09:05:07.250+00:00","entry_type":"ToolCall",)"
          R"j("agent_type":"Custom(\"qa\")","content":"ran \"make\"\n",)j"
          R"("metadata":{"tool_name":"bash","status":"completed","duration_ms":1500}}}})"),
      golden_bytes(
          WorkflowEvent(W::ConversationEntry{
              "e", "t", {"u", "ts", "Result", std::nullopt, "", ConversationMetadataData{}}}),
          R"({"type":"ConversationEntry","data":{"execution_id":"e","task_id":"t",)"
          R"("entry":{"id":"u","timestamp":"ts","entry_type":"Result","agent_type":null,"content":"",)"
          R"("metadata":{"tool_name":null,"status":null,"duration_ms":null}}}})"),
      golden_bytes(
          WorkflowEvent(W::AgentCompleted{
              "p",
              "e",
              "t",
              "Reviewer",
              "",
              {model::Artifact{"f", {model::ArtifactType::File{"a.txt", 12}}, ""},
               model::Artifact{"s", {model::ArtifactType::String{"v"}}, "d"},
               model::Artifact{
                   "j",
                   {model::ArtifactType::Json{model::make_artifact_json(
                       nlohmann::ordered_json::parse(R"({"b":[1,{"d":null,"c":2}],"a":"x"})"))}},
                   "data"}},
              "rejected",
              0}),
          R"({"type":"AgentCompleted","data":{"plan_execution_id":"p","execution_id":"e","task_id":"t",)"
          R"("agent_type":"Reviewer","output_summary":"","artifacts":[)"
          R"({"name":"f","artifact_type":{"File":{"path":"a.txt","size_bytes":12}},"description":""},)"
          R"({"name":"s","artifact_type":{"String":{"value":"v"}},"description":"d"},)"
          R"({"name":"j","artifact_type":{"Json":{"value":{"b":[1,{"d":null,"c":2}],"a":"x"}}},)"
          R"("description":"data"}],"review_verdict":"rejected","turns":0}})"),
      golden_bytes(
          WorkflowEvent(W::AgentSwitch{"p", "e", "t", "Developer", "Tester"}),
          R"({"type":"AgentSwitch","data":{"plan_execution_id":"p","execution_id":"e","task_id":"t",)"
          R"("from_agent":"Developer","to_agent":"Tester"}})"),
      golden_bytes(
          WorkflowEvent(W::PlanTasksUnblocked{"p", {}}),
          R"({"type":"PlanTasksUnblocked","data":{"plan_execution_id":"p","unblocked_task_ids":[]}})"),
      golden_bytes(
          WorkflowEvent(W::TaskMergeConflict{"p", "t", {}}),
          R"({"type":"TaskMergeConflict","data":{"plan_execution_id":"p","task_id":"t","conflicted_files":[]}})"),
      golden_bytes(
          golden_full_plan_task(),
          R"({"task_id":"api","title":"API","description":"endpoints","agents":["Tester"],)"
          R"("depends_on":["schema","db"],"status":"Failed","workflow_execution_id":"exec-9",)"
          R"("worktree_path":"/r/.worktrees/api","agent_model_overrides":{"Developer":"m2","Tester":"m1"},)"
          R"("sessions":{"tester":"s-1"},"created_at":"2025-03-01T09:05:07Z",)"
          R"("started_at":"2025-03-01T09:05:08Z","completed_at":"2025-03-01T09:06:08.005Z",)"
          R"("elapsed_secs":60})"),
      golden_bytes(
          golden_full_plan(),
          R"({"id":"plan-exec-2","plan_path":"/p/x/plan.md","plan_title":"X","cwd":"/p","tasks":{)"
          R"("api":{"task_id":"api","title":"API","description":"endpoints","agents":["Tester"],)"
          R"("depends_on":["schema","db"],"status":"Failed","workflow_execution_id":"exec-9",)"
          R"("worktree_path":"/r/.worktrees/api","agent_model_overrides":{"Developer":"m2","Tester":"m1"},)"
          R"("sessions":{"tester":"s-1"},"created_at":"2025-03-01T09:05:07Z",)"
          R"("started_at":"2025-03-01T09:05:08Z","completed_at":"2025-03-01T09:06:08.005Z",)"
          R"("elapsed_secs":60},)"
          R"("ui":{"task_id":"ui","title":"","description":"","agents":[],"depends_on":[],)"
          R"("status":"Waiting","workflow_execution_id":null,"worktree_path":null,)"
          R"("agent_model_overrides":{},"sessions":{},"created_at":"2025-03-01T09:05:07Z",)"
          R"("started_at":null,"completed_at":null,"elapsed_secs":0}},)"
          R"("status":"Failed","created_at":"2025-03-01T09:05:07Z","started_at":"2025-03-01T09:05:09Z",)"
          R"("completed_at":"2025-03-01T09:06:37Z","total_tasks":2,"completed_tasks":0,"failed_tasks":1,)"
          R"("running_tasks":0,"plan_branch":"plan/x","base_branch":"main","start_point":"abc123"})"),
      golden_bytes(
          model::ExecutionLimits{},
          R"({"max_concurrent_tasks":0,"max_concurrent_sessions":0,"max_parallel_tasks":0,)"
          R"("task_timeout_secs":0})"),
      golden_bytes(golden_full_entry().metadata.value(),
                   R"({"tool_name":"bash","status":"completed","duration_ms":1500})"),
  };
}

TEST(GoldenRecordBytes, EventsAndRecordsWithEveryPartSet) {
  for (const auto& golden : full_record_goldens()) {
    // Puts the expected text into the failure output, since the loop would otherwise not tell
    // which entry failed.
    SCOPED_TRACE(golden.expected);
    // Compares bytes, so a moved key fails here even when the JSON value is equal.
    EXPECT_EQ(golden.ordered, golden.expected);
    // nlohmann::json keeps object keys sorted, so parsing the literal and dumping it yields the
    // generic text. The one literal thus serves both forms, and only the declared order is written
    // by hand.
    EXPECT_EQ(golden.generic, nlohmann::json::parse(golden.expected).dump());
  }
}

}  // namespace
}  // namespace velkor::workflow
