// The request id of a frame the reader refuses as a whole (a syntax fault, a
// number out of range, nesting too deep), read from the frame's start so
// that its caller can still be answered. The frame is walked as the reader
// walks it (JSON whitespace anywhere, members in any order, escapes in keys
// and names, the array form `["<type>",<id>,…]`) up to its first fault or
// until both the "type" and the "request_id" members have been met; the
// values of other members are stepped over without being kept. A small
// scanner without recursion, so any text is safe to give it. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::proto {

// None unless the frame names `type` as its variant and an unsigned 64-bit
// integer as its request id before its first fault.
std::optional<std::uint64_t> leading_request_id(std::string_view text, std::string_view type);

}  // namespace velkor::proto
