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
constexpr const char* kNoTask = "Task not found";

}  // namespace

std::string brief_summary_of(const std::string& summary) {
  const std::size_t feed = summary.find('\n');
  if (feed == std::string::npos) return summary;
  std::size_t end = feed;
  if (end > 0 && summary[end - 1] == '\r') --end;
  return summary.substr(0, end);
}

// ---- bodies ----

boost::asio::awaitable<Result<ExecutionStatusResponse>> get_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id) {
  ExecutionStatusResponse record;
  auto reading = orchestrator.task_store->read_execution(
      execution_id, [&](const model::WorkflowExecution& execution) {
        record = ExecutionStatusResponse{
            execution.id,           execution.plan_title,      execution.status,
            execution.total_tasks,  execution.completed_tasks, execution.failed_tasks,
            execution.running_tasks};
      });
  if (!co_await std::move(reading)) co_return Err(kExecutionNotFound);
  co_return record;
}

boost::asio::awaitable<Result<PlanExecutionOverview>> get_plan_execution_status_impl(
    WorkflowOrchestrator& orchestrator, const std::string& plan_execution_id) {
  PlanExecutionOverview record;
  // The agents are copied as types under the lock; their names are made after.
  std::vector<std::vector<model::AgentType>> agents;
  auto reading =
      orchestrator.plan_store->read_plan(plan_execution_id, [&](const model::PlanExecution& plan) {
        record.plan_execution_id = plan.id;
        record.plan_title = plan.plan_title;
        record.plan_path = plan.plan_path;
        record.cwd = plan.cwd;
        record.status = plan.status;
        record.total_tasks = plan.total_tasks;
        record.completed_tasks = plan.completed_tasks;
        record.failed_tasks = plan.failed_tasks;
        record.running_tasks = plan.running_tasks;
        record.plan_branch = plan.plan_branch;
        record.base_branch = plan.base_branch;
        record.tasks.reserve(plan.tasks.size());
        agents.reserve(plan.tasks.size());
        for (const auto& [id, task] : plan.tasks) {
          record.tasks.push_back(PlanTaskOverview{task.task_id,
                                                  task.title,
                                                  task.description,
                                                  task.status,
                                                  {},
                                                  task.depends_on,
                                                  task.workflow_execution_id,
                                                  task.elapsed_secs});
          agents.push_back(task.agents);
        }
      });
  if (!co_await std::move(reading)) co_return Err(kNoPlanExecution);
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
  std::vector<TaskOverview> rows;
  auto reading = orchestrator.task_store->read_execution(
      execution_id, [&](const model::WorkflowExecution& execution) {
        rows.reserve(execution.tasks.size());
        for (const auto& [id, task] : execution.tasks) {
          rows.push_back(TaskOverview{
              task.task_id, task.title, task.description, task.status,
              task.current_agent ? std::optional<std::string>(task.current_agent->display_name())
                                 : std::nullopt,
              task.depends_on, task.elapsed_secs});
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
          cards.push_back(CompactAgentCard{agent.agent_type.display_name(),
                                           std::string(name_of(agent.status)),
                                           brief_summary_of(agent.output_summary)});
        }
      });
  if (!co_await std::move(reading)) co_return Err(kNoTask);
  co_return cards;
}

DetailedTaskCopy copy_for_detailed_view(const model::TaskExecution& task) {
  DetailedTaskCopy copy{task.task_id, task.title, task.description, task.status, {}};
  copy.agents.reserve(task.agent_executions.size());
  for (const auto& agent : task.agent_executions) {
    copy.agents.push_back(DetailedTaskCopy::Agent{agent.agent_type, agent.status,
                                                  agent.output_summary, agent.artifacts,
                                                  agent.elapsed_secs, agent.conversation_entries});
  }
  return copy;
}

DetailedAgentWorkflow build_detailed_view(DetailedTaskCopy copy) {
  DetailedAgentWorkflow view;
  view.task_id = std::move(copy.task_id);
  view.title = std::move(copy.title);
  view.description = std::move(copy.description);
  view.status = std::string(name_of(copy.status));

  // Where each entry stands: its card, its place on the card, its time.
  struct Place {
    model::Timestamp at;
    std::uint32_t card;
    std::uint32_t index;
  };
  std::vector<Place> order;
  view.agent_cards.reserve(copy.agents.size());
  for (std::size_t card = 0; card < copy.agents.size(); ++card) {
    DetailedTaskCopy::Agent& agent = copy.agents[card];
    DetailedAgentCard out{agent.agent_type.display_name(),
                          std::string(name_of(agent.status)),
                          std::move(agent.output_summary),
                          std::move(agent.artifacts),
                          agent.elapsed_secs,
                          kAgentCardModel,
                          {}};
    out.conversation_entries.reserve(agent.entries.size());
    for (std::size_t i = 0; i < agent.entries.size(); ++i) {
      const model::ConversationEntry& entry = *agent.entries[i];
      out.conversation_entries.push_back(to_entry_data(entry));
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
    view.unified_stream.push_back(view.agent_cards[place.card].conversation_entries[place.index]);
  }
  return view;
}

boost::asio::awaitable<Result<DetailedAgentWorkflow>> get_detailed_agent_workflow_impl(
    WorkflowOrchestrator& orchestrator, const std::string& execution_id,
    const std::string& task_id) {
  DetailedTaskCopy copy;
  auto reading = orchestrator.task_store->read_task(
      execution_id, task_id,
      [&](const model::TaskExecution& task) { copy = copy_for_detailed_view(task); });
  if (!co_await std::move(reading)) co_return Err(kNoTask);
  co_return build_detailed_view(std::move(copy));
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
  return read_listed<CompactAgentCard>(value, {.expecting = "struct CompactAgentCard"});
}

Result<DetailedAgentCard> read_detailed_card(JsonValue value) {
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
  return read_listed<PlanExecutionOverview>(value, {.expecting = "struct PlanExecutionOverview"},
                                            &model::read_execution_status, &read_plan_task);
}

OJson task_overviews_json(const std::vector<TaskOverview>& rows) { return records_json(rows); }

Result<std::vector<TaskOverview>> read_task_overviews(JsonValue value) {
  return read_list(value, &read_task_overview);
}

OJson compact_cards_json(const std::vector<CompactAgentCard>& cards) { return records_json(cards); }

Result<std::vector<CompactAgentCard>> read_compact_cards(JsonValue value) {
  return read_list(value, &read_compact_card);
}

OJson detailed_workflow_json(const DetailedAgentWorkflow& record) { return record_json(record); }

Result<DetailedAgentWorkflow> read_detailed_workflow(JsonValue value) {
  return read_listed<DetailedAgentWorkflow>(value, {.expecting = "struct DetailedAgentWorkflow"},
                                            &read_detailed_card, &read_conversation_entry_data);
}

}  // namespace velkor::workflow
