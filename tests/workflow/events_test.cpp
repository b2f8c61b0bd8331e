/*
 * Pins the JSON text of the workflow events and checks how the router delivers them. A table pairs
 * events with their expected text, and one test runs it through both the declared-order and the
 * sorted-key writer, then confirms that the table covers the whole variant. Further tests spell
 * out the sorted form and the agent texts of switch events. The router tests wrap a broadcast in a
 * sink, emit, and read back through a receiver that must be subscribed before the events it is to
 * see. The final one does so from several threads.
 */
#include "workflow/events.h"

#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "model/json_helpers.h"
#include "workflow/event_router.h"

namespace velkor::workflow {
namespace {

using namespace std::chrono;
using W = WorkflowEvent;
using velkor::test::generic_text;
using velkor::test::ordered_text;

// Holds the event itself, not its text as the other golden table does, because the test also needs
// its type_name().
struct Golden {
  WorkflowEvent event;
  const char* text;  // declared order
};

// An entry with both optional parts left unset, so its agent_type and metadata must be written as
// null and not dropped.
ConversationEntryData sample_entry() {
  return ConversationEntryData{
      "u-1", "2025-03-01T09:05:07+00:00", "Result", std::nullopt, "done", std::nullopt};
}

// Has at least one row for each event type, and two where a type has distinct shapes, such as
// WorktreeMerged with and without a conflict. Some numbers sit at the 32-bit edge: 5000000000 and
// 4294967296 do not fit in 32 bits, so narrowing total_tasks or duration_secs would change the
// text, while 4294967295 is the largest unsigned 32-bit value for turns. A new event type needs a
// row here, or the coverage check fails.
std::vector<Golden> goldens() {
  return {
      {W::ExecutionCreated{"exec-1", "Plan", 5'000'000'000ull},
       R"({"type":"ExecutionCreated","data":{"execution_id":"exec-1","plan_title":"Plan","total_tasks":5000000000}})"},
      {W::ExecutionStarted{"exec-1"},
       R"({"type":"ExecutionStarted","data":{"execution_id":"exec-1"}})"},
      {W::ExecutionCompleted{"exec-1", 4'294'967'296ull},
       R"({"type":"ExecutionCompleted","data":{"execution_id":"exec-1","duration_secs":4294967296}})"},
      {W::TaskCreated{"exec-1", "api", "Build"},
       R"({"type":"TaskCreated","data":{"execution_id":"exec-1","task_id":"api","title":"Build"}})"},
      {W::TaskStarted{"exec-1", "api"},
       R"({"type":"TaskStarted","data":{"execution_id":"exec-1","task_id":"api"}})"},
      {W::TaskCompleted{"exec-1", "api", 12},
       R"({"type":"TaskCompleted","data":{"execution_id":"exec-1","task_id":"api","duration_secs":12}})"},
      {W::TaskFailed{"exec-1", "api", "boom"},
       R"({"type":"TaskFailed","data":{"execution_id":"exec-1","task_id":"api","error":"boom"}})"},
      {W::AgentReady{"plan-exec-1", "exec-1", "api", "qa"},
       R"({"type":"AgentReady","data":{"plan_execution_id":"plan-exec-1","execution_id":"exec-1","task_id":"api","agent_type":"qa"}})"},
      {W::AgentSwitch{"plan-exec-1", "exec-1", "api", std::nullopt, "Developer"},
       R"({"type":"AgentSwitch","data":{"plan_execution_id":"plan-exec-1","execution_id":"exec-1","task_id":"api","from_agent":null,"to_agent":"Developer"}})"},
      {W::AgentActivity{"exec-1", "api", "Tester", "running tests"},
       R"({"type":"AgentActivity","data":{"execution_id":"exec-1","task_id":"api","agent_type":"Tester","activity":"running tests"}})"},
      {W::AgentCompleted{"plan-exec-1", "exec-1", "api", "Reviewer", "ok", {}, std::nullopt, 3},
       R"({"type":"AgentCompleted","data":{"plan_execution_id":"plan-exec-1","execution_id":"exec-1","task_id":"api","agent_type":"Reviewer","output_summary":"ok","artifacts":[],"review_verdict":null,"turns":3}})"},
      {W::AgentCompleted{"p",
                         "e",
                         "t",
                         "Developer",
                         "s",
                         {model::Artifact{"a", {model::ArtifactType::Url{"https://x"}}, "d"}},
                         "approved",
                         4294967295u},
       R"({"type":"AgentCompleted","data":{"plan_execution_id":"p","execution_id":"e","task_id":"t","agent_type":"Developer","output_summary":"s","artifacts":[{"name":"a","artifact_type":{"Url":{"url":"https://x"}},"description":"d"}],"review_verdict":"approved","turns":4294967295}})"},
      {W::ConversationEntry{"exec-1", "api", sample_entry()},
       R"({"type":"ConversationEntry","data":{"execution_id":"exec-1","task_id":"api","entry":{"id":"u-1","timestamp":"2025-03-01T09:05:07+00:00","entry_type":"Result","agent_type":null,"content":"done","metadata":null}}})"},
      {W::PlanExecutionStarted{"plan-exec-1", "Plan", 3},
       R"({"type":"PlanExecutionStarted","data":{"plan_execution_id":"plan-exec-1","plan_title":"Plan","total_tasks":3}})"},
      {W::PlanTaskStarted{"plan-exec-1", "api", "exec-1"},
       R"({"type":"PlanTaskStarted","data":{"plan_execution_id":"plan-exec-1","task_id":"api","workflow_execution_id":"exec-1"}})"},
      {W::PlanTaskCompleted{"plan-exec-1", "api", "exec-1", 7},
       R"({"type":"PlanTaskCompleted","data":{"plan_execution_id":"plan-exec-1","task_id":"api","workflow_execution_id":"exec-1","coordinator_turns":7}})"},
      {W::PlanTaskFailed{"plan-exec-1", "api", "exec-1", "no", 0},
       R"({"type":"PlanTaskFailed","data":{"plan_execution_id":"plan-exec-1","task_id":"api","workflow_execution_id":"exec-1","error":"no","coordinator_turns":0}})"},
      {W::PlanTasksUnblocked{"plan-exec-1", {"b", "c"}},
       R"({"type":"PlanTasksUnblocked","data":{"plan_execution_id":"plan-exec-1","unblocked_task_ids":["b","c"]}})"},
      {W::PlanExecutionCompleted{"plan-exec-1", "Completed"},
       R"({"type":"PlanExecutionCompleted","data":{"plan_execution_id":"plan-exec-1","final_status":"Completed"}})"},
      {W::WorktreeCreated{"plan-exec-1", "api", "task/api", "/r/worktrees/api"},
       R"({"type":"WorktreeCreated","data":{"plan_execution_id":"plan-exec-1","task_id":"api","branch":"task/api","path":"/r/worktrees/api"}})"},
      {W::TaskMerging{"plan-exec-1", "api"},
       R"({"type":"TaskMerging","data":{"plan_execution_id":"plan-exec-1","task_id":"api"}})"},
      {W::WorktreeMerged{"plan-exec-1", "api", false, {}},
       R"({"type":"WorktreeMerged","data":{"plan_execution_id":"plan-exec-1","task_id":"api","had_conflict":false,"conflict_files":[]}})"},
      {W::WorktreeMerged{"plan-exec-1", "api", true, {"a.c"}},
       R"({"type":"WorktreeMerged","data":{"plan_execution_id":"plan-exec-1","task_id":"api","had_conflict":true,"conflict_files":["a.c"]}})"},
      {W::WorktreeFallback{"plan-exec-1", "api", "no git"},
       R"({"type":"WorktreeFallback","data":{"plan_execution_id":"plan-exec-1","task_id":"api","reason":"no git"}})"},
      {W::PlanBranchCreated{"plan-exec-1", "plan/x", "main"},
       R"({"type":"PlanBranchCreated","data":{"plan_execution_id":"plan-exec-1","plan_branch":"plan/x","base_branch":"main"}})"},
      {W::TaskMergeConflict{"plan-exec-1", "api", {"a.c", "b.c"}},
       R"({"type":"TaskMergeConflict","data":{"plan_execution_id":"plan-exec-1","task_id":"api","conflicted_files":["a.c","b.c"]}})"},
      {W::PlanMergedToBase{"plan-exec-1", "plan/x", "main"},
       R"({"type":"PlanMergedToBase","data":{"plan_execution_id":"plan-exec-1","plan_branch":"plan/x","base_branch":"main"}})"},
      {W::PlanMergeConflict{"plan-exec-1", "plan/x", "main", "both modified"},
       R"({"type":"PlanMergeConflict","data":{"plan_execution_id":"plan-exec-1","plan_branch":"plan/x","base_branch":"main","conflict_details":"both modified"}})"},
      {W::PlanBranchPushed{"plan-exec-1", "plan/x"},
       R"({"type":"PlanBranchPushed","data":{"plan_execution_id":"plan-exec-1","plan_branch":"plan/x"}})"},
      {W::PlanPushRejected{"plan-exec-1", "non-fast-forward"},
       R"({"type":"PlanPushRejected","data":{"plan_execution_id":"plan-exec-1","reason":"non-fast-forward"}})"},
      {W::TaskWorkKept{"plan-exec-1", "api", "worktree/x/task_api",
                       "refs/velkor-backup/worktree/x/task_api/20250301-090507"},
       R"({"type":"TaskWorkKept","data":{"plan_execution_id":"plan-exec-1","task_id":"api","branch":"worktree/x/task_api","backup_ref":"refs/velkor-backup/worktree/x/task_api/20250301-090507"}})"},
      {W::TaskFolderMovedAside{"plan-exec-1", "api", "/r/worktrees/x/task_api",
                               "/r/.velkordrom/recovery/20250301-090507/worktrees/x/task_api"},
       R"({"type":"TaskFolderMovedAside","data":{"plan_execution_id":"plan-exec-1","task_id":"api","folder":"/r/worktrees/x/task_api","moved_to":"/r/.velkordrom/recovery/20250301-090507/worktrees/x/task_api"}})"},
      {W::TaskWaitingForRepoLock{"plan-exec-1", "api", "/r/.velkordrom/git-worktree.lock", 4242},
       R"({"type":"TaskWaitingForRepoLock","data":{"plan_execution_id":"plan-exec-1","task_id":"api","lock_file":"/r/.velkordrom/git-worktree.lock","holder_pid":4242}})"},
  };
}

TEST(WorkflowEventJson, EveryVariantInDeclaredOrderAndAsTheSameGenericValue) {
  // A set, because some types have two rows and must count once.
  std::set<std::string> seen;
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.text);
    // Compares the exact bytes in declared order, so swapping two fields of an event fails
    // although the JSON value stays the same.
    EXPECT_EQ(ordered_text(golden.event), golden.text);
    // The generic form is the same value, with every object's keys sorted.
    EXPECT_EQ(generic_text(golden.event), nlohmann::json::parse(golden.text).dump());
    seen.insert(std::string(golden.event.type_name()));
  }
  // Ties the table to the variant: an alternative added to it without a row leaves seen one short.
  // The comparison counts distinct type names, so two alternatives sharing a name would fail as
  // well.
  EXPECT_EQ(seen.size(), std::variant_size_v<WorkflowEvent::Variant>);
}

TEST(WorkflowEventJson, GenericFormPutsDataBeforeTypeAndSortsNestedKeys) {
  // Written out by hand rather than derived by parsing, so the sorted order is pinned
  // independently of the table test. Sorting puts "data" ahead of "type" and from_agent ahead of
  // plan_execution_id, the reverse of their declared order.
  EXPECT_EQ(
      generic_text(WorkflowEvent(W::AgentSwitch{"p", "e", "t", "Developer", R"(Custom("qa"))"})),
      R"({"data":{"execution_id":"e","from_agent":"Developer","plan_execution_id":"p","task_id":"t",)"
      R"j("to_agent":"Custom(\"qa\")"},"type":"AgentSwitch"})j");
  // Sorting reaches nested objects too: inside "entry", agent_type comes first and id fourth,
  // although id is declared first.
  EXPECT_EQ(
      generic_text(WorkflowEvent(W::ConversationEntry{"e", "t", sample_entry()})),
      R"({"data":{"entry":{"agent_type":null,"content":"done","entry_type":"Result","id":"u-1",)"
      R"("metadata":null,"timestamp":"2025-03-01T09:05:07+00:00"},"execution_id":"e","task_id":"t"},)"
      R"("type":"ConversationEntry"})");
}

TEST(AgentSwitchEvent, CarriesDebugTextsOfBothAgents) {
  // The first agent of a task has no predecessor; from_agent is then null in the JSON, with the
  // key still present.
  auto first =
      create_agent_switch_event("p", "e", "t", std::nullopt, model::AgentType::developer());
  EXPECT_EQ(
      ordered_text(first),
      R"({"type":"AgentSwitch","data":{"plan_execution_id":"p","execution_id":"e","task_id":"t",)"
      R"("from_agent":null,"to_agent":"Developer"}})");

  auto to_custom = create_agent_switch_event("p", "e", "t", model::AgentType::developer(),
                                             model::AgentType::custom("qa"));
  // std::get throws if the event holds another alternative, so this also checks the kind of event
  // created.
  auto& data = std::get<W::AgentSwitch>(to_custom.value);
  // from_agent is optional, and an empty optional never equals a string, so this fails on an
  // absent value too. A built-in agent appears as its bare name.
  EXPECT_EQ(data.from_agent, "Developer");
  // A custom agent is wrapped as Custom("...") with its name in quotes, which keeps it apart from
  // a built-in agent of the same name.
  EXPECT_EQ(data.to_agent, R"(Custom("qa"))");

  // The name a"b contains a quote, which must come out with a backslash inside the quoted name.
  // That escape belongs to the text itself; writing the event as JSON escapes it once more.
  auto quoted = create_agent_switch_event("p", "e", "t", model::AgentType::custom("a\"b"),
                                          model::AgentType::tester());
  EXPECT_EQ(std::get<W::AgentSwitch>(quoted.value).from_agent, R"(Custom("a\"b"))");
}

TEST(EventRouter, EmitsEachEventAloneOnWorkflowEvents) {
  auto broadcast = base::DaemonEventBroadcast(base::kDaemonEventCapacity);
  // Subscribed before the first emit, since an event sent while nobody listens is not kept for
  // later receivers.
  auto receiver = broadcast.subscribe();
  EventRouter router{base::EventSink::daemon(broadcast)};

  router.emit(W::TaskStarted{"exec-1", "api"});
  router.emit(W::TaskMerging{"plan-exec-1", "api"});

  // Each payload is an array holding exactly one event, in the sorted-key form. Two emits must
  // give two messages in emission order, not one array of two.
  for (const char* expected :
       {R"([{"data":{"execution_id":"exec-1","task_id":"api"},"type":"TaskStarted"}])",
        R"([{"data":{"plan_execution_id":"plan-exec-1","task_id":"api"},"type":"TaskMerging"}])"}) {
    auto got = receiver.try_recv();
    // try_recv may return nothing, and what it returns is a variant. Both an empty result and
    // another alternative end up as nullptr, so the one assertion below covers both before the
    // pointer is used.
    auto* event = got ? std::get_if<base::DaemonEvent>(&*got) : nullptr;
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name, "workflow-events");
    EXPECT_EQ(event->payload.dump(), expected);
  }
  EXPECT_FALSE(receiver.try_recv());  // nothing more
}

