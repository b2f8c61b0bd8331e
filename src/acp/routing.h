// The routing step of a chat window's orchestration: after an agent's turn,
// the window's coordinator session reads a context packet (the user's
// request, the agents available, the digest of the finished turn) and
// answers who goes next; this reads that answer into a decision.
//
// The pure parts (agent list, intent, packet, the reading of the answer)
// are plain functions, any thread. `acp_route_next_impl` is a coroutine on
// the async runtime; the desktop runs it for a local window, the daemon for
// a remote one. Routing steps of one window run one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/state.h"
#include "proto/ops.h"
#include "util/result.h"

namespace velkor::acp {

// The ids of the UI's available agents (a string is the id itself, an
// object gives its "id"), in list order, and the "  - …" lines that show
// them to the coordinator ("(none configured)" for an empty list).
struct AvailableAgents {
  std::vector<std::string> ids;
  std::string list_text;
};
AvailableAgents read_available_agents(const std::vector<nlohmann::json>& agents);

// The innermost "Original request: …" of nested hand-off texts, trimmed;
// the trimmed text itself when it holds none (or nothing follows it).
std::string unwrap_intent(std::string_view text);

// The finished turn produced nothing: a blank assistant message and no
// modified files or plan entries.
bool is_empty_turn(const nlohmann::json& last_turn);

std::string build_context_packet(const std::string& request, const std::string& completed_agent_id,
                                 const std::string& agent_list_text,
                                 const std::string& turn_digest);

// What the coordinator's answer says. `next_named` is a "NEXT_AGENT: <id>"
// first line (the hand-off goes back to the UI); `next_found` an id named
// elsewhere in the text as a whole word, in the first line or else anywhere
// (the hand-off is sent to the agent's session). Where named ids overlap
// the longest is meant; several different ids named leave it `unknown`.
struct RouteDecision {
  enum class Kind { done, next_named, next_found, pause, unknown };
  Kind kind = Kind::unknown;
  std::string agent_id;  // next_*
  std::string text;      // pause: the question; unknown: the whole answer
  std::string log;       // the "[Coordinator] → …" line to print
};
RouteDecision read_decision(std::string_view answer, const std::vector<std::string>& agent_ids,
                            const std::string& completed_agent_id, bool empty_turn);

// Everything the step prepares before it prompts the coordinator.
struct RoutingContext {
  nlohmann::json last_turn;  // an empty object when the file is missing or broken
  std::string request;       // the request text of the packet and the hand-off
  std::string digest;
  bool empty_turn = false;
  std::string packet;
};
// `intent` is the intent chosen from the argument and the window's memory;
// the last-turn file is <cwd>/.claude/last_turn/<sanitized finished key>.json.
RoutingContext prepare_routing(const std::string& cwd, const std::string& finished_key,
                               const std::string& intent, const std::string& completed_agent_id,
                               const std::string& agent_list_text);

// The decision object {"action", …} for the UI, or the step's error.
boost::asio::awaitable<Result<nlohmann::json>> acp_route_next_impl(
    AcpState state, proto::ops::AcpRouteNext request);

}  // namespace velkor::acp
