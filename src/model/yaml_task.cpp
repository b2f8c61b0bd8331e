/*
 * Reads plan tasks from JSON, singly or as a whole tasks.json, and writes them back. The file
 * route goes from a UTF-8 check through parsing to the root's phases, each phase's tasks and
 * finally one flat list; an error at any stage ends the reading and is passed up. A task is filled
 * by rules built from its own field list, so the struct and its reader share one order. Agent
 * names stay raw in the task until `yaml_task_agents` turns them into roles.
 */
#include "model/yaml_task.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/file_read.h"
#include "util/json/fields.h"
#include "util/json/record_io.h"
#include "util/json/writer.h"
#include "util/utf8.h"

namespace velkor::model {

void to_json(nlohmann::ordered_json& out, const YamlTask& task) { out = record_json(task); }

// For example, [" a ", null, 7, ""] gives "a" and "7". One bad element discards what was collected
// before it, since the error is returned instead of `out`.
Result<std::vector<std::string>> string_or_seq_of_strings(JsonValue value) {
  std::vector<std::string> out;
  auto take = [&out](std::string_view text) {
    std::string_view trimmed = trim_unicode(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  };
  switch (value.kind()) {
    case JsonKind::null:
      return out;
    case JsonKind::string:
      take(value.as_string());
      return out;
    case JsonKind::array:
      for (JsonValue element : value.elements()) {
        switch (element.kind()) {
          case JsonKind::null:
            break;
          case JsonKind::string:
            take(element.as_string());
            break;
          case JsonKind::integer:
          case JsonKind::unsigned_:
          case JsonKind::floating:
            out.push_back(write_compact(to_json(element)));
            break;
          default:
            return Err(element.locate("depends_on entry must be a string, got " +
                                      write_compact(to_json(element))));
        }
      }
      return out;
    default:
      return Err(
          value.locate(invalid_type(value, "a string, an array of strings, null, or missing")));
  }
}

namespace {

// `sessions` only records the agent sessions of earlier runs: an entry of
// another shape than a string (an object a newer build writes, say) is
// skipped, never a reason to refuse the task. The file keeps it as it is:
// tasks.json is only ever edited in place (workflow/tasks_json.h).
Result<TextMap> read_sessions(JsonValue value) {
  // The leniency covers the values only: `sessions` itself must be an object.
  if (!value.is_object()) return Err(value.locate(invalid_type(value, "a map")));
  TextMap out;
  for (JsonMember member : value.members()) {
    if (!member.value.is_string()) continue;
    out[std::string(member.key)] = std::string(member.value.as_string());
  }
  return out;
}

// The reading rule of one listed field. The entry's wording is not the list
// alone: only `id` and `title` are required, `agent` and `title` have a
// second name, and `depends_on` takes more forms than a list of strings.
template <typename T>
FieldRule entry_rule(std::string_view key, T& member) {
  FieldRule rule = field(key, member);
  // The compile-time test is needed because this template is built for several field types, and
  // `string_or_seq_of_strings` yields only a vector of strings. The key is compared as well, so
  // another list field would keep the plain rule.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (key == "depends_on") rule = field(key, member, &string_or_seq_of_strings);
  }
  if constexpr (std::is_same_v<T, TextMap>) {
    if (key == "sessions") rule = field(key, member, &read_sessions);
  }
  // `id` and `title` return before `or_default`, which is what makes them required.
  if (key == "id") return rule;
  if (key == "title") return rule.also("name");
  if (key == "agent") rule = rule.also("agents");
  return rule.or_default();
}

}  // namespace

Result<YamlTask> read_yaml_task(JsonValue value) {
  YamlTask task;
  // The rules write into `task`, so it has to stay in place until `read_record` is done. Their
  // order is the declared field order, which gives the array form its positions.
  std::vector<FieldRule> rules;
  task.visit_fields(
      [&rules](std::string_view key, auto& member) { rules.push_back(entry_rule(key, member)); });
  auto done = read_record(value, {.expecting = "struct YamlTask", .array_form = true},
                          std::span<const FieldRule>(rules));
  if (!done) return Err(std::move(done.error()));
  return task;
}

std::vector<AgentType> yaml_task_agents(const YamlTask& task) {
  std::vector<AgentType> agents;
  if (task.agent.is_array()) {
    // Checks every element before converting, so a mixed array such as ["tester", 5] gives no
    // agents rather than just the first.
    for (const nlohmann::json& name : task.agent) {
      if (!name.is_string()) return {};
    }
    for (const nlohmann::json& name : task.agent) {
      agents.push_back(AgentType::from_name(name.get_ref<const std::string&>()));
    }
  } else if (task.agent.is_string()) {
    std::string_view rest = task.agent.get_ref<const std::string&>();
    // "developer, ,QA" gives the fixed role and a custom "QA"; the blank piece is dropped. The
    // break must come before `remove_prefix`: `npos + 1` wraps to 0, which would remove nothing
    // and repeat the last piece forever.
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) agents.push_back(AgentType::from_name(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return agents;
}

namespace {

Result<std::vector<YamlTask>> read_phase(JsonValue value) {
  std::vector<YamlTask> tasks;
  auto done = read_record(value, {.expecting = "struct Phase"},
                          {list_field("tasks", tasks, &read_yaml_task).or_default()});
  if (!done) return Err(std::move(done.error()));
  return tasks;
}

}  // namespace

Result<std::vector<YamlTask>> read_tasks_from_json_text(std::string text) {
  auto fail = [](const std::string& message) {
    return Err("Could not parse tasks.json: " + message);
  };
  auto doc = parse_json(std::move(text), JsonPositions::in_typed_errors);
  if (!doc) return fail(doc.error());
  std::vector<std::vector<YamlTask>> phases;
  auto done = read_record(doc->root(), {.expecting = "struct TasksJsonRoot"},
                          {list_field("phases", phases, &read_phase).or_default()});
  if (!done) return fail(done.error());
  std::vector<YamlTask> tasks;
  // Phases holding 2, 0 and 1 tasks become 3 tasks in that order. The grouping is lost here: a
  // task's `phase` keeps whatever its own entry held.
  for (auto& phase : phases) {
    for (auto& task : phase) tasks.push_back(std::move(task));
  }
  return tasks;
}

Result<std::vector<YamlTask>> read_tasks_from_json_file(const std::string& path) {
  auto fail = [&path](const std::string& reason) {
    return Err("Could not read " + path + ": " + reason);
  };
  auto read = read_regular_file(path);
  if (!read) return fail(read.error());
  std::string text = std::move(*read);
  // Checked before parsing so that bad bytes are reported with the path; parse errors carry their
  // own prefix, without it.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_tasks_from_json_text(std::move(text));
}

}  // namespace velkor::model
