// The execution views, asked from a local window (run here) and from a
// remote window (served by the daemon's server in this process, over its
// own orchestrator): both orchestrators are given the same executions, and
// the two answers must be the same bytes in the order the page receives
// them, errors included.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler/services.h"
#include "model/json_helpers.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "store_helpers.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "test_names.h"
#include "window_fixture.h"
#include "workflow/commands/execution_commands.h"
#include "workflow/commands/view_commands.h"
#include "workflow/event_router.h"
#include "workflow/execution_views.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/session.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using namespace test_support;
using velkor::test::march_first;

// Fixed ids, because the same execution is written into two separate orchestrators and the replies
// repeat the id. Generated ids would make the two answers differ.
const std::string kExec = "exec-8f0c3b1e-2f4a-4c61-9d1e-0b9a4f6c2d11";
const std::string kPlan = "plan-exec-5a1d2c3b-7e8f-4a90-b1c2-d3e4f5a6b7c8";

// The optional agent is the entry's own tag, separate from the agent the entry is filed under when
// it is stored. Passing nullopt gives an entry that a view must show with a null agent_type.
model::ConversationEntry entry(std::string id, model::Timestamp at,
                               std::optional<model::AgentType> agent, std::string content = "x") {
  return model::ConversationEntry{std::move(id),
                                  at,
                                  model::ConversationEntryType::AgentThinking,
                                  std::move(agent),
                                  std::move(content),
                                  std::nullopt};
}

// One workflow execution with four tasks in mixed statuses; task "b" has a
// custom agent and a tester with summaries and recorded entries.
void seed_workflow(WorkflowOrchestrator& o) {
  auto& store = *o.task_store;
  // Each store call is run to its end before the next one starts, so the recorded order of tasks
  // and entries is the order of these lines.
  run_awaitable(store.create_execution(kExec, "Release"));
  for (const char* id : {"a", "b", "c", "d"}) {
    // The four tasks share one dependency list, so "a" even names itself. The views are expected
    // to hand the list back as stored, and the overview test checks exactly that on row "a".
    auto task = model::TaskExecution::create({.id = id,
                                              .title = std::string("Task ") + id,
                                              .agents = {model::AgentType::developer()},
                                              .depends_on = {"a"}});
    // The id is a const char*, so it is wrapped in a string to compare text and not pointers. This
    // task's developer is replaced by two agents before the task is moved into the store.
    if (std::string(id) == "b") {
      task.agent_executions = {model::AgentExecution::create(model::AgentType::custom("Planner")),
                               model::AgentExecution::create(model::AgentType::tester())};
      // The two summaries cover both ends of the first-line rule: "first line\r\nsecond" gives
      // "first line", and a text that opens with a newline gives an empty brief summary.
      task.agent_executions[0].output_summary = "first line\r\nsecond";
      task.agent_executions[1].output_summary = "\nafter a feed";
    }
    run_awaitable(store.add_task(kExec, std::move(task)));
  }
  // One task in each of Completed, Running, Failed and Paused. Paused has no counter in the status
  // reply, so the counters add up to 3 while the total is 4.
  run_awaitable(store.update_task_status(kExec, "a", model::TaskStatus::Completed));
  run_awaitable(store.update_task_status(kExec, "b", model::TaskStatus::Running));
  run_awaitable(store.update_task_status(kExec, "c", model::TaskStatus::Failed));
  run_awaitable(store.update_task_status(kExec, "d", model::TaskStatus::Paused));
  // Index 0 is the custom agent in the list set above, which is why the overview row of "b" shows
  // "Planner" as its current agent.
  run_awaitable(store.set_current_agent(kExec, "b", 0));
  run_awaitable(store.update_execution_status(kExec, model::ExecutionStatus::Running));
  const auto planner = model::AgentType::custom("Planner");
  const auto tester = model::AgentType::tester();
  // A fixed base time keeps the timestamps equal on both sides. By time the entries fall into p2
  // and t2 at t, then p3, t1 and t3 at t+1s, then p1 at t+2s.
  const model::Timestamp t = march_first();
  // The planner's entries are recorded out of time order; two times are
  // shared with the tester's.
  run_awaitable(store.add_conversation_entry(kExec, "b", planner, entry("p1", t + 2s, planner)));
  run_awaitable(store.add_conversation_entry(kExec, "b", planner, entry("p2", t, planner)));
  run_awaitable(
      store.add_conversation_entry(kExec, "b", planner, entry("p3", t + 1s, std::nullopt)));
  run_awaitable(store.add_conversation_entry(kExec, "b", tester, entry("t1", t + 1s, tester)));
  run_awaitable(store.add_conversation_entry(kExec, "b", tester, entry("t2", t, tester)));
  run_awaitable(store.add_conversation_entry(kExec, "b", tester, entry("t3", t + 1s, tester)));
}

