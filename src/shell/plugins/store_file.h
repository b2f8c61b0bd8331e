// The store plugin's file: one JSON object of settings, read once at start
// (and on "reload") and written whole on every change. A file that exists
// but cannot be read or parsed is never replaced in silence: it is moved
// aside as "settings.json.unreadable" (numbered when that name is taken),
// the log says so, and only then does an empty store start. When it cannot
// be moved, the store starts empty but refuses to write over it.
// Blocking file-system calls; the plugin calls these under its own mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace velkor::shell {

struct StoreFile {
  nlohmann::json data = nlohmann::json::object();
  // Set when an unreadable file is still in place: writes are refused with
  // this message.
  std::optional<std::string> blocked;
};

StoreFile load_store_file(const std::filesystem::path& path);

// Writes `data` as the whole file (temporary file and rename, keeping the
// file's mode), creating the folder if needed.
VoidResult save_store_file(const std::filesystem::path& path, const nlohmann::json& data);

}  // namespace velkor::shell
