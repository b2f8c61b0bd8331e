// Texts joined with a separator between each two. Header only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace velkor
