/*
 * Turns the stores' execution records into flat rows and cards for display, and those into JSON
 * and back. Most queries hand a store a callback that fills a local of the coroutine; the awaited
 * result tells whether the record was found, and only then is the local returned. The detailed
 * view takes a whole copy of the task instead and rearranges it. In the JSON half, readers for
 * nested types are passed into the readers of the records that hold them.
 */
#include "workflow/execution_views.h"

#include <algorithm>
#include <utility>

#include "util/json/record_io.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {

using OJson = nlohmann::ordered_json;

namespace {

constexpr const char* kExecutionNotFound = "Execution not found";
constexpr const char* kNoPlanExecution = "Plan execution not found";
// Both task lookups take two ids and answer a miss with this one text, so a caller can't tell from
// it which id was wrong.
constexpr const char* kNoTask = "Task not found";

}  // namespace

// For example, "done\r\nmore" has its line feed at 5 and a carriage return at 4, so "done" is
// returned. A text that starts with a line feed gives an empty string.
std::string brief_summary_of(const std::string& summary) {
  const std::size_t feed = summary.find('\n');
  if (feed == std::string::npos) return summary;
  std::size_t end = feed;
  // The test for 0 keeps end - 1 from wrapping around when the line feed comes first. Just one
  // carriage return is dropped.
  if (end > 0 && summary[end - 1] == '\r') --end;
  return summary.substr(0, end);
}

// ---- bodies ----

boost::asio::awaitable<Result<ExecutionStatusResponse>> get_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id) {
  // Lives in the coroutine frame across the co_await, so the callback may fill it by reference.
  ExecutionStatusResponse record;
  auto reading = orchestrator.task_store->read_execution(
      execution_id, [&](const model::WorkflowExecution& execution) {
        record = ExecutionStatusResponse{.execution_id = execution.id,
                                         .plan_title = execution.plan_title,
                                         .status = execution.status};
        // Has to follow the assignment above, which replaces the whole record and would put the
        // counts back to their defaults.
        model::take_execution_counts(execution, record);
      });
  // On a miss the record still holds its defaults, so it must not be returned.
  if (!co_await std::move(reading)) co_return Err(kExecutionNotFound);
  co_return record;
}

// Works in three steps: copy the rows under the lock, add the agent names, then sort. Byte order
// puts "task-10" before "task-2", and "B" before "a".
boost::asio::awaitable<Result<PlanExecutionOverview>> get_plan_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& plan_execution_id) {
  PlanExecutionOverview record;
  // The agents are copied as types under the lock; their names are made after.
  std::vector<std::vector<model::AgentType>> agents;
  auto reading =
      orchestrator.plan_store->read_plan(plan_execution_id, [&](const model::PlanExecution& plan) {
        record = PlanExecutionOverview{.plan_execution_id = plan.id,
                                       .plan_title = plan.plan_title,
                                       .plan_path = plan.plan_path,
                                       .cwd = plan.cwd,
                                       .status = plan.status,
                                       .plan_branch = plan.plan_branch,
                                       .base_branch = plan.base_branch};
        model::take_execution_counts(plan, record);
        record.tasks.reserve(plan.tasks.size());
        agents.reserve(plan.tasks.size());
        // The map's key is not used: the row shows, and is later sorted by, the task's own id.
        for (const auto& [id, task] : plan.tasks) {
          PlanTaskOverview row{.task_id = task.task_id,
                               .status = task.status,
                               .depends_on = task.depends_on,
                               .workflow_execution_id = task.workflow_execution_id,
                               .elapsed_secs = task.elapsed_secs};
          model::take_task_brief(task, row);
          record.tasks.push_back(std::move(row));
          // Pushed in step with record.tasks, so that agents[i] belongs to record.tasks[i].
          agents.push_back(task.agents);
        }
      });
  if (!co_await std::move(reading)) co_return Err(kNoPlanExecution);
  // Must run before the sort, which moves the rows but not the agents. With tasks read as "b",
  // "a", sorting first would give "a" the agents of "b".
  for (std::size_t i = 0; i < record.tasks.size(); ++i) {
    for (const model::AgentType& agent : agents[i]) {
      record.tasks[i].agents.push_back(agent.display_name());
    }
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::stable_sort(
      record.tasks.begin(), record.tasks.end(),
      [](const PlanTaskOverview& a, const PlanTaskOverview& b) { return a.task_id < b.task_id; });
  co_return record;
}

boost::asio::awaitable<Result<std::vector<TaskOverview>>> get_task_overview_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id) {
  // Rows keep the order in which execution.tasks is walked; unlike the plan overview, they are not
  // sorted.
  std::vector<TaskOverview> rows;
  auto reading = orchestrator.task_store->read_execution(
      execution_id, [&](const model::WorkflowExecution& execution) {
        rows.reserve(execution.tasks.size());
        for (const auto& [id, task] : execution.tasks) {
          // A task with no current agent gets an empty optional, not an empty name. The explicit
          // optional type is needed because a string and nullopt have no common type for the
          // conditional.
          TaskOverview row{
              .task_id = task.task_id,
              .status = task.status,
              .current_agent = task.current_agent
                                   ? std::optional<std::string>(task.current_agent->display_name())
                                   : std::nullopt,
              .depends_on = task.depends_on,
              .elapsed_secs = task.elapsed_secs};
          model::take_task_brief(task, row);
          rows.push_back(std::move(row));
        }
      });
  if (!co_await std::move(reading)) co_return Err(kExecutionNotFound);
  co_return rows;
}

