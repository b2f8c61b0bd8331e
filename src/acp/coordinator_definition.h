// The coordinator agent's built-in definition (an agent file: front matter,
// then the system prompt as a markdown body, every line ended by CR LF) and
// `extract_md_body`, which takes the body out of such a text. A project may
// replace the definition with its own .claude/agents/co-ordinator.md.
//
// Constant data and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::acp {

std::string_view builtin_coordinator_definition();

// The text after the front matter's closing "\n---", without the line
// feeds that directly follow it (a CR stops the removal). A text without
// an opening "---" line, or without a closing "\n---", comes back whole.
std::string extract_md_body(std::string_view text);

}  // namespace velkor::acp
