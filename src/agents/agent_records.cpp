#include "agents/agent_records.h"

#include <nlohmann/json.hpp>

#include "util/json/fields.h"

namespace velkor::agents {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

nlohmann::ordered_json to_json(const AgentInfo& agent) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["description"] = agent.description;
  out["model"] = agent.model;
  out["system_prompt"] = agent.system_prompt;
  out["source"] = agent.source;
  out["allowed_tools"] = agent.allowed_tools;
  out["auto_approve_tools"] = agent.auto_approve_tools;
  out["system_prompt_mode"] = optional_text(agent.system_prompt_mode);
  out["bin_name"] = optional_text(agent.bin_name);
  out["provider"] = optional_text(agent.provider);
  out["web_search"] = optional_text(agent.web_search);
  out["skills"] = agent.skills;
  return out;
}

Result<AgentInfo> read_agent_info(JsonValue value) {
  AgentInfo agent;
  auto done = read_record(
      value, {.expecting = "struct AgentInfo"},
      {field("id", agent.id), field("name", agent.name), field("description", agent.description),
       field("model", agent.model), field("system_prompt", agent.system_prompt),
       field("source", agent.source), field("allowed_tools", agent.allowed_tools),
       field("auto_approve_tools", agent.auto_approve_tools),
       field("system_prompt_mode", agent.system_prompt_mode), field("bin_name", agent.bin_name),
       field("provider", agent.provider), field("web_search", agent.web_search),
       field("skills", agent.skills)});
  if (!done) return Err(done.error());
  return agent;
}

Result<std::vector<AgentInfo>> read_agent_infos(JsonValue value) {
  return read_list<AgentInfo>(value, &read_agent_info);
}

}  // namespace velkor::agents