boost::asio::awaitable<Result<std::vector<CompactAgentCard>>> get_compact_agent_cards_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id,
    const std::string& task_id) {
  std::vector<CompactAgentCard> cards;
  auto reading = orchestrator.task_store->read_task(
      execution_id, task_id, [&](const model::TaskExecution& task) {
        cards.reserve(task.agent_executions.size());
        for (const auto& agent : task.agent_executions) {
          // Cards keep the order of agent_executions. The conversation is left out and a summary
          // of many lines is cut to its first.
          cards.push_back(
              CompactAgentCard{.agent_type = agent.agent_type.display_name(),
                               .status = std::string(name_of(agent.status)),
                               .brief_summary = brief_summary_of(agent.output_summary)});
        }
      });
  if (!co_await std::move(reading)) co_return Err(kNoTask);
  co_return cards;
}

// Builds the cards while noting a Place for each entry, then sorts the Places and copies the
// entries out in that order. With entries at times 1 and 5 on card 0 and 3 and 5 on card 1, the
// stream runs 1, 3, 5 (card 0), 5 (card 1).
DetailedAgentWorkflow build_detailed_view(model::TaskExecution task) {
  // The id is moved out here, so nothing below may read it from task.
  DetailedAgentWorkflow view{.task_id = std::move(task.task_id),
                             .status = std::string(name_of(task.status))};
  model::take_task_brief(task, view);

  // Where each entry stands: its card, its place on the card, its time.
  struct Place {
    model::Timestamp at;
    // Card and entry numbers are narrowed to 32 bits to keep the sorted elements small, so both
    // must fit.
    std::uint32_t card;
    std::uint32_t index;
  };
  std::vector<Place> order;
  view.agent_cards.reserve(task.agent_executions.size());
  for (std::size_t card = 0; card < task.agent_executions.size(); ++card) {
    model::AgentExecution& agent = task.agent_executions[card];
    // Moves the summary and artifacts out of the agent; below this, just its conversation entries
    // are still read.
    DetailedAgentCard out{.agent_type = agent.agent_type.display_name(),
                          .status = std::string(name_of(agent.status)),
                          .output_summary = std::move(agent.output_summary),
                          .artifacts = std::move(agent.artifacts),
                          .elapsed_secs = agent.elapsed_secs,
                          .model = kAgentCardModel};
    out.conversation_entries.reserve(agent.conversation_entries.size());
    for (std::size_t i = 0; i < agent.conversation_entries.size(); ++i) {
      // The handle is dereferenced unchecked, so a task must not carry an empty one.
      const model::ConversationEntry& entry = *agent.conversation_entries[i];
      out.conversation_entries.push_back(to_entry_data(entry));
      // The index i serves for the agent's list and the card alike because entries are converted
      // one to one. Skipping an entry would make later Places point at the wrong one.
      order.push_back(
          Place{entry.timestamp, static_cast<std::uint32_t>(card), static_cast<std::uint32_t>(i)});
    }
    view.agent_cards.push_back(std::move(out));
  }
  // Gathered card by card in recorded order, so a stable sort on the time
  // alone keeps that order among equal times.
  std::stable_sort(order.begin(), order.end(),
                   [](const Place& a, const Place& b) { return a.at < b.at; });
  view.unified_stream.reserve(order.size());
  for (const Place& place : order) {
    // Copied, not moved, since the entry also stays on its card.
    view.unified_stream.push_back(view.agent_cards[place.card].conversation_entries[place.index]);
  }
  return view;
}