// One plan execution with a task in each of the five statuses, created in
// an order that is not the byte order of their ids.
void seed_plan(WorkflowOrchestrator& o) {
  model::PlanExecution plan = model::PlanExecution::create(kPlan, "/p/plan.md", "Plan", "/work");
  // The ids are picked for sorting: an upper-case letter, a bare prefix "t", and "t10" against
  // "t2", where byte order and numeric order disagree.
  const std::vector<std::pair<std::string, model::PlanTaskStatus>> tasks = {
      {"t2", model::PlanTaskStatus::Waiting},
      {"t10", model::PlanTaskStatus::Ready},
      {"t", model::PlanTaskStatus::Running},
      {"a", model::PlanTaskStatus::Completed},
      {"T3", model::PlanTaskStatus::Failed}};
  for (const auto& [id, status] : tasks) {
    model::PlanTask task;
    task.task_id = id;
    task.title = "Task " + id;
    task.status = status;
    task.agents = {model::AgentType::developer(), model::AgentType::custom("Planner")};
    // "z" is not a task of this plan and the pair is not sorted, so the reply shows whether the
    // list is passed through unchanged.
    task.depends_on = {"z", "a"};
    // Just "a" gets a linked execution and a time. It is the row the overview test compares in
    // full, so these two optional values appear there as real values and not as null.
    if (id == "a") {
      task.workflow_execution_id = kExec;
      task.elapsed_secs = 42;
    }
    plan.tasks.emplace(id, std::move(task));
  }
  // The totals are derived from the tasks, so this has to follow the loop and come before the plan
  // is moved into the store. It gives 5 total with 1 completed, 1 failed and 1 running, and the
  // plan's status stays Initializing.
  plan.calculate_statistics();
  run_awaitable(o.plan_store->create_plan(std::move(plan)));
}

// Fixture that puts one question to two windows. "local" is answered by the orchestrator of this
// process, while "remote" goes over the link to the in-process daemon, which has its own
// orchestrator. A test first calls seed() to fill both, then same() to ask both and compare. Data
// put into one side alone shows up as a mismatch.
class Views : public OrchestratorWindowTest {
 protected:
  Views() {
    register_view_commands(h.registry());
    // The execution views are asked by id and not by path, so the project folders given here need
    // not exist.
    projects->set_remote("remote", {"/nowhere", "/nowhere"});
  }

  // The fill function runs once per orchestrator and must produce equal data both times. A random
  // id or a current time that reached a reply would make same() fail.
  void seed(const std::function<void(WorkflowOrchestrator&)>& fill) {
    fill(*orchestrator);
    fill(*daemon.services().orchestrator);
  }

  // Key order survives in ordered_json, so comparing the dumped text also compares the order of
  // fields. The "error " prefix cannot be mistaken for a result, since no JSON text begins with
  // those letters.
  static std::string text(const Result<nlohmann::ordered_json>& reply) {
    return reply ? reply->dump() : "error " + reply.error();
  }

  // The local answer as the page gets it, after checking that the remote
  // one is the same.
  std::string same(const std::string& command, const json& args) {
    std::string local = text(h.run_ordered(command, args, "local"));
    std::string remote = text(h.run_ordered(command, args, "remote"));
    // A mismatch is recorded without stopping, and the local text is still returned, so the
    // caller's own expectation is checked as well. An ASSERT could not be used in a function that
    // returns a value.
    EXPECT_EQ(local, remote) << command << " " << args.dump();
    return local;
  }

