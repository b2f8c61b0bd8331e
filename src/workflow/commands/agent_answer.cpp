/*
 * Both extractors share one search: forward for the opening bracket, backward for the closing one.
 */
#include "workflow/commands/agent_answer.h"

namespace velkor::workflow {

namespace {

std::optional<std::string_view> cut(std::string_view text, char open, char close) {
  const auto first = text.find(open);
  const auto last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  // The + 1 keeps the closing bracket: "x [1] y" has first 2, last 4, so 3 characters.
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string_view> extract_json_array(std::string_view text) {
  return cut(text, '[', ']');
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
  return cut(text, '{', '}');
}

}  // namespace velkor::workflow
