// Hand-off messages: the prompt that briefs the agent chosen to work next in
// a chat window. The first one an agent gets in a window carries the
// previous agent's turn digest and the user's original request; later ones
// carry only the update. Which agents have been briefed is remembered per
// window in `AcpState::handoff_memory` (cleared with the window's memory).
//
// Any thread; the memory's lock is held only to look up and record the id.
#pragma once

#include <string>

#include "acp/state.h"

namespace velkor::acp {

// Marks `next_agent_id` as briefed in the window (ids compare exactly) and
// returns its message. Never fails.
std::string build_handoff(const AcpState& state, const std::string& window_label,
                          const std::string& next_agent_id, const std::string& previous_agent_id,
                          const std::string& turn_digest, const std::string& original_request);

}  // namespace velkor::acp