  // Declared before the link, which reads its url and token while being constructed. Members are
  // destroyed in reverse, so the link goes away before the daemon it talks to.
  velkor::test::InProcessDaemon daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
};

TEST_F(Views, NotFoundTextsNameNoIdAndDoNotCrossStores) {
  seed(seed_workflow);
  seed(seed_plan);
  // Besides an unknown and an empty id, kPlan is tried: it exists, but in the plan store, so the
  // workflow views must not find it.
  for (const std::string& id : {std::string("exec-missing"), std::string(""), kPlan}) {
    EXPECT_EQ(same("get_execution_status", {{"executionId", id}}), "error Execution not found");
    EXPECT_EQ(same("get_task_overview", {{"executionId", id}}), "error Execution not found");
    // The two views that take a task report the task as missing even when it is the execution that
    // does not exist, so the caller cannot tell the cases apart by the text.
    EXPECT_EQ(same("get_compact_agent_cards", {{"executionId", id}, {"taskId", "b"}}),
              "error Task not found");
    EXPECT_EQ(same("get_detailed_agent_workflow", {{"executionId", id}, {"taskId", "b"}}),
              "error Task not found");
  }
  // The same check the other way round: kExec is held as a workflow execution and must stay
  // unknown to the plan view.
  for (const std::string& id : {std::string("plan-exec-missing"), std::string(""), kExec}) {
    EXPECT_EQ(same("get_plan_execution_status", {{"planExecutionId", id}}),
              "error Plan execution not found");
  }
  // A held execution without the task.
  EXPECT_EQ(same("get_compact_agent_cards", {{"executionId", kExec}, {"taskId", "zz"}}),
            "error Task not found");
  EXPECT_EQ(same("get_detailed_agent_workflow", {{"executionId", kExec}, {"taskId", "zz"}}),
            "error Task not found");
}

TEST_F(Views, ExecutionStatusCountsMixedStatuses) {
  seed(seed_workflow);
  // The paused task "d" is seen in total_tasks alone: 4 tasks, of which 1 completed, 1 failed and
  // 1 running.
  EXPECT_EQ(same("get_execution_status", {{"executionId", kExec}}),
            R"({"execution_id":")" + kExec +
                R"(","plan_title":"Release","status":"Running","total_tasks":4,)"
                R"("completed_tasks":1,"failed_tasks":1,"running_tasks":1})");
}

TEST_F(Views, TaskRowsCarryStatusNamesAndCurrentAgent) {
  seed(seed_workflow);
  json rows = json::parse(same("get_task_overview", {{"executionId", kExec}}));
  // A hard stop, because the lookups below would be meaningless on a reply of another size.
  ASSERT_EQ(rows.size(), 4u);
  // Rows are looked up by id here, so these field checks do not rest on the order of the rows.
  std::map<std::string, json> by_id;
  for (const auto& row : rows) by_id[row["task_id"]] = row;
  EXPECT_EQ(by_id["b"]["current_agent"], "Planner");
  // A task with no current agent still carries the key, with a null value.
  EXPECT_TRUE(by_id["a"]["current_agent"].is_null());
  EXPECT_EQ(by_id["c"]["status"], "Failed");
  EXPECT_EQ(by_id["d"]["status"], "Paused");
  EXPECT_EQ(by_id["a"]["depends_on"], json::array({"a"}));
  // The page receives every key, in declared order.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(same("get_task_overview", {{"executionId", kExec}}))[0].dump(),
      R"({"task_id":"a","title":"Task a","description":"","status":"Completed",)"
      R"("current_agent":null,"depends_on":["a"],"elapsed_secs":0})");
}

