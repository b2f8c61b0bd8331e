#include "util/nul_check.h"

namespace velkor {

// Out of line: inlined into its many callers, g++ 12 reports the message's
// string copy as out of bounds (-Warray-bounds), which it is not.
VoidResult refuse_nul(std::string_view text, std::string_view what) {
  if (has_nul(text)) return Err(std::string(what) + " contains a NUL byte");
  return {};
}

}  // namespace velkor
