/*
 * Builds the list of servers handed to an agent from two optional JSON files. load_mcp_servers
 * drives it: load_file and load_project_file both pass their text to servers_of, which finds the
 * table and filters names; the two maps are then merged, and convert checks and reshapes each
 * entry. A stage that cannot use its input returns an empty map or nullopt, so the rest still
 * loads. Nothing is kept between calls.
 */
#include "acp/mcp.h"

#include <cstdio>
#include <optional>

#include "base/app_dirs.h"
#include "util/atomic_file.h"
#include "util/component_logger.h"
#include "util/project_file.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto& mcp_log = log::component_logger<"mcp">;

}  // namespace

namespace {

// The servers of a file's text; `path` names it in the log.
std::map<std::string, json> servers_of(const fs::path& path, const std::string& text);

}  // namespace

std::map<std::string, json> load_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Any error from the status call ends here without a log line, a missing file included, since
  // having no configuration is normal.
  if (ec) return {};
  auto text = read_file(path);
  if (!text) {
    mcp_log().warn("failed to read {}: {}", lossy_utf8(path.native()), text.error());
    return {};
  }
  return servers_of(path, *text);
}

std::map<std::string, json> load_project_file(const std::string& cwd) {
  // Beneath the project: a link there (at the user's own configuration,
  // say) is never followed.
  const ProjectFile file{cwd, fs::path(".velkor_drom") / "mcp_servers.json"};
  auto text = read_project_file(file);
  if (!text) {
    if (!text.error().missing()) {
      mcp_log().warn("failed to read {}: {}", lossy_utf8(file.path().native()),
                     text.error().reason);
    }
    return {};
  }
  return servers_of(file.path(), *text);
}

namespace {

std::map<std::string, json> servers_of(const fs::path& path, const std::string& text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const std::exception& e) {
    mcp_log().warn("malformed JSON in {}: {}", lossy_utf8(path.native()), e.what());
    return {};
  }
  const json* table = nullptr;
  if (value.is_object()) {
    auto it = value.find("mcpServers");
    // {"mcpServers": {"a": {…}}} gives the inner table, and a bare {"a": {…}} is itself the table.
    // If "mcpServers" is there but is not an object, the whole file is the table and "mcpServers"
    // counts as a server name.
    table = it != value.end() && it->is_object() ? &*it : &value;
  }
  if (!table) {
    mcp_log().warn("{} must be a JSON object", lossy_utf8(path.native()));
    return {};
  }
  std::map<std::string, json> out;
  for (auto& [name, entry] : table->items()) {
    // Dropped before convert sees them, so notes and samples draw no "invalid entry" warning.
    if (name.starts_with("_") || name.ends_with("_example")) continue;
    out[name] = entry;
  }
  return out;
}

json pairs(const json& entry, const char* key) {
  json out = json::array();
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_object()) return out;
  for (auto& [name, value] : it->items()) {
    if (value.is_string()) out.push_back(json{{"name", name}, {"value", value}});
  }
  return out;
}

// Only "sse" and "http" select the url form; any other type, or none, is taken as stdio and needs
// a string "command". An "http" entry without a url is rejected even if it has a command.
std::optional<json> convert(const std::string& name, const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto type = entry.find("type");
  const std::string kind = type != entry.end() && type->is_string() ? type->get<std::string>() : "";
  if (kind == "sse" || kind == "http") {
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) return std::nullopt;
    return json{
        {"type", kind}, {"name", name}, {"url", *url}, {"headers", pairs(entry, "headers")}};
  }
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return std::nullopt;
  json args = json::array();
  if (auto a = entry.find("args"); a != entry.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) args.push_back(v);
    }
  }
  return json{{"name", name}, {"command", *command}, {"args", args}, {"env", pairs(entry, "env")}};
}

}  // namespace

std::vector<json> load_mcp_servers(const std::string& cwd) {
  auto merged = load_file(base::config_dir() / "mcp_servers.json");
  for (auto& [name, entry] : load_project_file(cwd)) {
    // Replaces the whole entry, not field by field. As this comes before convert, an invalid
    // project entry still hides a valid global one, and that name then has no server.
    merged[name] = entry;
  }
  std::vector<json> out;
  std::string names;
  for (const auto& [name, entry] : merged) {
    auto server = convert(name, entry);
    if (!server) {
      mcp_log().warn("skipping invalid entry '{}'", name);
      continue;
    }
    // Tests `out`, not the loop position, so a skipped first entry leaves no stray comma.
    if (!out.empty()) names += ", ";
    names += json(name).dump();
    out.push_back(std::move(*server));
  }
  if (!out.empty()) {
    std::printf("[mcp] loaded %zu server(s): [%s]\n", out.size(), names.c_str());
    std::fflush(stdout);
  }
  return out;
}

std::size_t count_mcp_servers(const std::string& cwd) { return load_mcp_servers(cwd).size(); }

bool is_internal_session_key(const std::string& session_key) {
  // Cuts at the first colon: "p:co-ordinator" leaves "co-ordinator" and matches, while
  // "p:q:co-ordinator" leaves "q:co-ordinator" and does not. A key without a colon is compared
  // whole.
  auto colon = session_key.find(':');
  std::string rest = colon == std::string::npos ? session_key : session_key.substr(colon + 1);
  return rest == "co-ordinator" || rest == "interactive-coordinator" ||
         rest.starts_with("__internal-") || rest.starts_with("interactive-");
}

}  // namespace velkor::acp
