/*
 * Finds out over SSH what a host offers and whether its daemon runs. The first half builds a shell
 * script that prints KEY=value lines and parses its output into RemoteEnvInfo. The second half
 * asks the daemon for its status, tries a start when it is not running, and asks again. Both
 * coroutines test the login first, so a connection problem is reported before any script is run.
 */
#include "remote/host_probe.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "remote/ssh.h"
#include "util/json/record_io.h"
#include "util/utf8.h"

namespace velkor::remote {

namespace asio = boost::asio;

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool begins_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// These are the names used in the JSON record, not the words of the probe script: the script
// prints needs-password with a hyphen, while the record says needspassword.
std::string sudo_mode_name(SudoMode mode) {
  switch (mode) {
    case SudoMode::Passwordless:
      return "passwordless";
    case SudoMode::NeedsPassword:
      return "needspassword";
    case SudoMode::Unavailable:
      break;
  }
  return "unavailable";
}

nlohmann::ordered_json field_json(SudoMode mode) { return sudo_mode_name(mode); }

void to_json(nlohmann::ordered_json& out, const RemoteEnvInfo& info) { out = record_json(info); }

void to_json(nlohmann::ordered_json& out, const RemoteVerifyResult& result) {
  out = record_json(result);
}

namespace {

// One line "KEY=present" or "KEY=missing" of the probe's output.
std::string probe_tool_check(std::string_view command, std::string_view key) {
  // For node and NODE this yields a test that prints NODE=present or NODE=missing, the two words
  // parse_probe_output knows.
  std::string out = "if command -v ";
  out.append(command).append(" >/dev/null 2>&1; then\n  echo \"");
  out.append(key).append("=present\"\nelse\n  echo \"");
  out.append(key).append("=missing\"\nfi\n");
  return out;
}

}  // namespace

const std::string& probe_script() {
  static const std::string script = [] {
    // The facts are gathered in a temporary file and printed together at the end, with the error
    // output of the tests dropped. Sourcing os-release sets ID as a shell variable. Cargo is also
    // looked for in its folder under the home, which need not be on the PATH of a login that runs
    // a script.
    std::string out = R"SH(T=$(mktemp)
{
echo "OS=$(uname -s)"
echo "ARCH=$(uname -m)"
if [ -r /etc/os-release ]; then
  . /etc/os-release
  echo "DISTRO=${ID:-unknown}"
else
  echo "DISTRO=unknown"
fi
if command -v sudo >/dev/null 2>&1; then
  if sudo -n true 2>/dev/null; then
    echo "SUDO=passwordless"
  else
    echo "SUDO=needs-password"
  fi
else
  echo "SUDO=unavailable"
fi
if [ -x "$HOME/.cargo/bin/cargo" ] || command -v cargo >/dev/null 2>&1; then
  echo "RUST=present"
else
  echo "RUST=missing"
fi
)SH";
    // A key added here must also be read in parse_probe_output, or its line is parsed and ignored.
    for (auto [command, key] : {std::pair{"node", "NODE"}, std::pair{"git", "GIT"},
                                std::pair{"python3", "PYTHON3"}, std::pair{"setsid", "SETSID"}})
      out += probe_tool_check(command, key);
    out += R"SH(} >"$T" 2>/dev/null
cat "$T"
rm -f "$T"
)SH";
    return out;
  }();
  return script;
}

