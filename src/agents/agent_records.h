// The three records that carry what an agent definition file says to its
// consumers: `AgentInfo` (agent listings, also sent by the daemon to the
// desktop), `MdConfig` (the launch settings of an agent file) and
// `AgentFullConfig` (an agent the system runs itself). Plain values, any
// thread; only `AgentInfo` has a JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::agents {

#define VELKOR_AGENT_INFO_FIELDS(X)                 \
  X(std::string, id)                                \
  X(std::string, name)                              \
  X(std::string, description)                       \
  X(std::string, model)                             \
  X(std::string, system_prompt)                     \
  X(std::string, source)                            \
  X(std::vector<std::string>, allowed_tools)        \
  X(std::vector<std::string>, auto_approve_tools)   \
  X(std::optional<std::string>, system_prompt_mode) \
  X(std::optional<std::string>, bin_name)           \
  X(std::optional<std::string>, provider)           \
  X(std::optional<std::string>, web_search)         \
  X(std::vector<std::string>, skills)

struct AgentInfo {
  VELKOR_FIELDS(VELKOR_AGENT_INFO_FIELDS)

  bool operator==(const AgentInfo&) const = default;
};

struct MdConfig {
  std::optional<std::string> system_prompt;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> auto_approve_tools;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
  std::vector<std::string> skills;

  bool operator==(const MdConfig&) const = default;
};

struct AgentFullConfig {
  std::string model;
  std::string system_prompt;
  std::optional<std::string> bin_name;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
  std::vector<std::string> skills;

  bool operator==(const AgentFullConfig&) const = default;
};

// The listed keys in order; absent optionals are null.
nlohmann::ordered_json to_json(const AgentInfo& agent);

// Strict reading: unknown keys ignored, the four optional texts may be
// missing or null, a repeated key fails with "duplicate field `k`", a
// missing required one with "missing field `k`".
Result<AgentInfo> read_agent_info(JsonValue value);
Result<std::vector<AgentInfo>> read_agent_infos(JsonValue value);

}  // namespace velkor::agents
