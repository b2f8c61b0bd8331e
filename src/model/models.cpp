#include "model/models.h"

#include <array>

#include <nlohmann/json.hpp>

#include "util/json/fields.h"
#include "util/json/optional_value.h"
#include "util/json/writer.h"

namespace velkor::workflow {

PlanExecution PlanExecution::create(std::string id, std::string plan_path, std::string plan_title,
                                    std::string cwd, Timestamp now) {
  PlanExecution plan;
  plan.id = std::move(id);
  plan.plan_path = std::move(plan_path);
  plan.plan_title = std::move(plan_title);
  plan.cwd = std::move(cwd);
  plan.created_at = now;
  return plan;
}

void PlanExecution::calculate_statistics() {
  total_tasks = tasks.size();
  completed_tasks = failed_tasks = running_tasks = 0;
  for (const auto& [id, task] : tasks) {
    switch (task.status) {
      case PlanTaskStatus::Completed:
        ++completed_tasks;
        break;
      case PlanTaskStatus::Failed:
        ++failed_tasks;
        break;
      case PlanTaskStatus::Running:
        ++running_tasks;
        break;
      case PlanTaskStatus::Waiting:
      case PlanTaskStatus::Ready:
        break;
    }
  }
}

void WorkflowExecution::calculate_statistics() {
  total_tasks = tasks.size();
  completed_tasks = failed_tasks = running_tasks = 0;
  for (const auto& [id, task] : tasks) {
    switch (task.status) {
      case TaskStatus::Completed:
        ++completed_tasks;
        break;
      case TaskStatus::Failed:
        ++failed_tasks;
        break;
      case TaskStatus::Running:
        ++running_tasks;
        break;
      default:
        break;
    }
  }
}

AgentExecution AgentExecution::create(AgentType agent_type) {
  AgentExecution agent;
  agent.agent_type = std::move(agent_type);
  return agent;
}

TaskExecution TaskExecution::create(std::string task_id, std::string title, std::string description,
                                    std::vector<std::string> depends_on,
                                    std::vector<AgentType> agents, Timestamp now) {
  TaskExecution task;
  task.id = "task-exec-" + task_id;
  task.task_id = std::move(task_id);
  task.title = std::move(title);
  task.description = std::move(description);
  task.depends_on = std::move(depends_on);
  task.agent_executions.reserve(agents.size());
  for (auto& agent : agents)
    task.agent_executions.push_back(AgentExecution::create(std::move(agent)));
  task.created_at = now;
  return task;
}

std::shared_ptr<const nlohmann::ordered_json> make_artifact_json(
    const nlohmann::ordered_json& value) {
  return std::make_shared<const nlohmann::ordered_json>(value);
}

// ---- writing ----

namespace {

using OJson = nlohmann::ordered_json;

OJson time_json(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  return format_rfc3339(*at, UtcSuffix::Z);
}

OJson string_map_json(const std::map<std::string, std::string>& map) {
  OJson out = OJson::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

void to_json(OJson& out, const PlanTask& task) {
  out = OJson::object();
  out["task_id"] = task.task_id;
  out["title"] = task.title;
  out["description"] = task.description;
  OJson agents = OJson::array();
  for (const auto& agent : task.agents) agents.push_back(agent);
  out["agents"] = std::move(agents);
  out["depends_on"] = task.depends_on;
  out["status"] = task.status;
  out["workflow_execution_id"] = optional_json(task.workflow_execution_id);
  out["worktree_path"] = optional_json(task.worktree_path);
  out["agent_model_overrides"] = string_map_json(task.agent_model_overrides);
  out["sessions"] = string_map_json(task.sessions);
  out["created_at"] = format_rfc3339(task.created_at, UtcSuffix::Z);
  out["started_at"] = time_json(task.started_at);
  out["completed_at"] = time_json(task.completed_at);
  out["elapsed_secs"] = task.elapsed_secs;
}

void to_json(OJson& out, const PlanExecution& plan) {
  out = OJson::object();
  out["id"] = plan.id;
  out["plan_path"] = plan.plan_path;
  out["plan_title"] = plan.plan_title;
  out["cwd"] = plan.cwd;
  OJson tasks = OJson::object();
  for (const auto& [id, task] : plan.tasks) tasks[id] = task;
  out["tasks"] = std::move(tasks);
  out["status"] = plan.status;
  out["created_at"] = format_rfc3339(plan.created_at, UtcSuffix::Z);
  out["started_at"] = time_json(plan.started_at);
  out["completed_at"] = time_json(plan.completed_at);
  out["total_tasks"] = plan.total_tasks;
  out["completed_tasks"] = plan.completed_tasks;
  out["failed_tasks"] = plan.failed_tasks;
  out["running_tasks"] = plan.running_tasks;
  out["plan_branch"] = optional_json(plan.plan_branch);
  out["base_branch"] = optional_json(plan.base_branch);
  out["start_point"] = optional_json(plan.start_point);
}

void to_json(OJson& out, const ArtifactType& type) {
  OJson data = OJson::object();
  std::string_view name;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ArtifactType::File>) {
          name = "File";
          data["path"] = v.path;
          data["size_bytes"] = optional_json(v.size_bytes);
        } else if constexpr (std::is_same_v<V, ArtifactType::String>) {
          name = "String";
          data["value"] = v.value;
        } else if constexpr (std::is_same_v<V, ArtifactType::Json>) {
          name = "Json";
          data["value"] = v.value ? *v.value : OJson(nullptr);
        } else {
          name = "Url";
          data["url"] = v.url;
        }
      },
      type.value);
  out = OJson::object();
  out[std::string(name)] = std::move(data);
}

