#include "remote/daemon_listener_check.h"

#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/listener_owner.h"

namespace velkor::remote {

namespace {

constexpr std::string_view kMarker = "___VDROM_DAEMON_CHECK___";

// Printed after the marker, one item a line: "uid N"; "tcp4 ROW" and
// "tcp6 ROW" for each listening row of /proc/net/tcp and /proc/net/tcp6;
// "pid N" and "held LINK" for each descriptor of the process the pid file
// names, when its descriptors can be read; then "token" and the token file.
// The token file is read last, so the command fails as `cat` does when it
// is missing.
constexpr std::string_view kScript = R"sh(echo ___VDROM_DAEMON_CHECK___
echo "uid $(id -u)"
awk '$4 == "0A" { print "tcp4 " $0 }' /proc/net/tcp 2>/dev/null
awk '$4 == "0A" { print "tcp6 " $0 }' /proc/net/tcp6 2>/dev/null
d="$HOME/.velkor-drom"
pid=$(tr -d '[:space:]+' 2>/dev/null < "$d/daemon.pid")
case "$pid" in
  ''|*[!0-9]*) ;;
  *) if [ -r "/proc/$pid/fd" ] && [ -x "/proc/$pid/fd" ]; then
       echo "pid $pid"
       for f in /proc/"$pid"/fd/*; do l=$(readlink "$f" 2>/dev/null) && echo "held $l"; done
     fi ;;
esac
echo token
exec cat "$d/daemon.token"
)sh";

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view space_trimmed(std::string_view text) {
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct HostAnswer {
  std::optional<uid_t> uid;
  std::string tcp = "header\n";
  std::string tcp6 = "header\n";
  std::optional<pid_t> pid;
  std::vector<ino_t> held;
  std::optional<std::string> token;
};

std::optional<HostAnswer> read_answer(std::string_view output) {
  auto marker = output.find(std::string(kMarker) + "\n");
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(marker + kMarker.size() + 1);
  HostAnswer answer;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    auto space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (key == "token") {
      answer.token = std::string(space_trimmed(rest));
      break;
    }
    if (key == "uid") {
      answer.uid = number<uid_t>(value);
    } else if (key == "tcp4") {
      (answer.tcp += value) += '\n';
    } else if (key == "tcp6") {
      (answer.tcp6 += value) += '\n';
    } else if (key == "pid") {
      answer.pid = number<pid_t>(value);
    } else if (key == "held") {
      if (auto inode = socket_inode_of_link(space_trimmed(value))) answer.held.push_back(*inode);
    }
  }
  if (!answer.uid || !answer.token) return std::nullopt;
  return answer;
}

}  // namespace

std::string daemon_check_command() { return std::string(kScript); }

Result<std::string> token_after_daemon_check(std::string_view output, std::uint16_t port) {
  auto answer = read_answer(output);
  if (!answer)
    return Err("could not check the daemon's port on the host: its answer was not understood");
  const std::string where = fmt::format("127.0.0.1:{}", port);
  auto listeners = loopback_listening_sockets_in(answer->tcp, answer->tcp6, port);
  if (listeners.empty())
    return Err(fmt::format(
        "connect failed: nothing listens on {} on the host; is the daemon running there?", where));
  for (const ListeningSocket& listener : listeners) {
    if (listener.owner != *answer->uid) {
      return Err(fmt::format(
          "Refusing to connect: {} on the host is held by a foreign process (owned by uid {}, not "
          "by you, uid {}); the daemon token was not sent",
          where, listener.owner, *answer->uid));
    }
    if (answer->pid &&
        std::find(answer->held.begin(), answer->held.end(), listener.inode) == answer->held.end()) {
      return Err(fmt::format(
          "Refusing to connect: {} on the host is held by a foreign process, not by the daemon "
          "that ~/.velkor-drom/daemon.pid names (pid {}); the daemon token was not sent",
          where, *answer->pid));
    }
  }
  return std::move(*answer->token);
}

}  // namespace velkor::remote
