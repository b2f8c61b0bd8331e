// Refusal of text that holds a NUL byte where it is about to become a path,
// an argv element, an environment entry or a ref. The C interfaces all such
// text ends up in stop at the first NUL, so "inside.txt\0.png" would
// silently become "inside.txt": such text is refused whole instead.
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "<what> contains a NUL byte" when `text` holds one, e.g.
// refuse_nul(path, "path") gives "path contains a NUL byte".
VoidResult refuse_nul(std::string_view text, std::string_view what);

}  // namespace velkor