Result<RemoteEnvInfo> parse_probe_output(std::string_view output) {
  std::map<std::string, std::string, std::less<>> values;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The line is split at its first equals sign, so A=b=c gives the value b=c. A repeated key
    // keeps its last value, and lines without an equals sign, such as a login banner, were skipped
    // above.
    values[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
  }
  auto value = [&](std::string_view key) -> std::string {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  auto present = [&](std::string_view key) { return value(key) == "present"; };

  RemoteEnvInfo info;
  info.os = value("OS");
  // A missing OS line reads as an empty string, so output that holds no facts at all is refused
  // here too.
  if (info.os != "Linux") {
    return Err("Unsupported remote OS: " + info.os + " (only Linux supported for MVP).");
  }
  info.arch = value("ARCH");
  info.distro = value("DISTRO");
  const std::string sudo = value("SUDO");
  // A missing or unknown word counts as Unavailable, the most cautious answer.
  info.sudo = sudo == "passwordless"     ? SudoMode::Passwordless
              : sudo == "needs-password" ? SudoMode::NeedsPassword
                                         : SudoMode::Unavailable;
  info.has_rust = present("RUST");
  info.has_node = present("NODE");
  info.has_git = present("GIT");
  info.has_python3 = present("PYTHON3");
  info.has_setsid = present("SETSID");
  return info;
}

namespace {

// Sets BIN to the daemon found on the PATH, or else to its place under the home folder. The
// commands below append to this string, so they must not be called from another file's static
// initialiser, which could run before it is built.
const std::string kDaemonLocator =
    R"SH(BIN="$(command -v velkor-drom-daemon || echo "$HOME/.velkor-drom/bin/velkor-drom-daemon")")SH";

}  // namespace

// The closing true makes the command succeed even when the daemon is stopped or absent. The caller
// therefore judges the printed text, which includes the error output, and an error from ssh_exec
// does not mean a stopped daemon.
const std::string& daemon_status_command() {
  static const std::string command = kDaemonLocator + R"SH(; "$BIN" daemon status 2>&1 || true)SH";
  return command;
}

// setsid puts the start in a session of its own, apart from the SSH login, and its input comes
// from /dev/null so it cannot wait on the connection.
const std::string& daemon_start_command() {
  // The start's output goes to a file of its own, never a fixed name that
  // another user of the host could have planted; its exit status is the
  // command's.
  static const std::string command =
      kDaemonLocator + R"SH(; T="$(mktemp)" || exit 1; setsid "$BIN" daemon start \
         </dev/null >"$T" 2>&1; S=$?; \
         cat "$T"; rm -f "$T"; exit "$S")SH";
  return command;
}

namespace {

// The first line that says something of the start's output, within reason.
std::string first_words(std::string_view output) {
  constexpr std::size_t kMostBytes = 1024;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string line = trimmed(output.substr(0, end));
    if (!line.empty()) {
      // The limit is in bytes, not characters; a longer line is cut and marked with an ellipsis.
      if (line.size() > kMostBytes) line = std::string(utf8_prefix(line, kMostBytes)) + "\u2026";
      return line;
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

// Why the daemon's start failed, in the daemon's own words: only when the
// daemon ran and said so (not when its program could not be run: the shell
// says "not found" or "cannot execute" with 127 or 126, ssh fails with 255).
std::optional<std::string> start_failure_words(const ProcessResult<ScriptRun>& started) {
  if (!started || !started->answer || started->timed_out || started->over_limit)
    return std::nullopt;
  const ExitStatus& status = started->status;
  if (!status.exited() || status.code == 0 || status.code == 126 || status.code == 127 ||
      status.code == 255)
    return std::nullopt;
  // An exit with code 1 and the output "\nport in use\n" gives "port in use", as the blank line is
  // passed over.
  std::string words = first_words(lossy_utf8(*started->answer));
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace

asio::awaitable<Result<RemoteEnvInfo>> remote_ssh_test_impl(std::string host, std::string user,
                                                            std::uint16_t port) {
  Result<void> login = co_await ssh_test(host, user, port);
  if (!login) co_return Err(login.error());
  std::string script = probe_script();
  Result<std::string> output = co_await ssh_exec(host, user, port, std::move(script));
  // A script that could not be run is an error here, while a tool that is missing is only a false
  // field in the record.
  if (!output) co_return Err(output.error());
  co_return parse_probe_output(*output);
}

asio::awaitable<Result<RemoteVerifyResult>> remote_verify_existing_impl(std::string host,
                                                                        std::string user,
                                                                        std::uint16_t port) {
  Result<void> login = co_await ssh_test(host, user, port);
  if (!login) co_return Err(login.error());

  std::string status_command = daemon_status_command();
  Result<std::string> status = co_await ssh_exec(host, user, port, status_command);
  if (!status) co_return Err("daemon status check failed: " + status.error());
  std::string first = trimmed(*status);
  // Only the start of the trimmed text counts, so "running (pid 7)" passes and "not running" does
  // not. The false says that no start was needed.
  if (begins_with(first, "running")) co_return RemoteVerifyResult{std::move(first), false};

  // The second status decides; the start's own words say why it failed.
  ProcessResult<ScriptRun> started =
      co_await run_remote_script(host, user, port, daemon_start_command());

  // The outcome of the start is not tested before this point, because a start that reported
  // failure may still leave a running daemon. This is the last use of the command text, so it can
  // be moved.
  Result<std::string> recheck = co_await ssh_exec(host, user, port, std::move(status_command));
  if (!recheck) co_return Err("daemon status recheck failed: " + recheck.error());
  std::string second = trimmed(*recheck);
  // The true records that the daemon was down at the first check and up after the start.
  if (begins_with(second, "running")) co_return RemoteVerifyResult{std::move(second), true};
  // The daemon ran and said why it could not start (an address it cannot
  // listen on, say): reinstalling would not change that.
  if (auto why = start_failure_words(started)) {
    co_return Err("Daemon could not be started on remote. Last status: " + second +
                  ". The start said: " + *why);
  }
  co_return Err("Daemon could not be started on remote. Last status: " + second +
                ". Run setup again to reinstall.");
}

}  // namespace velkor::remote
