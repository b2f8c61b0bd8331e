// The exact bytes of the records the views and the plan commands answer, as
// the page receives them (compact, keys in declared order), and their
// readers: each golden text reads back and writes again to itself, and the
// readers' refusals keep their wording.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/golden_records.h"
#include "util/json/writer.h"
#include "workflow/commands/branch_select.h"
#include "workflow/commands/conflict_analysis.h"
#include "workflow/execution_views.h"

namespace velkor::workflow {
namespace {

using velkor::test::check_golden;
using velkor::test::check_refusals;
using velkor::test::refusal_of;
using velkor::test::rewrite_with;

// Builds one conversation entry for the detailed workflow. With with_extras false, agent_type and
// metadata stay unset, and the golden text e2 shows that the writer then gives both keys as null
// instead of dropping them. The timestamp is a fixed string, so the expected bytes are the same on
// every run.
ConversationEntryData entry_data(std::string id, bool with_extras) {
  ConversationEntryData entry;
  entry.id = std::move(id);
  entry.timestamp = "2026-03-01T10:00:00.000000+00:00";
  entry.entry_type = "ToolCall";
  // The quotes and the newline must come out as JSON escapes. The expected texts are raw literals,
  // so the backslashes in them stand for themselves: the output holds a backslash and an n, not a
  // line break.
  entry.content = "ran \"make\"\n";
  if (with_extras) {
    entry.agent_type = "Developer";
    entry.metadata = ConversationMetadataData{"bash", "ok", 1200};
  }
  return entry;
}

TEST(ViewRecordsGolden, ExecutionViews) {
  // The fields are filled by position: 5, 2, 1, 1 land on total_tasks, completed_tasks,
  // failed_tasks and running_tasks. A reordering of the struct's fields would shift the values
  // without a compile error, and the golden text would then differ.
  const ExecutionStatusResponse status{"exec-1", "Release", model::ExecutionStatus::Running, 5, 2,
                                       1,        1};

  // base_branch is left unset here while plan_branch is given, so this record shows one branch as
  // a string and the other as null.
  PlanExecutionOverview plan;
  plan.plan_execution_id = "plan-1";
  plan.plan_title = "Release";
  plan.plan_path = "/p/plans/release";
  plan.cwd = "/p";
  plan.status = model::ExecutionStatus::Failed;
  plan.total_tasks = 2;
  plan.completed_tasks = 1;
  plan.failed_tasks = 1;
  plan.running_tasks = 0;
  plan.plan_branch = "plan/release";
  // The two tasks are opposites: "a" has agents, no dependencies and an execution id, while "b"
  // has no agents, one dependency and no id. Both lists are thus seen filled and empty, and
  // workflow_execution_id is seen as a string and as null.
  plan.tasks = {
      PlanTaskOverview{"a",
                       "Task a",
                       "first",
                       model::PlanTaskStatus::Completed,
                       {"Developer", "Planner"},
                       {},
                       "exec-a",
                       12},
      PlanTaskOverview{
          "b", "Task b", "", model::PlanTaskStatus::Waiting, {}, {"a"}, std::nullopt, 0},
  };
  // The copy must come after the tasks and counts are set. It swaps which branch is present and
  // empties the task list, but total_tasks stays 2: the expected text has "total_tasks":2 beside
  // "tasks":[], so the counts are written as stored and not derived from the list.
  PlanExecutionOverview bare_plan = plan;
  bare_plan.plan_branch.reset();
  bare_plan.base_branch = "main";
  bare_plan.tasks.clear();

  // current_agent is set in the first row and nullopt in the second, which must write null. The
  // empty description in the second row stays "", as a plain string has no null form.
  const std::vector<TaskOverview> rows{
      TaskOverview{"a", "Task a", "d", model::TaskStatus::Running, "Tester", {"b", "c"}, 7},
      TaskOverview{"b", "Task b", "", model::TaskStatus::Created, std::nullopt, {}, 0},
  };
  const std::vector<CompactAgentCard> cards{{"Developer", "Completed", "done"},
                                            {"Planner", "Waiting", ""}};

  DetailedAgentWorkflow detailed;
  detailed.task_id = "a";
  detailed.title = "Task a";
  detailed.description = "d";
  detailed.status = "Running";
  DetailedAgentCard card;
  card.agent_type = "Developer";
  card.status = "Running";
  card.output_summary = "half way";
  // One artifact of each of two kinds. The kind becomes an object whose single key is its name:
  // File wraps path and size_bytes, String wraps value. Changing that nesting changes what the
  // reader must accept as well.
  card.artifacts = {
      model::Artifact{"log", model::ArtifactType{model::ArtifactType::File{"out/log.txt", 42}},
                      "the log"},
      model::Artifact{"note", model::ArtifactType{model::ArtifactType::String{"n"}}, ""},
  };
  card.elapsed_secs = 9;
  // The golden text spells the model name out instead of using this constant, so changing the
  // constant fails the "detailed" row until the text is updated too.
  card.model = kAgentCardModel;
  card.conversation_entries = {entry_data("e1", true), entry_data("e2", false)};
  // Only three fields are set. The expected text relies on the defaults for the rest: an empty
  // output_summary, elapsed_secs of 0, and empty lists for artifacts and conversation_entries.
  DetailedAgentCard empty_card;
  empty_card.agent_type = "Tester";
  empty_card.status = "Waiting";
  empty_card.model = kAgentCardModel;
  // The cards are copied into the vector, so anything set on card or empty_card after this line
  // would not reach the record.
  detailed.agent_cards = {card, empty_card};
  // The stream lists e2 before e1, the reverse of the card's own entries, and both have the same
  // timestamp. The writer must therefore keep the order it is given; sorting by id would break the
  // expected text.
  detailed.unified_stream = {entry_data("e2", false), entry_data("e1", true)};
  // Title and description are left unset and must still appear as "", with both lists as [].
  DetailedAgentWorkflow bare_detailed;
  bare_detailed.task_id = "b";
  bare_detailed.status = "Created";

  // Kept as a std::string because the "detailed" row uses it twice, once inside the card and once
  // in the stream. It is joined with +, whereas adjacent literals merge at compile time.
  const std::string e1 =
      R"({"id":"e1","timestamp":"2026-03-01T10:00:00.000000+00:00","entry_type":"ToolCall",)"
      R"("agent_type":"Developer","content":"ran \"make\"\n",)"
      R"("metadata":{"tool_name":"bash","status":"ok","duration_ms":1200}})";
  const std::string e2 =
      R"({"id":"e2","timestamp":"2026-03-01T10:00:00.000000+00:00","entry_type":"ToolCall",)"
      R"("agent_type":null,"content":"ran \"make\"\n","metadata":null})";

  // Each row holds a label, the text just written, the text expected, and a function that reads a
  // record and writes it again. The comparison is on text, so a changed key order fails even where
  // the JSON would be equal.
  check_golden({
      {"status", write_compact(execution_status_json(status)),
       R"({"execution_id":"exec-1","plan_title":"Release","status":"Running","total_tasks":5,)"
       R"("completed_tasks":2,"failed_tasks":1,"running_tasks":1})",
       rewrite_with(read_execution_status_response, execution_status_json)},
      {"plan", write_compact(plan_overview_json(plan)),
       R"({"plan_execution_id":"plan-1","plan_title":"Release","plan_path":"/p/plans/release",)"
       R"("cwd":"/p","status":"Failed","total_tasks":2,"completed_tasks":1,"failed_tasks":1,)"
       R"("running_tasks":0,"plan_branch":"plan/release","base_branch":null,"tasks":[)"
       R"({"task_id":"a","title":"Task a","description":"first","status":"Completed",)"
       R"("agents":["Developer","Planner"],"depends_on":[],"workflow_execution_id":"exec-a",)"
       R"("elapsed_secs":12},)"
       R"({"task_id":"b","title":"Task b","description":"","status":"Waiting","agents":[],)"
       R"("depends_on":["a"],"workflow_execution_id":null,"elapsed_secs":0}]})",
       rewrite_with(read_plan_overview, plan_overview_json)},
      {"bare plan", write_compact(plan_overview_json(bare_plan)),
       R"({"plan_execution_id":"plan-1","plan_title":"Release","plan_path":"/p/plans/release",)"
       R"("cwd":"/p","status":"Failed","total_tasks":2,"completed_tasks":1,"failed_tasks":1,)"
       R"("running_tasks":0,"plan_branch":null,"base_branch":"main","tasks":[]})",
       rewrite_with(read_plan_overview, plan_overview_json)},
      {"task rows", write_compact(task_overviews_json(rows)),
       R"([{"task_id":"a","title":"Task a","description":"d","status":"Running",)"
       R"("current_agent":"Tester","depends_on":["b","c"],"elapsed_secs":7},)"
       R"({"task_id":"b","title":"Task b","description":"","status":"Created",)"
       R"("current_agent":null,"depends_on":[],"elapsed_secs":0}])",
       rewrite_with(read_task_overviews, task_overviews_json)},
      {"no task rows", write_compact(task_overviews_json({})), "[]",
       rewrite_with(read_task_overviews, task_overviews_json)},
      {"compact cards", write_compact(compact_cards_json(cards)),
       R"([{"agent_type":"Developer","status":"Completed","brief_summary":"done"},)"
       R"({"agent_type":"Planner","status":"Waiting","brief_summary":""}])",
       rewrite_with(read_compact_cards, compact_cards_json)},
      {"detailed", write_compact(detailed_workflow_json(detailed)),
       R"({"task_id":"a","title":"Task a","description":"d","status":"Running","agent_cards":[)"
       R"({"agent_type":"Developer","status":"Running","output_summary":"half way",)"
       R"("artifacts":[{"name":"log","artifact_type":{"File":{"path":"out/log.txt",)"
       R"("size_bytes":42}},"description":"the log"},)"
       R"({"name":"note","artifact_type":{"String":{"value":"n"}},"description":""}],)"
       R"("elapsed_secs":9,"model":"claude-3-5-sonnet-20241022","conversation_entries":[)" +
           e1 + "," + e2 +
           R"(]},{"agent_type":"Tester","status":"Waiting","output_summary":"","artifacts":[],)"
           R"("elapsed_secs":0,"model":"claude-3-5-sonnet-20241022","conversation_entries":[]}],)"
           R"("unified_stream":[)" +
           e2 + "," + e1 + "]}",
       rewrite_with(read_detailed_workflow, detailed_workflow_json)},
      {"bare detailed", write_compact(detailed_workflow_json(bare_detailed)),
       R"({"task_id":"b","title":"","description":"","status":"Created","agent_cards":[],)"
       R"("unified_stream":[]})",
       rewrite_with(read_detailed_workflow, detailed_workflow_json)},
  });
}

