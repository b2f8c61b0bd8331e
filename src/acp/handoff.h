// Hand-off messages: the prompt that briefs the agent chosen to work next in
// a chat window. The first one an agent gets in a window carries the
// previous agent's turn digest and the user's original request; later ones
// carry only the update. An agent counts as briefed once a hand-off was
// delivered to it or handed to the page. Which agents have been briefed is remembered per
// window in `AcpState::handoff_memory` (cleared with the window's memory).
//
// Any thread; the memory's lock is held only to look up and record the id.
#pragma once

#include <string>

#include "acp/state.h"

namespace velkor::acp {

// The hand-off message for `next_agent_id`: the full briefing unless the
// agent is briefed in the window already (ids compare exactly). Never fails;
// marks nothing (`mark_briefed` does, once the message has reached the agent
// or the page).
std::string build_handoff(const AcpState& state, const std::string& window_label,
                          const std::string& next_agent_id, const std::string& previous_agent_id,
                          const std::string& turn_digest, const std::string& original_request);

// Records that `agent_id` has had its briefing in the window.
void mark_briefed(const AcpState& state, const std::string& window_label,
                  const std::string& agent_id);

}  // namespace velkor::acp
