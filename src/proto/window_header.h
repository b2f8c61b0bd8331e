// The header of a desktop's WebSocket upgrade that names its window: one
// random id per desktop client, the same on every link it makes (a
// reconnect after a drop included), so the daemon can tell a window that
// comes back from another one. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::proto {

inline constexpr std::string_view kWindowHeader = "Velkor-Window";

// What the daemon takes as a window's id: 1 to 64 letters, digits and "-".
inline bool is_window_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velkor::proto