TEST_F(Views, PlanOverviewRowsInByteOrderOfIds) {
  seed(seed_plan);
  auto overview = nlohmann::ordered_json::parse(
      same("get_plan_execution_status", {{"planExecutionId", kPlan}}));
  std::vector<std::string> ids;
  for (const auto& row : overview["tasks"]) ids.push_back(row["task_id"]);
  // Bytes are compared, not numbers: 'T' sorts before lower-case letters, "t" before the longer
  // "t10", and "t10" before "t2" because '1' is below '2'.
  EXPECT_EQ(ids, (std::vector<std::string>{"T3", "a", "t", "t10", "t2"}));
  // The list is replaced by its second row, "a", so one dump checks both the outer fields and the
  // fullest row. That is why the expected text has an object under "tasks". The assignment takes
  // its operand by value, so the row is copied before the array that holds it is dropped.
  overview["tasks"] = overview["tasks"][1];
  EXPECT_EQ(overview.dump(),
            R"({"plan_execution_id":")" + kPlan +
                R"(","plan_title":"Plan","plan_path":"/p/plan.md","cwd":"/work",)"
                R"("status":"Initializing","total_tasks":5,"completed_tasks":1,"failed_tasks":1,)"
                R"("running_tasks":1,"plan_branch":null,"base_branch":null,"tasks":)"
                R"({"task_id":"a","title":"Task a","description":"","status":"Completed",)"
                R"("agents":["Developer","Planner"],"depends_on":["z","a"],)"
                R"("workflow_execution_id":")" +
                kExec + R"(","elapsed_secs":42}})");
}

TEST_F(Views, CompactCardsTakeTheFirstLineOfTheSummary) {
  seed(seed_workflow);
  // The tester does have a summary, "\nafter a feed", but its first line is empty, and later lines
  // are not used to fill the gap.
  EXPECT_EQ(same("get_compact_agent_cards", {{"executionId", kExec}, {"taskId", "b"}}),
            R"([{"agent_type":"Planner","status":"Waiting","brief_summary":"first line"},)"
            R"({"agent_type":"Tester","status":"Waiting","brief_summary":""}])");
  // An agent without a summary gives an empty string, not null.
  EXPECT_EQ(same("get_compact_agent_cards", {{"executionId", kExec}, {"taskId", "a"}}),
            R"([{"agent_type":"Developer","status":"Waiting","brief_summary":""}])");
}

TEST(BriefSummary, FirstLineRule) {
  // A line far longer than a card would show, to pin that the rule cuts at the newline and sets no
  // length limit.
  const std::string long_line(100000, 'x');
  // The line ends at the first "\n", and one "\r" directly before it belongs to the line ending.
  // So "a\r\r\nb" keeps one of its two "\r", and a trailing "\r" with no newline after it is kept
  // as content.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"one\r\ntwo", "one"},
                                                                  {"one\ntwo", "one"},
                                                                  {"\nrest", ""},
                                                                  {"\r\nrest", ""},
                                                                  {"ends in cr\r", "ends in cr\r"},
                                                                  {long_line, long_line},
                                                                  {"a\r\r\nb", "a\r"}};
  for (const auto& [summary, line] : cases) EXPECT_EQ(brief_summary_of(summary), line) << summary;
}