TEST(EventRouter, EventsWithoutListenersAreDroppedAndLaterOnesStillArrive) {
  auto broadcast = base::DaemonEventBroadcast(base::kDaemonEventCapacity);
  EventRouter router{base::EventSink::daemon(broadcast)};
  // Must neither fail nor leave anything behind: the receiver subscribed on the next line may see
  // only "kept".
  router.emit(W::ExecutionStarted{"lost"});  // nobody listens
  auto receiver = broadcast.subscribe();
  router.emit(W::ExecutionStarted{"kept"});
  auto got = receiver.try_recv();
  auto* event = got ? std::get_if<base::DaemonEvent>(&*got) : nullptr;
  ASSERT_NE(event, nullptr);
  // Had the first event been stored, it would be read here first and the id would be "lost".
  EXPECT_EQ(event->payload[0]["data"]["execution_id"], "kept");
  EXPECT_FALSE(receiver.try_recv());  // nothing more
}

TEST(EventRouter, ManyThreadsEmitAtOnce) {
  // Nothing is read until all threads are done, so the capacity has to hold the 8 * 200 = 1600
  // events at once; 100000 leaves ample room.
  auto broadcast = base::DaemonEventBroadcast(100000);
  auto receiver = broadcast.subscribe();
  // All threads share this one router, so its emit runs concurrently on a single object. Each
  // thread holds its own shared_ptr to it.
  auto router = std::make_shared<EventRouter>(EventRouter{base::EventSink::daemon(broadcast)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; by reference, threads could
    // emit under another thread's number or read it after its lifetime.
    threads.emplace_back([router, t] {
      for (int i = 0; i < 200; ++i)
        router->emit(W::TaskStarted{"e" + std::to_string(t), std::to_string(i)});
    });
  }
  // Joining first makes the reading loop valid: it stops at the first empty receive, which means
  // the end only once no thread can still emit.
  for (auto& thread : threads) thread.join();
  // Maps an execution id such as "e3" to the task number expected next. Events of different
  // threads may interleave freely, so order is checked per thread only.
  std::map<std::string, int> next;  // per thread, events arrive in emission order
  int count = 0;
  for (;;) {
    auto got = receiver.try_recv();
    auto* event = got ? std::get_if<base::DaemonEvent>(&*got) : nullptr;
    if (event == nullptr) break;
    // Simultaneous emits must not be merged: each message still carries a single event.
    ASSERT_EQ(event->payload.size(), 1u);
    auto data = event->payload[0]["data"];
    // A new key starts at 0, so the first event of "e3" must have task_id "0", the next "1", and
    // so on up to "199". A lost, repeated or reordered event breaks the match from that point on.
    EXPECT_EQ(data["task_id"], std::to_string(next[data["execution_id"]]++));
    ++count;
  }
  // Needed besides the order check, which would not notice if the last events of a thread, or a
  // whole thread, never arrived.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace velkor::workflow
