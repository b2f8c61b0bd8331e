// Text from bytes that should be UTF-8 but may not be (file names, the
// output of child processes): validation, and conversion that replaces each
// maximal ill-formed subsequence with U+FFFD (the replacement practice of the
// Unicode standard). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

bool is_valid_utf8(std::string_view bytes);

// The bytes unchanged when valid; otherwise with every ill-formed part
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velkor
