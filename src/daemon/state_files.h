// The daemon's per-user state directory ($HOME/.velkor-drom) and the files
// the daemon keeps in it: daemon.pid, daemon.log and daemon.token. The
// directory is private to the user (0700) and so is every file (0600).
//
// Plain functions without shared state; used by the control actions on the
// main thread and by `daemon run` before its runtime starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace velkor::daemon {

// $HOME/.velkor-drom, or ./.velkor-drom when HOME is unset or not UTF-8.
// Computes the path only; creates nothing.
std::filesystem::path state_dir();
std::filesystem::path pid_file_path();    // state_dir() / "daemon.pid"
std::filesystem::path log_file_path();    // state_dir() / "daemon.log"
std::filesystem::path token_file_path();  // state_dir() / "daemon.token"
// The Unix socket the daemon serves on, for its user's clients alone.
std::filesystem::path socket_file_path();  // state_dir() / "daemon.sock"

// The size past which daemon.log becomes daemon.log.1 and starts anew: at
// `daemon start`, and in the running daemon before its next line.
inline constexpr std::uintmax_t kLogFileCap = 10u << 20;

// Creates the state directory with its missing parents and leaves it 0700.
VoidResult ensure_state_dir();

// The process id held by a PID file's text: decimal digits with one optional
// leading "+", Unicode white space allowed around them. Anything else, and
// values that name no single process (0, or above the largest signed pid),
// give none.
std::optional<pid_t> parse_pid(std::string_view text);

// Removes the PID file; a failure is ignored.
void remove_pid_file();

}  // namespace velkor::daemon
