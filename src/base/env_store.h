// The environment store: the user's map of environment variables (name to
// value) that every agent process receives, kept in env.json in the
// configuration directory. Keys and values are stored as they come.
//
// The file is always read and written whole. A change is applied to the
// file as it is now under the lock that every process of the user takes
// (update_file, util/atomic_file.h) and written through a temporary file
// and a rename, mode 0600, so overlapping changes from any process keep
// each other and a reader never sees a half-written file. Any thread; the
// `_impl` bodies are coroutines that never block a runtime thread on the
// path lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::base {

using EnvMap = std::map<std::string, std::string>;

// config_dir()/env.json (creating the configuration directory if missing).
std::filesystem::path env_file_path();

// The stored map; empty when the file is missing, unreadable or not a JSON
// object. A member whose value is not a string is left out (with a warning
// naming it); a byte-order mark is read past. Never fails.
EnvMap load_env();

// What one entry and all of them may take. Every agent process gets each
// entry as one "KEY=VALUE" string of its environment: the kernel refuses a
// string past 128 KiB, and the environment and arguments together past
// about 2 MiB, so the store stays well inside both (a name, at most 4 KiB,
// and a value at its cap make one string below 128 KiB); env.json stays
// far below the reader's cap.
inline constexpr std::size_t kEnvValueCap = 64 * 1024;
inline constexpr std::size_t kEnvTotalCap = 512 * 1024;

// Inserts or replaces one entry. Refused: an empty name, one longer than
// 4 KiB or holding '=' or a NUL, a value holding a NUL or larger than
// kEnvValueCap, and a change after which the entries ("KEY=VALUE" each)
// would take more than kEnvTotalCap. A failed write leaves the file as it
// was and is the error ("Could not write …/env.json: No space left on
// device").
boost::asio::awaitable<VoidResult> env_set_impl(std::string key, std::string value);

// Removes one entry if present; the file is written in any case (a missing
// file is created holding "{}"). Fails as env_set_impl does.
boost::asio::awaitable<VoidResult> env_delete_impl(std::string key);

// The file's text for a map: pretty-printed, two-space indent, no final
// line break, "{}" when empty.
std::string env_file_text(const EnvMap& env);

}  // namespace velkor::base
