// Session keys: how the key a window's UI sends for an agent session becomes
// the key of that session in `AcpState::sessions`. A window's chat sessions
// are "<window label>:<agent key>"; workflow sessions ("workflow-…",
// "wt-resolve-…") carry no window label and are shared by every window.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::acp {

// The window label followed by ":".
std::string window_prefix(std::string_view window_label);

// True for keys that name workflow sessions: they begin with "workflow-" or
// "wt-resolve-" (byte-exact).
bool is_workflow_key(std::string_view key);

// The session key for `key` as sent by the UI of window `window_label`: a
// workflow key unchanged; a missing or blank key as "default"; then the
// window prefix in front unless the key already begins with it. A key that
// is not blank is used exactly as sent (never trimmed).
std::string resolve_key(std::string_view window_label, const std::optional<std::string>& key);

// Whether the session under `key` belongs to window `window_label`: its key
// begins with the window prefix, or it is a workflow session.
bool key_visible_to_window(std::string_view key, std::string_view window_label);

}  // namespace velkor::acp
