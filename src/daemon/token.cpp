#include "daemon/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "util/abandoned_temp.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velkor::daemon {

namespace {

constexpr std::size_t kTokenBytes = 32;
// A token anyone could guess in a few tries is refused: at least 128 bits
// written as hex digits.
constexpr std::size_t kMinTokenChars = 32;
constexpr std::size_t kTokenFileCap = 4096;

Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("cannot get random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

Result<std::string> read_token(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return Err(fmt::format("cannot read {}: {}", path.string(), std::strerror(saved)));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Err(fmt::format(
        "{} may be read by other users (mode {:04o}); remove it to have a new token made, or make "
        "it private (chmod 600)",
        path.string(), st.st_mode & 07777));
  }
  std::string raw;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      raw.append(buffer, static_cast<std::size_t>(n));
      if (raw.size() > kTokenFileCap) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  std::string_view token = is_valid_utf8(raw) ? trim_unicode(raw) : std::string_view();
  // Made only where none exists (so that a token a user wrote is never
  // replaced): an empty file is the user's to remove.
  if (token.empty())
    return Err(
        fmt::format("{} holds no token (remove the file to have a new one made)", path.string()));
  if (token.size() < kMinTokenChars || raw.size() > kTokenFileCap)
    return Err(fmt::format(
        "{} holds a token of {} characters; it must have {} to {} (remove the file to have a new "
        "one made)",
        path.string(), token.size(), kMinTokenChars, kTokenFileCap));
  return std::string(token);
}

// "<token file>.tmp.<pid>" of writers that died before removing it: their
// process is gone and no one holds the file.
void remove_temps_of_ended_writers(const std::filesystem::path& dir,
                                   const std::string& temp_prefix) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  remove_abandoned_temps(
      folder.get(),
      [&](std::string_view entry) {
        if (!entry.starts_with(temp_prefix)) return false;
        const std::string_view digits = entry.substr(temp_prefix.size());
        pid_t pid = 0;
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
        return ::kill(pid, 0) != 0 && errno == ESRCH;
      },
      std::chrono::seconds(0));
}

}  // namespace

Result<std::string> read_daemon_token(const std::filesystem::path& path) {
  // Read while the daemon serves: a FIFO put there would hold the read,
  // and with it every connection, until someone writes to it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Err(fmt::format("{} is not a regular file", path.string()));
  return read_token(path);
}

Result<std::string> ensure_daemon_token(const std::filesystem::path& path) {
  if (::access(path.c_str(), F_OK) == 0) return read_token(path);

  auto token = random_hex(kTokenBytes);
  if (!token) return token;
  // Write a private temp file, then link it into place: link(2) never
  // replaces a token another daemon created in the meantime.
  const std::string temp_prefix = path.filename().string() + ".tmp.";
  remove_temps_of_ended_writers(path.parent_path(), temp_prefix);
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
  hold_temp_file(fd);  // until it is linked into place and removed
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, token->data(), token->size()) == static_cast<ssize_t>(token->size()) &&
            ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      ::unlink(temp.c_str());
      return read_token(path);
    }
    ok = false, saved = errno;
  }
  ::unlink(temp.c_str());
  if (!ok) return Err(fmt::format("cannot write {}: {}", path.string(), std::strerror(saved)));
  return token;
}

}  // namespace velkor::daemon
