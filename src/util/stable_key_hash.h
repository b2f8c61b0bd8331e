// A hash for session keys that must come out the same on every run of the
// application (a window's analysis of one file, a plan branch's description
// agent): SipHash-1-3 with both keys zero. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

// The hash of `first` 0xFF `second` 0xFF, in lower-case hexadecimal without
// leading zeros ("0" for zero).
std::string stable_key_hash(std::string_view first, std::string_view second);

}  // namespace velkor
