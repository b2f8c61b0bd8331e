// Reading JSON out of an internal agent's answer: agents wrap what they
// were asked for in prose or a markdown fence, so the value is cut from the
// first opening bracket to the last closing one before it is parsed.
// Nothing checks that the brackets in between balance; a malformed cut
// fails later, in the JSON reader. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace velkor::workflow {

// From the first "[" to the last "]" (inclusive); none when either is
// missing or the last "]" comes before the first "[".
std::optional<std::string_view> extract_json_array(std::string_view text);

// The same for "{" ... "}".
std::optional<std::string_view> extract_json_object(std::string_view text);

}  // namespace velkor::workflow
