/*
 * Builds the daemon's paths from HOME, afresh on each call, and parses the process id that the pid
 * file holds. The file paths all go through state_dir, so they stay in one directory as long as
 * HOME and the working directory do.
 */
#include "daemon/state_files.h"

#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "util/utf8.h"

namespace velkor::daemon {

namespace fs = std::filesystem;

fs::path state_dir() {
  const char* home = std::getenv("HOME");
  fs::path base = (home && is_valid_utf8(home)) ? fs::path(home) : fs::path(".");
  return base / ".velkor-drom";
}

fs::path pid_file_path() { return state_dir() / "daemon.pid"; }
fs::path log_file_path() { return state_dir() / "daemon.log"; }
fs::path token_file_path() { return state_dir() / "daemon.token"; }
fs::path socket_file_path() { return state_dir() / "daemon.sock"; }

VoidResult ensure_state_dir() { return ensure_private_dir(state_dir()); }

std::optional<pid_t> parse_pid(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode(text);
  // from_chars takes no plus sign, so one is removed here: "+42" gives 42, while "++42" still
  // starts with a plus and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so "12a" is caught by the end check; 4294967296 does not
  // fit 32 bits and is caught by err.
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // 0 and values that turn negative as a pid_t address process groups.
  if (value == 0 || value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

void remove_pid_file() { ::unlink(pid_file_path().c_str()); }

}  // namespace velkor::daemon
