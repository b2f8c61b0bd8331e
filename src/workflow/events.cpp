#include "workflow/events.h"

#include <nlohmann/json.hpp>

#include "util/json/writer.h"

namespace velkor::workflow {

namespace {

using OJson = nlohmann::ordered_json;

void write_data(OJson& d, const WorkflowEvent::ExecutionCreated& e) {
  d["execution_id"] = e.execution_id;
  d["plan_title"] = e.plan_title;
  d["total_tasks"] = e.total_tasks;
}
void write_data(OJson& d, const WorkflowEvent::ExecutionStarted& e) {
  d["execution_id"] = e.execution_id;
}
void write_data(OJson& d, const WorkflowEvent::ExecutionCompleted& e) {
  d["execution_id"] = e.execution_id;
  d["duration_secs"] = e.duration_secs;
}
void write_data(OJson& d, const WorkflowEvent::TaskCreated& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["title"] = e.title;
}
void write_data(OJson& d, const WorkflowEvent::TaskStarted& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
}
void write_data(OJson& d, const WorkflowEvent::TaskCompleted& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["duration_secs"] = e.duration_secs;
}
void write_data(OJson& d, const WorkflowEvent::TaskFailed& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["error"] = e.error;
}
void write_data(OJson& d, const WorkflowEvent::AgentReady& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["agent_type"] = e.agent_type;
}
void write_data(OJson& d, const WorkflowEvent::AgentSwitch& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["from_agent"] = e.from_agent ? OJson(*e.from_agent) : OJson(nullptr);
  d["to_agent"] = e.to_agent;
}
void write_data(OJson& d, const WorkflowEvent::AgentActivity& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["agent_type"] = e.agent_type;
  d["activity"] = e.activity;
}
void write_data(OJson& d, const WorkflowEvent::AgentCompleted& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["agent_type"] = e.agent_type;
  d["output_summary"] = e.output_summary;
  d["artifacts"] = OJson::array();
  for (const auto& a : e.artifacts) d["artifacts"].push_back(a);
  d["review_verdict"] = e.review_verdict ? OJson(*e.review_verdict) : OJson(nullptr);
  d["turns"] = e.turns;
}
void write_data(OJson& d, const WorkflowEvent::ConversationEntry& e) {
  d["execution_id"] = e.execution_id;
  d["task_id"] = e.task_id;
  d["entry"] = e.entry;
}
void write_data(OJson& d, const WorkflowEvent::PlanExecutionStarted& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["plan_title"] = e.plan_title;
  d["total_tasks"] = e.total_tasks;
}
void write_data(OJson& d, const WorkflowEvent::PlanTaskStarted& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["workflow_execution_id"] = e.workflow_execution_id;
}
void write_data(OJson& d, const WorkflowEvent::PlanTaskCompleted& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["workflow_execution_id"] = e.workflow_execution_id;
  d["coordinator_turns"] = e.coordinator_turns;
}
void write_data(OJson& d, const WorkflowEvent::PlanTaskFailed& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["workflow_execution_id"] = e.workflow_execution_id;
  d["error"] = e.error;
  d["coordinator_turns"] = e.coordinator_turns;
}
void write_data(OJson& d, const WorkflowEvent::PlanTasksUnblocked& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["unblocked_task_ids"] = OJson::array();
  for (const auto& s : e.unblocked_task_ids) d["unblocked_task_ids"].push_back(s);
}
void write_data(OJson& d, const WorkflowEvent::PlanExecutionCompleted& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["final_status"] = e.final_status;
}
void write_data(OJson& d, const WorkflowEvent::WorktreeCreated& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["branch"] = e.branch;
  d["path"] = e.path;
}
void write_data(OJson& d, const WorkflowEvent::TaskMerging& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
}
void write_data(OJson& d, const WorkflowEvent::WorktreeMerged& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["had_conflict"] = e.had_conflict;
  d["conflict_files"] = OJson::array();
  for (const auto& s : e.conflict_files) d["conflict_files"].push_back(s);
}
void write_data(OJson& d, const WorkflowEvent::WorktreeFallback& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["reason"] = e.reason;
}
void write_data(OJson& d, const WorkflowEvent::PlanBranchCreated& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["plan_branch"] = e.plan_branch;
  d["base_branch"] = e.base_branch;
}
void write_data(OJson& d, const WorkflowEvent::TaskMergeConflict& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["conflicted_files"] = OJson::array();
  for (const auto& s : e.conflicted_files) d["conflicted_files"].push_back(s);
}
void write_data(OJson& d, const WorkflowEvent::PlanMergedToBase& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["plan_branch"] = e.plan_branch;
  d["base_branch"] = e.base_branch;
}
void write_data(OJson& d, const WorkflowEvent::PlanMergeConflict& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["plan_branch"] = e.plan_branch;
  d["base_branch"] = e.base_branch;
  d["conflict_details"] = e.conflict_details;
}
void write_data(OJson& d, const WorkflowEvent::PlanBranchPushed& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["plan_branch"] = e.plan_branch;
}
void write_data(OJson& d, const WorkflowEvent::PlanPushRejected& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["reason"] = e.reason;
}

void write_data(OJson& d, const WorkflowEvent::TaskWorkKept& e) {
  d["plan_execution_id"] = e.plan_execution_id;
  d["task_id"] = e.task_id;
  d["branch"] = e.branch;
  d["backup_ref"] = e.backup_ref;
}

}  // namespace

std::string_view WorkflowEvent::type_name() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kName; }, value);
}

void to_json(OJson& out, const WorkflowEvent& event) {
  out = OJson::object();
  out["type"] = event.type_name();
  OJson data = OJson::object();
  std::visit([&](const auto& kind) { write_data(data, kind); }, event.value);
  out["data"] = std::move(data);
}

void to_json(nlohmann::json& out, const WorkflowEvent& event) { out = to_generic(OJson(event)); }

WorkflowEvent create_agent_switch_event(std::string plan_execution_id, std::string execution_id,
                                        std::string task_id, std::optional<AgentType> from,
                                        AgentType to) {
  WorkflowEvent::AgentSwitch event;
  event.plan_execution_id = std::move(plan_execution_id);
  event.execution_id = std::move(execution_id);
  event.task_id = std::move(task_id);
  if (from) event.from_agent = from->debug_text();
  event.to_agent = to.debug_text();
  return event;
}

}  // namespace velkor::workflow
