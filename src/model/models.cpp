/*
 * Builds new run records from their inputs, recounts task totals, and turns records into JSON and
 * back. Writing starts from the ordered form; the generic form is derived from it, so each
 * record's layout is settled in one place. Reading goes the other way through readers that return
 * either a full value or an error. An artifact's kind is handled by hand in both directions, as an
 * object whose single key names the kind, and the artifact record relies on that through
 * `field_json` and `read_into`.
 */
#include "model/models.h"

#include <array>

#include <nlohmann/json.hpp>

#include "util/json/fields.h"
#include "util/json/optional_value.h"
#include "util/json/record_io.h"
#include "util/json/writer.h"

namespace velkor::model {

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

namespace {

// Recounts an execution's tasks: all of them, and those Completed, Failed
// and Running (the statuses of its tasks share these three names).
template <typename Execution>
void count_task_statuses(Execution& execution) {
  using Status = decltype(execution.tasks.begin()->second.status);
  // The counts are rebuilt from zero, so repeated calls give the same result. A task in another
  // status adds to the total only: two Completed, one Failed and one Created give 4, 2, 1 and 0.
  execution.total_tasks = execution.tasks.size();
  execution.completed_tasks = execution.failed_tasks = execution.running_tasks = 0;
  for (const auto& [id, task] : execution.tasks) {
    if (task.status == Status::Completed) {
      ++execution.completed_tasks;
    } else if (task.status == Status::Failed) {
      ++execution.failed_tasks;
    } else if (task.status == Status::Running) {
      ++execution.running_tasks;
    }
  }
}

}  // namespace

// The counts do not follow `tasks` by themselves; they stay stale after a task is added or changes
// status until this runs again.
void PlanExecution::calculate_statistics() { count_task_statuses(*this); }

void WorkflowExecution::calculate_statistics() { count_task_statuses(*this); }

AgentExecution AgentExecution::create(AgentType agent_type) {
  AgentExecution agent;
  agent.agent_type = std::move(agent_type);
  return agent;
}

TaskExecution TaskExecution::create(TaskDefinition definition, Timestamp now) {
  // Initialisers run in written order, so the new id is built from `definition.id` before the next
  // line moves that text away. Swapping the two could leave the id without its suffix.
  TaskExecution task{.id = "task-exec-" + definition.id,
                     .task_id = std::move(definition.id),
                     .depends_on = std::move(definition.depends_on),
                     .created_at = now};
  task.agent_executions.reserve(definition.agents.size());
  for (auto& agent : definition.agents)
    task.agent_executions.push_back(AgentExecution::create(std::move(agent)));
  // By now the id, dependencies and agents have been moved out of the definition; only its other
  // fields may still be relied on here.
  take_task_brief(std::move(definition), task);
  return task;
}

std::shared_ptr<const nlohmann::ordered_json> make_artifact_json(
    const nlohmann::ordered_json& value) {
  // Copies the value, so later changes to the caller's JSON never reach the shared one.
  return std::make_shared<const nlohmann::ordered_json>(value);
}

// ---- writing ----

namespace {
using OJson = nlohmann::ordered_json;
}  // namespace

void to_json(OJson& out, const PlanTask& task) { out = record_json(task); }

void to_json(OJson& out, const PlanExecution& plan) { out = record_json(plan); }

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
          // A Json artifact may hold no value at all, as a default-made one does; it is written as
          // null.
          data["value"] = v.value ? *v.value : OJson(nullptr);
        } else {
          name = "Url";
          data["url"] = v.url;
        }
      },
      type.value);
  out = OJson::object();
  // The kind's name wraps its data: a File with path "a.txt" and no size becomes
  // {"File":{"path":"a.txt","size_bytes":null}}.
  out[std::string(name)] = std::move(data);
}

OJson field_json(const ArtifactType& type) { return OJson(type); }

void to_json(OJson& out, const Artifact& artifact) { out = record_json(artifact); }

