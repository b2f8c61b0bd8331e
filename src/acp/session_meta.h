// The `_meta` object of a new agent session: the role text for the agent
// kinds that take it there, and the tool restrictions in the "claudeCode"
// options form. Synchronous, stateless; prints its diagnostic lines on
// standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::acp {

// The tool names every restriction list is checked against, in order.
const std::vector<std::string>& known_tools();

nlohmann::json build_session_meta(const std::string& bin, const std::string& cwd,
                                  const std::optional<std::string>& system_prompt,
                                  const std::optional<std::string>& system_prompt_mode,
                                  const std::vector<std::string>& allowed_tools,
                                  const std::vector<std::string>& auto_approve_tools);

// Leading and trailing Unicode white space removed (bytes that are not
// UTF-8 replaced by U+FFFD); `is_given`: present and not blank.
std::string trim_text(const std::string& text);
bool is_given(const std::optional<std::string>& value);
std::string lower_text(const std::string& text);

}  // namespace velkor::acp
