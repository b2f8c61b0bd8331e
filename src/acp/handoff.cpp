/*
 * Chooses between two prompt texts by looking for the next agent's id in its window's list; adding
 * the id is a separate call, so an undelivered message leaves the agent due for the full briefing.
 */
#include "acp/handoff.h"

#include <algorithm>

namespace velkor::acp {

std::string build_handoff(const AcpState& state, const std::string& window_label,
                          const std::string& next_agent_id, const std::string& previous_agent_id,
                          const std::string& turn_digest, const std::string& original_request) {
  // Stays true when the window has no entry, so after its memory is cleared every agent is briefed
  // in full again.
  bool first = true;
  {
    std::lock_guard lock(state.handoff_memory->mutex);
    auto it = state.handoff_memory->value.find(window_label);
    if (it != state.handoff_memory->value.end()) {
      const auto& briefed = it->second;
      first = std::find(briefed.begin(), briefed.end(), next_agent_id) == briefed.end();
    }
  }
  if (first) {
    return "Context from previous agent (" + previous_agent_id + "):\n" + turn_digest +
           "\n\nOriginal request: " + original_request;
  }
  return "Continuing the same task. Update from " + previous_agent_id + ":\n" + turn_digest;
}

void mark_briefed(const AcpState& state, const std::string& window_label,
                  const std::string& agent_id) {
  std::lock_guard lock(state.handoff_memory->mutex);
  auto& briefed = state.handoff_memory->value[window_label];
  // The check keeps each id in the list once, so marking an agent twice changes nothing.
  if (std::find(briefed.begin(), briefed.end(), agent_id) == briefed.end())
    briefed.push_back(agent_id);
}

}  // namespace velkor::acp
