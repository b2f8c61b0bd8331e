// The request id at the front of a frame written as both sides write them,
// `{"type":"<type>","request_id":<digits>`, read without parsing the rest:
// for a frame the reader refuses as a whole (a number out of range, nesting
// too deep), so that its caller can still be answered. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::proto {

// None when the frame does not begin that way.
std::optional<std::uint64_t> leading_request_id(std::string_view text, std::string_view type);

}  // namespace velkor::proto