TEST_F(Views, DetailedWorkflowMergesEntriesStablyByTime) {
  seed(seed_workflow);
  auto view = nlohmann::ordered_json::parse(
      same("get_detailed_agent_workflow", {{"executionId", kExec}, {"taskId", "b"}}));
  // Reduces a list of entries to their ids, so the order can be compared on its own.
  auto ids = [](const nlohmann::ordered_json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"]);
    return out;
  };
  // Equal times: the first agent's entry first, then recorded order.
  EXPECT_EQ(ids(view["unified_stream"]),
            (std::vector<std::string>{"p2", "t2", "p3", "t1", "t3", "p1"}));
  // Each card keeps its own recorded order.
  EXPECT_EQ(ids(view["agent_cards"][0]["conversation_entries"]),
            (std::vector<std::string>{"p1", "p2", "p3"}));
  const auto& planner = view["agent_cards"][0];
  EXPECT_EQ(planner["agent_type"], "Planner");
  // An entry writes its custom agent as Custom("Planner"), while the card that holds it uses the
  // plain name "Planner". The page receives both forms, so neither can be changed to match the
  // other without notice.
  EXPECT_EQ(planner["conversation_entries"][0]["agent_type"], "Custom(\"Planner\")");
  // p3 was recorded without an agent of its own. It stays on the planner's card, and its null tag
  // is not filled in from the card.
  EXPECT_TRUE(planner["conversation_entries"][2]["agent_type"].is_null());
  // The full view returns the whole summary with its "\r\n" intact. The cut to one line belongs to
  // the compact cards.
  EXPECT_EQ(planner["output_summary"], "first line\r\nsecond");
  // The first merged entry is p2, recorded at the base time. The format has whole seconds and a
  // "+00:00" offset, not "Z".
  EXPECT_EQ(view["unified_stream"][0]["timestamp"], "2025-03-01T09:05:07+00:00");
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "title", "description", "status",
                                            "agent_cards", "unified_stream"}));
  // Both cards carry the same model text, the custom agent as well as the built-in one.
  for (const auto& card : view["agent_cards"]) {
    EXPECT_EQ(card["model"], "claude-3-5-sonnet-20241022");
    EXPECT_EQ(card["elapsed_secs"], 0);
  }
  // A task whose agent has recorded nothing: the empty lists and the empty summary are written
  // out, not left away.
  auto bare = nlohmann::ordered_json::parse(
      same("get_detailed_agent_workflow", {{"executionId", kExec}, {"taskId", "a"}}));
  EXPECT_EQ(bare.dump(),
            R"({"task_id":"a","title":"Task a","description":"","status":"Completed",)"
            R"("agent_cards":[{"agent_type":"Developer","status":"Waiting","output_summary":"",)"
            R"("artifacts":[],"elapsed_secs":0,"model":"claude-3-5-sonnet-20241022",)"
            R"("conversation_entries":[]}],"unified_stream":[]})");
}

// The daemon executable itself, with a plan registered on each side through
// the command that creates it: the same overview but for the id, and the
// same not-found texts for every view.
TEST(ViewsThroughTheDaemonExecutable, AnswerAsThisProcessDoes) {
  // The temporary folders are declared first and so are destroyed last, after the link and the
  // daemon process declared below.
  velkor::test::TempHome home;
  velkor::test::TempDir root;
  velkor::test::CommandHarness h;
  base::DaemonEventBroadcast events{1000};
  base::EventSink sink = base::EventSink::daemon(events);
  // This process gets its own orchestrator, which answers the "local" window. The "remote" window
  // is answered by the separate executable.
  auto orchestrator = std::make_shared<WorkflowOrchestrator>(
      sink, acp::AcpState{}, "/nonexistent", std::make_shared<EventRouter>(EventRouter{sink}),
      std::make_shared<SessionManager>());
  h.manage(std::make_shared<handler::Services>(
      handler::Services{acp::AcpState{}, sink, orchestrator, std::make_shared<acp::RealAcpRunner>(),
                        [] { return std::filesystem::path("/nonexistent"); }}));
  auto projects = std::make_shared<remote::ActiveProjectState>();
  auto client = std::make_shared<remote::WsClient>();
  h.manage(projects);
  h.manage(client);
  register_execution_commands(h.registry());
  register_view_commands(h.registry());
  projects->set_remote("remote", {root.path().string(), root.path().string()});
  velkor::test::DaemonProcess daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};

  // The folders named in the request are made before either side is asked. The plan.md file itself
  // is not written here.
  const auto folder = root.path() / "plans";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(root.path() / "work");
  // The tasks are listed as b, then a, and "a" gives its agents as a plain string instead of a
  // list. The reply must put "a" first and show ["Tester"].
  const json create = {
      {"planPath", (folder / "plan.md").string()},
      {"tasks",
       json::parse(R"([{"id":"b","title":"B"},{"id":"a","title":"A","agents":"tester"}])")},
      {"cwd", (root.path() / "work").string()},
      {"limits", {{"max_concurrent_tasks", 2}, {"task_timeout_secs", 60}}}};
  auto text = [](const Result<nlohmann::ordered_json>& reply) {
    return reply ? reply->dump() : "error " + reply.error();
  };
  std::string overview[2];
  int side = 0;
  // Both windows get the same request, but each side creates its own plan and picks its own id.
  // The local answer lands in slot 0 and the remote one in slot 1.
  for (const std::string window : {"local", "remote"}) {
    auto id = h.run("create_plan_execution", create, window);
    ASSERT_TRUE(id) << id.error();
    std::string got =
        text(h.run_ordered("get_plan_execution_status", {{"planExecutionId", *id}}, window));
    const std::string plain_id = id->get<std::string>();
    // The id is the one expected difference, so each occurrence is masked. The search restarts
    // from the beginning after each replacement and still ends, because "<id>" does not contain
    // the id.
    for (auto at = got.find(plain_id); at != std::string::npos; at = got.find(plain_id)) {
      got.replace(at, plain_id.size(), "<id>");
    }
    overview[side++] = got;
  }
  EXPECT_EQ(overview[0], overview[1]);
  // The equality above would also hold for two identical errors, so this looks for real content:
  // "a" ahead of "b", Ready, with its one agent given as a list.
  EXPECT_TRUE(overview[0].find(R"("tasks":[{"task_id":"a","title":"A","description":"",)"
                               R"("status":"Ready","agents":["Tester"])") != std::string::npos)
      << overview[0];
  const std::vector<std::pair<std::string, json>> asks = {
      {"get_execution_status", {{"executionId", "exec-none"}}},
      {"get_task_overview", {{"executionId", "exec-none"}}},
      {"get_plan_execution_status", {{"planExecutionId", "exec-none"}}},
      {"get_compact_agent_cards", {{"executionId", "exec-none"}, {"taskId", "a"}}},
      {"get_detailed_agent_workflow", {{"executionId", "exec-none"}, {"taskId", "a"}}}};
  // The error prefix is checked on the local side first, so two equal successes cannot pass. The
  // exact wording is pinned in the fixture tests, and here the two sides just have to agree.
  for (const auto& [command, args] : asks) {
    std::string local = text(h.run_ordered(command, args, "local"));
    EXPECT_TRUE(local.starts_with("error ")) << command;
    EXPECT_EQ(local, text(h.run_ordered(command, args, "remote"))) << command;
  }
}

