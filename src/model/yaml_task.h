// `YamlTask`: one task of a plan as the plan commands see it (an entry of a
// phase's "tasks" in tasks.json, an element of the `tasks` argument of
// create_plan_execution, and an element of the task list a
// `CreatePlanExecution` request carries to the daemon). Plain data that owns
// its values.
//
// Reading takes a JSON object: keys are matched exactly, "agents" is read
// as `agent` and "name" as `title` (a key together with its other name is a
// repeated field, reported under the field's own name), unknown keys are
// skipped, `id` and `title` are required, every other field has a default
// (a field added to the list is read with its default when missing).
// A task given as an array holds its fields by position in the written
// order, missing trailing ones taking their defaults ("invalid length 3,
// expected struct YamlTask with 10 elements" when `title` is among them;
// "invalid length 11, expected 10 elements in sequence" for too many). Any
// other value is refused ("invalid type: …, expected struct YamlTask").
// The same reader serves the wire, the IPC argument and tasks.json.
//
// Writing gives all ten keys in declared order, `workflow_execution_id` as
// null when absent; reading the written form back gives an equal record.
// Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/status.h"
#include "model/task_fields.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::model {

#define VELKOR_YAML_TASK_FIELDS(X)                                     \
  X(std::string, id)                                                   \
  X(std::string, phase)                                                \
  X(nlohmann::json, agent) /* as the entry held it; null if missing */ \
  VELKOR_TASK_BRIEF_FIELDS(X)                                          \
  VELKOR_TASK_ENTRY_FIELDS(X)

struct YamlTask {
  VELKOR_FIELDS(VELKOR_YAML_TASK_FIELDS)

  friend bool operator==(const YamlTask&, const YamlTask&) = default;
};

// The written form (keys in declared order).
void to_json(nlohmann::ordered_json& out, const YamlTask& task);

Result<YamlTask> read_yaml_task(JsonValue value);

// The reader of `depends_on`: null gives an empty list; a string gives
// itself trimmed of white space (an empty list when nothing is left); an
// array gives its string elements trimmed (empty ones and nulls dropped)
// and its numbers as their JSON text; a boolean, array or object element
// fails with "depends_on entry must be a string, got {}"; any other whole
// value fails with the expected text "a string, an array of strings, null,
// or missing".
Result<std::vector<std::string>> string_or_seq_of_strings(JsonValue value);

// The agents a task names: an array of strings gives each (untrimmed; any
// element that is not a string gives none at all), a string is split at
// every "," with each piece trimmed and empty pieces dropped; any other
// value gives none. Each name becomes its role by `AgentType::from_name`.
std::vector<AgentType> yaml_task_agents(const YamlTask& task);

// The tasks of a whole tasks.json: the "tasks" of every entry of the root's
// "phases", phases in file order (other keys of the root and of a phase are
// not read). Any fault fails the whole reading:
//   text: "Could not parse tasks.json: {}" (the reader's message, with the
//         line and column where it stopped);
//   file: "Could not read {}: {}" (the path and the system's error text,
//         also for content that is not UTF-8), then as for the text.
// The file function blocks on the read; async callers run it on the
// blocking pool.
Result<std::vector<YamlTask>> read_tasks_from_json_text(std::string text);
Result<std::vector<YamlTask>> read_tasks_from_json_file(const std::string& path);

}  // namespace velkor::model
