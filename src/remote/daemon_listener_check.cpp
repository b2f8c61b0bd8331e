#include "remote/daemon_listener_check.h"

#include <fmt/format.h>

namespace velkor::remote {

namespace {

constexpr std::string_view kMarker = "___VDROM_DAEMON_CHECK___";

// Printed after the marker, one item a line: "socket PATH", "nosocket" when
// nothing is served there, "listening" when the host's kernel lists a
// listening socket bound at that path (Linux; a socket file alone may be
// left by a daemon that died), then "token" and the token file. The token
// file is read last, so the command fails as `cat` does when it is missing.
constexpr std::string_view kScript = R"sh(echo ___VDROM_DAEMON_CHECK___
d="$HOME/.velkor-drom"
printf 'socket %s\n' "$d/daemon.sock"
[ -S "$d/daemon.sock" ] || echo nosocket
if [ -r /proc/net/unix ] && p="$d/daemon.sock" awk 'BEGIN { p = ENVIRON["p"]; f = 1 }
  $4 == "00010000" { s = $0; for (i = 0; i < 7; i++) sub(/^ *[^ ]+ /, "", s); if (s == p) f = 0 }
  END { exit f }' /proc/net/unix 2>/dev/null; then
  echo listening
fi
echo token
exec cat "$d/daemon.token"
)sh";

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view space_trimmed(std::string_view text) {
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// A path ssh takes as the last part of a forward ("port:path").
bool usable_socket_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path)
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string daemon_check_command() { return std::string(kScript); }

Result<DaemonAccess> daemon_access_from(std::string_view output) {
  auto marker = output.find(std::string(kMarker) + "\n");
  if (marker == std::string_view::npos)
    return Err("could not reach the daemon on the host: its answer was not understood");
  std::string_view rest = output.substr(marker + kMarker.size() + 1);
  DaemonAccess access;
  bool served = true;
  bool token = false;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line == "token") {
      access.token = std::string(space_trimmed(rest));
      token = true;
      break;
    }
    if (line == "nosocket") served = false;
    if (line == "listening") access.listening = true;
    if (line.starts_with("socket ")) access.socket = std::string(line.substr(7));
  }
  if (!token || access.socket.empty())
    return Err("could not reach the daemon on the host: its answer was not understood");
  if (!usable_socket_path(access.socket))
    return Err(fmt::format(
        "connect failed: the daemon's socket path on the host cannot be forwarded by ssh: {}",
        access.socket));
  if (!served)
    return Err(
        fmt::format("connect failed: nothing serves {} on the host; is the daemon running there?",
                    access.socket));
  return access;
}

}  // namespace velkor::remote
