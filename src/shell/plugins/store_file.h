// The store plugin's file: one JSON object of settings, shared by every
// process of the user. Nothing is cached: each read takes the file as it is
// now, and each change is applied to the file as it is now under the lock
// every process takes (update_file, util/atomic_file.h), so a key another
// process set is read back and survives this process's changes. A file that
// exists but cannot be read or parsed is never replaced in silence: it is
// moved aside as "settings.json.unreadable" (numbered when that name is
// taken), the log says so, and only then does an empty store take its
// place. When it cannot be moved, reads see an empty store and changes are
// refused.
// Blocking file-system calls, and a wait for another process's lock bounded
// by `deadline` (util/atomic_file.h); any thread but the window's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/result.h"

namespace velkor::shell {

struct StoreFile {
  nlohmann::json data = nlohmann::json::object();
  // Set when an unreadable file is still in place: writes are refused with
  // this message.
  std::optional<std::string> blocked;
};

StoreFile load_store_file(const std::filesystem::path& path,
                          LockDeadline deadline = shared_lock_deadline());

// Edits the settings as the file holds them now; returns whether it changed
// them (false: nothing is written).
using StoreChange = std::function<bool(nlohmann::json& data)>;

// Applies `change` and writes the result (temporary file and rename,
// keeping the file's mode), creating the folder if needed. Returns what
// `change` returned.
Result<bool> change_store_file(const std::filesystem::path& path, const StoreChange& change,
                               LockDeadline deadline = shared_lock_deadline());

// Replaces the whole file with `data`.
VoidResult save_store_file(const std::filesystem::path& path, const nlohmann::json& data,
                           LockDeadline deadline = shared_lock_deadline());

}  // namespace velkor::shell