void to_json(OJson& out, const Artifact& artifact) {
  out = OJson::object();
  out["name"] = artifact.name;
  out["artifact_type"] = artifact.artifact_type;
  out["description"] = artifact.description;
}

void to_json(OJson& out, const ExecutionLimits& limits) {
  out = OJson::object();
  out["max_concurrent_tasks"] = limits.max_concurrent_tasks;
  out["max_concurrent_sessions"] = limits.max_concurrent_sessions;
  out["max_parallel_tasks"] = limits.max_parallel_tasks;
  out["task_timeout_secs"] = limits.task_timeout_secs;
}

void to_json(nlohmann::json& out, const PlanTask& task) { out = to_generic(OJson(task)); }
void to_json(nlohmann::json& out, const PlanExecution& plan) { out = to_generic(OJson(plan)); }
void to_json(nlohmann::json& out, const ArtifactType& type) { out = to_generic(OJson(type)); }
void to_json(nlohmann::json& out, const Artifact& artifact) { out = to_generic(OJson(artifact)); }
void to_json(nlohmann::json& out, const ExecutionLimits& limits) {
  out = to_generic(OJson(limits));
}

// ---- reading ----

namespace {
constexpr std::array<std::string_view, 4> kArtifactTypeNames = {"File", "String", "Json", "Url"};
}  // namespace

Result<ArtifactType> read_artifact_type(JsonValue value) {
  auto variant = read_variant(value, kArtifactTypeNames);
  if (!variant) return Err(std::move(variant.error()));
  if (!variant->content)
    return Err(value.locate("invalid type: unit variant, expected struct variant"));
  JsonValue content = *variant->content;
  VoidResult done;
  ArtifactType out;
  switch (variant->index) {
    case 0: {
      ArtifactType::File file;
      done = read_record(content,
                         {.expecting = "struct variant ArtifactType::File", .array_form = true},
                         {field("path", file.path), field("size_bytes", file.size_bytes)});
      out.value = std::move(file);
      break;
    }
    case 1: {
      ArtifactType::String text;
      done = read_record(content,
                         {.expecting = "struct variant ArtifactType::String", .array_form = true},
                         {field("value", text.value)});
      out.value = std::move(text);
      break;
    }
    case 2: {
      OJson json;
      done = read_record(content,
                         {.expecting = "struct variant ArtifactType::Json", .array_form = true},
                         {field("value", json)});
      out.value = ArtifactType::Json{make_artifact_json(json)};
      break;
    }
    default: {
      ArtifactType::Url url;
      done = read_record(content,
                         {.expecting = "struct variant ArtifactType::Url", .array_form = true},
                         {field("url", url.url)});
      out.value = std::move(url);
      break;
    }
  }
  if (!done) return Err(std::move(done.error()));
  return out;
}

Result<Artifact> read_artifact(JsonValue value) {
  Artifact artifact;
  auto done = read_record(value, {.expecting = "struct Artifact", .array_form = true},
                          {field("name", artifact.name),
                           field("artifact_type", artifact.artifact_type, &read_artifact_type),
                           field("description", artifact.description)});
  if (!done) return Err(std::move(done.error()));
  return artifact;
}

Result<ExecutionLimits> read_execution_limits(JsonValue value) {
  ExecutionLimits limits;
  auto done = read_record(
      value, {.expecting = "struct ExecutionLimits", .array_form = true},
      {usize_field("max_concurrent_tasks", limits.max_concurrent_tasks).or_default(),
       usize_field("max_concurrent_sessions", limits.max_concurrent_sessions).or_default(),
       usize_field("max_parallel_tasks", limits.max_parallel_tasks).or_default(),
       field("task_timeout_secs", limits.task_timeout_secs).or_default()});
  if (!done) return Err(std::move(done.error()));
  return limits;
}

}  // namespace velkor::workflow