// The three status vocabularies differ, and the cases rely on it: "Stopped" is a valid execution
// or task status but is refused for a plan task, while "Waiting" is valid for a plan task but
// refused for a task row.
TEST(ViewRecordsGolden, ReadersRefuseWithTheirWords) {
  const auto status = refusal_of(read_execution_status_response);
  const auto plan = refusal_of(read_plan_overview);
  const auto rows = refusal_of(read_task_overviews);
  const auto cards = refusal_of(read_compact_cards);
  const auto detailed = refusal_of(read_detailed_workflow);
  // An unfinished object that stops right after the "tasks" key. Each case adds the array and the
  // closing brace, for example "[1]}", so the refusal comes from the array's element.
  const std::string plan_head =
      R"({"plan_execution_id":"p","plan_title":"t","plan_path":"/p","cwd":"/c",)"
      R"("status":"Running","total_tasks":0,"completed_tasks":0,"failed_tasks":0,)"
      R"("running_tasks":0,"tasks":)";
  // agent_cards comes last here, after unified_stream, unlike the order the writer uses. That lets
  // the cases append their array, and it needs a reader that accepts keys in any order.
  const std::string detailed_head =
      R"({"task_id":"a","title":"","description":"","status":"Ready","unified_stream":[],)"
      R"("agent_cards":)";
  // A bad value is reported ahead of a missing field: {"status":"Sleeping"} also lacks
  // execution_id, yet the message names the unknown variant. With {} there is no value to refuse,
  // so the first declared field is named as missing.
  check_refusals({
      {"1", status, "invalid type: integer `1`, expected struct ExecutionStatusResponse"},
      {"{}", status, "missing field `execution_id`"},
      {R"({"status":"Sleeping"})", status,
       "unknown variant `Sleeping`, expected one of `Initializing`, `Running`, `Paused`, "
       "`Completed`, `Failed`, `Stopped`"},
      {R"({"total_tasks":-1})", status, "invalid value: integer `-1`, expected u64"},
      {"[]", plan, "invalid type: sequence, expected struct PlanExecutionOverview"},
      {"{}", plan, "missing field `plan_execution_id`"},
      {(plan_head + "[1]}"), plan, "invalid type: integer `1`, expected struct PlanTaskOverview"},
      {(plan_head + R"([{"status":"Stopped"}]})"), plan,
       "unknown variant `Stopped`, expected one of `Waiting`, `Ready`, `Running`, "
       "`Completed`, `Failed`"},
      {(plan_head + "[{}]}"), plan, "missing field `task_id`"},
      {R"({"plan_branch":1})", plan, "invalid type: integer `1`, expected a string"},
      {"{}", rows, "invalid type: map, expected a sequence"},
      {"[1]", rows, "invalid type: integer `1`, expected struct TaskOverview"},
      {R"([{"status":"Waiting"}])", rows,
       "unknown variant `Waiting`, expected one of `Created`, `Ready`, `Running`, `Paused`, "
       "`Stopped`, `Completed`, `Failed`"},
      {"[{}]", rows, "missing field `task_id`"},
      {"[1]", cards, "invalid type: integer `1`, expected struct CompactAgentCard"},
      {"[{}]", cards, "missing field `agent_type`"},
      {"1", detailed, "invalid type: integer `1`, expected struct DetailedAgentWorkflow"},
      {"{}", detailed, "missing field `task_id`"},
      {(detailed_head + "[1]}"), detailed,
       "invalid type: integer `1`, expected struct DetailedAgentCard"},
      {(detailed_head + "[{}]}"), detailed, "missing field `agent_type`"},
      {(detailed_head + R"([{"artifacts":[1]}]})"), detailed,
       "invalid type: integer `1`, expected struct Artifact"},
  });
}

