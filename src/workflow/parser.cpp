#include "workflow/parser.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "util/file_read.h"
#include "util/utf8.h"

namespace velkor::workflow {

namespace {

// A plan file named from outside: never blocks on a FIFO or device, and
// reads at most the common cap.
Result<std::string> read_whole_file(const std::string& path) { return read_regular_file(path); }

// Scanners for the YAML 1.2 core schema's plain scalars. Each walks the text
// once, without recursion: plan files come from outside, and a value may be
// megabytes long.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view skip_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// Digits from the front of `text`; returns how many.
std::size_t count_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

bool is_core_null(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_core_bool(std::string_view text) {
  return text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
         text == "FALSE";
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool is_core_int(std::string_view text) {
  if (text.size() > 2 && text.substr(0, 2) == "0o") return all_of(text.substr(2), is_octal);
  if (text.size() > 2 && text.substr(0, 2) == "0x") return all_of(text.substr(2), is_hex);
  text = skip_sign(text);
  return !text.empty() && all_of(text, is_digit);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
// | [-+]? \.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_core_float(std::string_view text) {
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  text = skip_sign(text);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t whole = count_digits(text);
  text.remove_prefix(whole);
  std::size_t fraction = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    fraction = count_digits(text);
    text.remove_prefix(fraction);
  }
  if (whole == 0 && fraction == 0) return false;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text = skip_sign(text.substr(1));
    std::size_t exponent = count_digits(text);
    if (exponent == 0) return false;
    text.remove_prefix(exponent);
  }
  return text.empty();
}

// Whether a plain (unquoted, untagged) scalar resolves to something other
// than a string under the YAML 1.2 core schema: null, boolean or number.
bool plain_scalar_is_not_string(std::string_view text) {
  return is_core_null(text) || is_core_bool(text) || is_core_int(text) || is_core_float(text);
}

// A YAML string: a quoted scalar, a plain scalar that resolves to no other
// type, or a scalar tagged as a string. Other tags are looked through.
bool is_string(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!") return true;
  if (tag == "tag:yaml.org,2002:str") return true;
  if (tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
      tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") {
    return false;
  }
  return !plain_scalar_is_not_string(node.Scalar());
}

// Looks a key up without creating it; undefined when absent or when the
// node is no mapping.
YAML::Node lookup(const YAML::Node& map, const char* key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

Result<std::vector<std::string>> read_string_list(const YAML::Node& node, const char* not_array,
                                                  const char* not_string) {
  if (!node.IsSequence()) return Err(not_array);
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const auto& item : node) {
    if (!is_string(item)) return Err(not_string);
    out.push_back(item.Scalar());
  }
  return out;
}

Result<model::TaskDefinition> read_task(const YAML::Node& item) {
  model::TaskDefinition task;
  YAML::Node id = lookup(item, "id");
  if (!is_string(id)) return Err("Task missing 'id' field");
  task.id = id.Scalar();
  YAML::Node title = lookup(item, "title");
  if (!is_string(title)) return Err("Task missing 'title' field");
  task.title = title.Scalar();
  YAML::Node description = lookup(item, "description");
  if (is_string(description)) task.description = description.Scalar();

  YAML::Node agents = lookup(item, "agents");
  if (!agents.IsDefined()) {
    task.agents = {model::AgentType::developer(), model::AgentType::tester(),
                   model::AgentType::reviewer()};
  } else {
    auto names = read_string_list(agents, "'agents' must be an array", "Agent must be a string");
    if (!names) return Err(std::move(names.error()));
    for (const auto& name : *names) task.agents.push_back(model::AgentType::from_name(name));
  }

  YAML::Node depends_on = lookup(item, "depends_on");
  if (depends_on.IsDefined()) {
    auto ids = read_string_list(depends_on, "'depends_on' must be an array",
                                "Dependency must be a string");
    if (!ids) return Err(std::move(ids.error()));
    task.depends_on = std::move(*ids);
  }
  return task;
}

}  // namespace

Result<model::Plan> parse_plan_text(std::string_view text) {
  auto separator = text.find("\n---");
  if (separator == std::string_view::npos) return Err("Invalid plan file format");
  std::string header(text.substr(0, separator));
  // A lone carriage return is a YAML line break, but the YAML reader only
  // sees one when a line feed follows; the header's own CR needs it.
  if (!header.empty() && header.back() == '\r') header += '\n';

  YAML::Node root;
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(header);
    if (documents.empty()) return Err("Failed to parse YAML: the header holds no YAML document");
    if (documents.size() > 1)
      return Err("Failed to parse YAML: the header holds more than one YAML document");
    root = documents.front();
  } catch (const YAML::Exception& e) {
    return Err(std::string("Failed to parse YAML: ") + e.what());
  }

  try {
    model::Plan plan;
    YAML::Node title = lookup(root, "title");
    plan.title = is_string(title) ? title.Scalar() : "Untitled Plan";
    YAML::Node description = lookup(root, "description");
    if (is_string(description)) plan.description = description.Scalar();

    YAML::Node tasks = lookup(root, "tasks");
    if (!tasks.IsDefined() || !tasks.IsSequence()) return Err("No tasks found in plan");
    plan.tasks.reserve(tasks.size());
    for (const auto& item : tasks) {
      auto task = read_task(item);
      if (!task) return Err(std::move(task.error()));
      plan.tasks.push_back(std::move(*task));
    }
    return plan;
  } catch (const YAML::Exception& e) {
    return Err(std::string("Failed to parse YAML: ") + e.what());
  }
}

Result<model::Plan> parse_plan_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return Err("Failed to read plan file: " + text.error());
  if (!is_valid_utf8(*text))
    return Err("Failed to read plan file: stream did not contain valid UTF-8");
  return parse_plan_text(*text);
}

}  // namespace velkor::workflow
