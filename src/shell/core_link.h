// How the handle code that links no GTK (handle.cpp: events, channels,
// resource paths) reaches the application core that does (app.cpp). The
// core's side installs its functions before it makes its first core, so a
// handle that holds a core always finds them. Code that sends events or
// channel messages through a handle therefore links without the desktop:
// the daemon executable, which never has a core, never calls them.
// Internal to src/shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json/text_writer.h"

namespace velkor::shell {
class AppCore;
}

namespace velkor::shell::detail {

struct CoreLink {
  // AppHandle::emit on a live core.
  bool (*emit)(AppCore& core, std::string_view event, const nlohmann::ordered_json& payload);
  // Channel::send on a live core.
  bool (*send_to_channel)(AppCore& core, const std::string& window, std::uint64_t id,
                          const nlohmann::json& message);
  // Channel::send_text on a live core.
  bool (*send_text_to_channel)(AppCore& core, const std::string& window, std::uint64_t id,
                               JsonText message);
  // Channel::room on a live core: true when the window's page has room (or
  // the window is gone); otherwise false, and `wake` runs (or is dropped)
  // once it has.
  bool (*channel_room)(AppCore& core, const std::string& window, std::function<void()> wake);
};

// Any thread; `link` must live as long as the process.
void install_core_link(const CoreLink* link);

}  // namespace velkor::shell::detail