void to_json(OJson& out, const ExecutionLimits& limits) { out = record_json(limits); }

void to_json(nlohmann::json& out, const PlanTask& task) { out = to_generic(OJson(task)); }
void to_json(nlohmann::json& out, const PlanExecution& plan) { out = to_generic(OJson(plan)); }
void to_json(nlohmann::json& out, const ArtifactType& type) { out = to_generic(OJson(type)); }
void to_json(nlohmann::json& out, const Artifact& artifact) { out = to_generic(OJson(artifact)); }
void to_json(nlohmann::json& out, const ExecutionLimits& limits) {
  out = to_generic(OJson(limits));
}

// ---- reading ----

namespace {
// The order is binding: `read_artifact_type` switches on the index into this list, and the names
// must equal those `to_json` writes.
constexpr std::array<std::string_view, 4> kArtifactTypeNames = {"File", "String", "Json", "Url"};
}  // namespace

Result<ArtifactType> read_artifact_type(JsonValue value) {
  auto variant = read_variant(value, kArtifactTypeNames);
  if (!variant) return Err(std::move(variant.error()));
  if (!variant->content)
    return Err(value.locate("invalid type: unit variant, expected struct variant"));
  // The kind's fields, as a record or by position.
  const std::string expecting =
      "struct variant ArtifactType::" + std::string(kArtifactTypeNames[variant->index]);
  // With the array form, {"File":["a.txt",12]} reads as path "a.txt" and size 12, so the order of
  // the fields in each case below matters.
  auto read_kind = [&, content = *variant->content](std::initializer_list<FieldRule> fields) {
    return read_record(content, {.expecting = expecting, .array_form = true}, fields);
  };
  VoidResult done;
  ArtifactType out;
  switch (variant->index) {
    case 0: {
      ArtifactType::File file;
      done = read_kind({field("path", file.path), field("size_bytes", file.size_bytes)});
      // The move must follow the read, which fills `file` through references. It happens even
      // after a failed read, as the check after the switch then drops `out`.
      out.value = std::move(file);
      break;
    }
    case 1: {
      ArtifactType::String text;
      done = read_kind({field("value", text.value)});
      out.value = std::move(text);
      break;
    }
    case 2: {
      OJson json;
      done = read_kind({field("value", json)});
      out.value = ArtifactType::Json{make_artifact_json(json)};
      break;
    }
    // Index 3, Url. A kind added to the name list without its own case would be read as a Url.
    default: {
      ArtifactType::Url url;
      done = read_kind({field("url", url.url)});
      out.value = std::move(url);
      break;
    }
  }
  if (!done) return Err(std::move(done.error()));
  return out;
}

VoidResult read_into(JsonValue value, ArtifactType& target) {
  auto read = read_artifact_type(value);
  if (!read) return Err(std::move(read.error()));
  // Reached only on success, so a failed read leaves the target as it was.
  target = std::move(*read);
  return {};
}

Result<Artifact> read_artifact(JsonValue value) {
  Artifact artifact;
  auto done = read_fields(value, {.expecting = "struct Artifact", .array_form = true}, artifact);
  if (!done) return Err(std::move(done.error()));
  return artifact;
}

Result<ExecutionLimits> read_execution_limits(JsonValue value) {
  ExecutionLimits limits;
  // This list is kept by hand, unlike the writer's: a new limit must be added here too, in its
  // declared place, since the array form goes by position.
  auto done = read_record(
      value, {.expecting = "struct ExecutionLimits", .array_form = true},
      {usize_field("max_concurrent_tasks", limits.max_concurrent_tasks).or_default(),
       usize_field("max_concurrent_sessions", limits.max_concurrent_sessions).or_default(),
       usize_field("max_parallel_tasks", limits.max_parallel_tasks).or_default(),
       field("task_timeout_secs", limits.task_timeout_secs).or_default()});
  if (!done) return Err(std::move(done.error()));
  return limits;
}

}  // namespace velkor::model
