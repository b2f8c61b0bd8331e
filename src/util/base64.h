// Standard base64 (RFC 4648: "+" and "/", "=" padding), both ways. The
// decoder is strict: padding must be present wherever the length needs it
// and the bits of the last symbol beyond the data must be zero. Its error
// texts name the fault: "Invalid symbol {byte}, offset {n}.", "Invalid input
// length: {n}", "Invalid last symbol {byte}, offset {n}." and "Invalid
// padding". Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace velkor
