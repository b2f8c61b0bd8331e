/*
 * Converts AgentInfo records to and from JSON with the shared record helpers, which work from the
 * field list declared with the struct.
 */
#include "agents/agent_records.h"

#include <nlohmann/json.hpp>

#include "util/json/record_io.h"

namespace velkor::agents {

nlohmann::ordered_json to_json(const AgentInfo& agent) { return record_json(agent); }

Result<AgentInfo> read_agent_info(JsonValue value) {
  return read_listed<AgentInfo>(value, {.expecting = "struct AgentInfo"});
}

// Reads each element with read_agent_info.
Result<std::vector<AgentInfo>> read_agent_infos(JsonValue value) {
  return read_list<AgentInfo>(value, &read_agent_info);
}

}  // namespace velkor::agents
