#include "daemon/state_files.h"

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

#include "daemon/text.h"

namespace velkor::daemon {

namespace fs = std::filesystem;

fs::path state_dir() {
  const char* home = std::getenv("HOME");
  fs::path base = (home && is_utf8(home)) ? fs::path(home) : fs::path(".");
  return base / ".velkor-drom";
}

fs::path pid_file_path() { return state_dir() / "daemon.pid"; }
fs::path log_file_path() { return state_dir() / "daemon.log"; }
fs::path token_file_path() { return state_dir() / "daemon.token"; }

VoidResult ensure_state_dir() {
  fs::path dir = state_dir();
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return Err("cannot create " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Err("cannot create " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return Err("cannot read " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Err("cannot create " + dir.string() + ": not a directory");
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
      return Err("cannot make " + dir.string() + " private: " + std::strerror(errno));
    }
  }
  return {};
}

std::optional<pid_t> parse_pid(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // 0 and values that turn negative as a pid_t address process groups.
  if (value == 0 || value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid() {
  std::ifstream in(pid_file_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_pid(text.str());
}

VoidResult write_pid_file(pid_t pid) {
  fs::path target = pid_file_path();
  fs::path temp = target;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("cannot write " + temp.string() + ": " + std::strerror(errno));
  std::string text = std::to_string(pid);
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  if (::close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false, saved = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    return Err("cannot write " + target.string() + ": " + std::strerror(saved));
  }
  return {};
}

void remove_pid_file() { ::unlink(pid_file_path().c_str()); }

}  // namespace velkor::daemon