// A daemon's reply that the desktop must refuse or accept, read as the
// desktop reads it.
TEST(ViewReplies, ReadersNameTheMissingFieldAndSkipUnknownKeys) {
  using velkor::test::read_text;
  // Turns a result of whatever type into its error text, or "ok", so that replies of different
  // types are checked in the same way.
  auto err = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  // Left without its closing brace and without plan_title, so that each case below can append its
  // own ending.
  const std::string status =
      R"({"execution_id":"e","status":"Running","total_tasks":1,"completed_tasks":0,)"
      R"("failed_tasks":0,"running_tasks":1)";
  EXPECT_EQ(err(read_text(status + "}", read_execution_status_response)),
            "missing field `plan_title`");
  EXPECT_EQ(
      err(read_text(status + R"(,"plan_title":"p","extra":[1]})", read_execution_status_response)),
      "ok");
  // The repeated value is the same as the first one and is still refused: a duplicate key is an
  // error, not a case of the last one winning.
  EXPECT_EQ(err(read_text(status + R"(,"plan_title":"p","status":"Running"})",
                          read_execution_status_response)),
            "duplicate field `status`");

  const std::string plan =
      R"({"plan_execution_id":"p","plan_title":"t","plan_path":"/p","cwd":"/c",)"
      R"("status":"Running","total_tasks":0,"completed_tasks":0,"failed_tasks":0,)"
      R"("running_tasks":0,"more":true)";
  // The text has no branch keys and one unknown key. Missing branches are read as no value, while
  // the task list is required even when the totals are 0, as the check below shows.
  auto without_branches = read_text(plan + R"(,"tasks":[]})", read_plan_overview);
  ASSERT_TRUE(without_branches);
  EXPECT_FALSE(without_branches->plan_branch);
  EXPECT_EQ(err(read_text(plan + "}", read_plan_overview)), "missing field `tasks`");

  auto row =
      read_text(R"([{"task_id":"a","title":"","description":"","status":"Ready","depends_on":[],)"
                R"("elapsed_secs":3}])",
                read_task_overviews);
  ASSERT_TRUE(row);
  // current_agent may be absent from a row, but elapsed_secs may not, so a missing time is never
  // quietly read as 0.
  EXPECT_FALSE((*row)[0].current_agent);
  EXPECT_EQ(err(read_text(R"([{"task_id":"a","title":"","description":"","status":"Ready",)"
                          R"("depends_on":[]}])",
                          read_task_overviews)),
            "missing field `elapsed_secs`");
  // A single card object where a list of cards is expected. The refusal is what counts here, so
  // the text of the error is left open.
  EXPECT_NE(
      err(read_text(R"({"agent_type":"a","status":"s","brief_summary":""})", read_compact_cards)),
      "ok");

  // Complete except for elapsed_secs. The gap sits in a nested card, yet the error names the bare
  // field with no path to the card.
  const std::string card = R"({"agent_type":"Developer","status":"Waiting","output_summary":"",)"
                           R"("artifacts":[],"model":"m","conversation_entries":[]})";
  EXPECT_EQ(err(read_text(R"({"task_id":"a","title":"","description":"","status":"Ready",)"
                          R"("agent_cards":[)" +
                              card + R"(],"unified_stream":[],"x":1})",
                          read_detailed_workflow)),
            "missing field `elapsed_secs`");
}

