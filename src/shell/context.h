// The application's build-time configuration: product identity, the windows
// to open, where the user interface is loaded from, its content security
// policy, the capability list (what the page may call) and the updater's
// settings. `generate_context` builds it; the start-up hands it to
// `Builder::run`. Plain data, no threads.
#pragma once

#include <string>
#include <vector>

namespace velkor::shell {

struct WindowConfig {
  std::string label;
  int width = 0;
  int height = 0;
  std::string url;  // relative to the UI origin, e.g. "index.html"
  std::string title;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public key file
  std::string windows_install_mode;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string ui_origin;  // scheme://host:port, no trailing slash
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> capabilities;  // permission identifiers
  UpdaterConfig updater;
};

// The desktop's configuration. Never fails.
Context generate_context();

}  // namespace velkor::shell