boost::asio::awaitable<Result<DetailedAgentWorkflow>> get_detailed_agent_workflow_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id,
    const std::string& task_id) {
  auto copying = orchestrator.task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(copying);
  if (!task) co_return Err(kNoTask);
  // The task is this coroutine's own copy, so it is moved on and its texts are not copied again.
  co_return build_detailed_view(std::move(*task));
}

// ---- JSON forms ----

namespace {

Result<PlanTaskOverview> read_plan_task(JsonValue value) {
  return read_listed<PlanTaskOverview>(value, {.expecting = "struct PlanTaskOverview"},
                                       &model::read_plan_task_status);
}

Result<TaskOverview> read_task_overview(JsonValue value) {
  return read_listed<TaskOverview>(value, {.expecting = "struct TaskOverview"},
                                   &model::read_task_status);
}

Result<CompactAgentCard> read_compact_card(JsonValue value) {
  // Needs no status reader, because a card holds its status as a string, while the task rows hold
  // a typed one.
  return read_listed<CompactAgentCard>(value, {.expecting = "struct CompactAgentCard"});
}

Result<DetailedAgentCard> read_detailed_card(JsonValue value) {
  // The two readers serve the elements of artifacts and of conversation_entries.
  return read_listed<DetailedAgentCard>(value, {.expecting = "struct DetailedAgentCard"},
                                        &model::read_artifact, &read_conversation_entry_data);
}

}  // namespace

OJson execution_status_json(const ExecutionStatusResponse& record) { return record_json(record); }

Result<ExecutionStatusResponse> read_execution_status_response(JsonValue value) {
  return read_listed<ExecutionStatusResponse>(
      value, {.expecting = "struct ExecutionStatusResponse"}, &model::read_execution_status);
}

OJson plan_overview_json(const PlanExecutionOverview& record) { return record_json(record); }

Result<PlanExecutionOverview> read_plan_overview(JsonValue value) {
  // Each element of tasks goes through read_plan_task, which brings its own status reader.
  return read_listed<PlanExecutionOverview>(value, {.expecting = "struct PlanExecutionOverview"},
                                            &model::read_execution_status, &read_plan_task);
}

OJson task_overviews_json(const std::vector<TaskOverview>& rows) { return records_json(rows); }

Result<std::vector<TaskOverview>> read_task_overviews(JsonValue value) {
  // The value is itself the list, with no record around it.
  return read_list(value, &read_task_overview);
}

OJson compact_cards_json(const std::vector<CompactAgentCard>& cards) { return records_json(cards); }

Result<std::vector<CompactAgentCard>> read_compact_cards(JsonValue value) {
  return read_list(value, &read_compact_card);
}

OJson detailed_workflow_json(const DetailedAgentWorkflow& record) { return record_json(record); }

Result<DetailedAgentWorkflow> read_detailed_workflow(JsonValue value) {
  // Entries are read both inside the cards and for unified_stream. The stream is taken as sent,
  // not merged again from the cards.
  return read_listed<DetailedAgentWorkflow>(value, {.expecting = "struct DetailedAgentWorkflow"},
                                            &read_detailed_card, &read_conversation_entry_data);
}

}  // namespace velkor::workflow