// Elapsed seconds are the stored whole seconds, the fraction dropped.
TEST(ViewBodies, ElapsedSecondsAreTheStoredWholeSeconds) {
  // Time stands still until advance() is called, which makes the elapsed values exact.
  velkor::test::ManualClock clock(march_first());
  base::DaemonEventBroadcast events{100};
  base::EventSink sink = base::EventSink::daemon(events);
  auto router = std::make_shared<EventRouter>(EventRouter{sink});
  WorkflowOrchestrator o(sink, acp::AcpState{}, "/nonexistent", router,
                         std::make_shared<SessionManager>());
  // The store is swapped for one on the manual clock before anything is recorded. The reference
  // below must be taken after the swap, or it would refer to the replaced store.
  o.task_store = std::make_shared<TaskExecutionStore>(clock.clock());
  auto& store = *o.task_store;
  run_awaitable(store.create_execution(kExec, "P"));
  run_awaitable(store.add_task(
      kExec, model::TaskExecution::create(
                 {.id = "a", .title = "A", .agents = {model::AgentType::devops()}})));
  // "b" is created without agents. It is started below but not finished.
  run_awaitable(store.add_task(kExec, model::TaskExecution::create({.id = "b", .title = "B"})));
  run_awaitable(store.update_task_status(kExec, "a", model::TaskStatus::Running));
  run_awaitable(store.update_task_status(kExec, "b", model::TaskStatus::Running));
  run_awaitable(store.update_agent_status(kExec, "a", model::AgentType::devops(),
                                          model::AgentStatus::Running));
  // 90.7 seconds, so that dropping the fraction (90) can be told from rounding (91).
  clock.advance(90700ms);
  run_awaitable(store.update_task_status(kExec, "a", model::TaskStatus::Completed));
  run_awaitable(store.update_agent_status(kExec, "a", model::AgentType::devops(),
                                          model::AgentStatus::Completed));

  auto rows = run_awaitable(get_task_overview_impl(o, kExec));
  ASSERT_TRUE(rows);
  // "b" has been running for the same 90.7 seconds but shows 0: the view reports the stored value
  // and does not work out a running time when asked.
  for (const auto& row : *rows) EXPECT_EQ(row.elapsed_secs, row.task_id == "a" ? 90u : 0u);
  auto view = run_awaitable(get_detailed_agent_workflow_impl(o, kExec, "a"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->agent_cards[0].elapsed_secs, 90u);
  EXPECT_EQ(view->agent_cards[0].status, "Completed");
  // A task that exists but has no agents is a success with empty lists, as opposed to the "Task
  // not found" error for an unknown id.
  auto empty = run_awaitable(get_detailed_agent_workflow_impl(o, kExec, "b"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agent_cards.empty());
  EXPECT_TRUE(empty->unified_stream.empty());
}

}  // namespace
}  // namespace velkor::workflow
