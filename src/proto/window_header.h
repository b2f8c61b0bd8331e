// The headers of a desktop's WebSocket upgrade that say who it is. The
// window header names its window: one random id per desktop client, the
// same on every link it makes (a reconnect after a drop included), so the
// daemon can tell a window that comes back from another one. The desktop
// header names the desktop: a random id the desktop keeps in its
// configuration folder, the same after the app starts again, so that the
// daemon gives each desktop its own chat sessions and their events; a
// client that sends none is served as the one desktop of older clients.
// Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::proto {

inline constexpr std::string_view kWindowHeader = "Velkor-Window";
inline constexpr std::string_view kDesktopHeader = "Velkor-Desktop";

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

// What the daemon takes as a desktop's id: a window id of 16 characters at
// least, so that no desktop names another by a short guess.
inline bool is_desktop_id(std::string_view id) { return id.size() >= 16 && is_window_id(id); }

}  // namespace velkor::proto
