/*
 * Turns one agent file's launch settings into JSON for the UI and lists which known agent
 * executables can be found. Settings flow from parse_md_config through md_config_json, whose fixed
 * set of keys also serves the command layer as the record's shape. For the list, names from the
 * default-argument table go through a resolver, and the hits are sorted by a fixed preference
 * table. Nothing here keeps state between calls.
 */
#include "agents/commands/md_config_query.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/agent_command.h"
#include "agents/storage.h"

namespace velkor::agents {

namespace {

// An unset value becomes JSON null, so its key stays in the record; an empty string stays an empty
// string.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

constexpr std::array<std::string_view, 14> kPreference = {"claude-agent-acp",
                                                          "gemini",
                                                          "opencode",
                                                          "kiro-cli",
                                                          "pi-acp",
                                                          "goose",
                                                          "auggie",
                                                          "cline",
                                                          "kimi",
                                                          "openclaw",
                                                          "qodercli",
                                                          "stakpak",
                                                          "pool",
                                                          "agent"};

// The rank is the index in kPreference: "gemini" gives 1. An unknown name gives 14, the table's
// size, because std::find then returns end(); a missing or non-string "bin_name" gives the same
// rank, so those records share the last place.
std::size_t preference(const nlohmann::ordered_json& record) {
  auto it = record.find("bin_name");
  if (it == record.end() || !it->is_string()) return kPreference.size();
  const auto& name = it->get_ref<const std::string&>();
  auto at = std::find(kPreference.begin(), kPreference.end(), name);
  return static_cast<std::size_t>(at - kPreference.begin());
}

}  // namespace

nlohmann::ordered_json md_config_json(const MdConfig& config) {
  // An ordered object keeps insertion order, so the order of these assignments is the key order
  // the page receives.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["systemPrompt"] = optional_text(config.system_prompt);
  out["allowedTools"] = config.allowed_tools;
  out["autoApproveTools"] = config.auto_approve_tools;
  out["provider"] = optional_text(config.provider);
  out["webSearch"] = optional_text(config.web_search);
  return out;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> acp_parse_md_config_impl(std::string path) {
  auto config = parse_md_config(path);
  if (!config) co_return Err(config.error());
  co_return md_config_json(*config);
}

void sort_installed_binaries(std::vector<nlohmann::ordered_json>& records) {
  // Stability matters because unknown names all tie: with x, goose, y the result is goose, x, y.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return preference(a) < preference(b); });
}

std::vector<nlohmann::ordered_json> installed_binaries(const std::vector<std::string>& names,
                                                       const AgentResolver& resolve) {
  std::vector<nlohmann::ordered_json> records;
  for (const std::string& name : names) {
    auto path = resolve(name);
    // A name that does not resolve is left out, not reported as an error.
    if (!path) continue;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["bin_name"] = name;
    record["resolved_path"] = *path;
    records.push_back(std::move(record));
  }
  sort_installed_binaries(records);
  return records;
}

boost::asio::awaitable<Result<std::vector<nlohmann::ordered_json>>>
acp_list_installed_binaries_impl() {
  std::vector<std::string> names;
  for (const auto& [name, args] : acp::default_agent_args()) names.push_back(name);
  co_return installed_binaries(
      names, [](const std::string& name) { return acp::resolve_agent_cmd(name); });
}

}  // namespace velkor::agents