TEST(ViewRecordsGolden, PlanCommandRecords) {
  git::ConflictBlock block{2, "a\nb", "c", "base", "before", "after", 10, 16};
  // A block without a base: nullopt must give "base":null, while the empty ours and context
  // strings remain "".
  git::ConflictBlock two_sided{0, "", "x", std::nullopt, "", "", 1, 1};
  // The block is nested in the struct but not in the JSON: its fields come first in the same
  // object, followed by resolution_type and the others.
  const ConflictBlockAnalysis reviewed{block,     "manual",       "low", "both sides edit",
                                       "a\nb\nc", "needs a human"};
  const ConflictBlockAnalysis plain{two_sided, "theirs", "high", "take theirs", "x", std::nullopt};
  // The blocks are written from the vector in the order given. conflicted_content holds just one
  // marker line while two blocks follow, so the writer does not derive one from the other.
  const FileConflictAnalysis file{"src/a.cpp", "<<<<<<<\n", {reviewed, plain}};
  const FileConflictAnalysis no_blocks{"b.txt", "", {}};

  const commands::BranchInfo branches{{"main", "feature/x"}, "main"};
  // current is not among the branches, and the list is empty; both are written and read back as
  // they stand.
  const commands::BranchInfo no_branches{{}, "1a2b3c4"};

  const std::string reviewed_text =
      R"({"index":2,"ours":"a\nb","theirs":"c","base":"base","context_before":"before",)"
      R"("context_after":"after","start_line":10,"end_line":16,"resolution_type":"manual",)"
      R"("confidence":"low","ai_explanation":"both sides edit","ai_proposed_resolution":"a\nb\nc",)"
      R"("review_reason":"needs a human"})";
  const std::string plain_text =
      R"({"index":0,"ours":"","theirs":"x","base":null,"context_before":"","context_after":"",)"
      R"("start_line":1,"end_line":1,"resolution_type":"theirs","confidence":"high",)"
      R"("ai_explanation":"take theirs","ai_proposed_resolution":"x","review_reason":null})";
  // The analysis rows pass nullptr in place of a read-and-write function, so only their written
  // text is checked; the branch rows have a reader and go both ways.
  check_golden({
      {"block analysis", write_compact(to_json(reviewed)), reviewed_text, nullptr},
      {"file analysis", write_compact(to_json(file)),
       R"({"file_path":"src/a.cpp","conflicted_content":"<<<<<<<\n","blocks":[)" + reviewed_text +
           "," + plain_text + "]}",
       nullptr},
      {"file without blocks", write_compact(to_json(no_blocks)),
       R"({"file_path":"b.txt","conflicted_content":"","blocks":[]})", nullptr},
      {"branches", write_compact(commands::branch_info_json(branches)),
       R"({"branches":["main","feature/x"],"current":"main"})",
       rewrite_with(commands::read_branch_info, commands::branch_info_json)},
      {"no branches", write_compact(commands::branch_info_json(no_branches)),
       R"({"branches":[],"current":"1a2b3c4"})",
       rewrite_with(commands::read_branch_info, commands::branch_info_json)},
  });

  const auto read_branches = refusal_of(commands::read_branch_info);
  check_refusals({
      {"1", read_branches, "invalid type: integer `1`, expected struct BranchInfo"},
      {R"({"current":"m"})", read_branches, "missing field `branches`"},
      {R"({"branches":[1],"current":"m"})", read_branches,
       "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
}  // namespace velkor::workflow
