#include "remote/ssh.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "util/ids.h"
#include "util/utf8.h"

namespace velkor::remote {

namespace asio = boost::asio;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool bad_component(const std::string& value) {
  if (!value.empty() && value.front() == '-') return true;
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return is_space(c) || is_control(c); });
}

// Options shared by both lists, after "-p N".
void add_common_options(std::vector<std::string>& args, int alive_interval, int alive_count) {
  for (std::string option : {
           std::string("BatchMode=yes"),
           std::string("StrictHostKeyChecking=accept-new"),
           std::string("LogLevel=ERROR"),
           std::string("ConnectTimeout=15"),
           fmt::format("ServerAliveInterval={}", alive_interval),
           fmt::format("ServerAliveCountMax={}", alive_count),
       }) {
    args.push_back("-o");
    args.push_back(std::move(option));
  }
}

ProcessSpec ssh_spec(std::vector<std::string> args,
                     std::optional<std::size_t> output_cap = kRemoteOutputCap) {
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("ssh");
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  spec.kill_on_drop = true;
  spec.output_limit = output_cap;
  return spec;
}

// A command that prints a marker line before it runs: `marker` is the line's
// text, which appears nowhere whole in `command` (a shell that echoes the
// command it runs cannot fake it).
struct FramedCommand {
  std::string marker;
  std::string command;
};

FramedCommand frame_command(const std::string& command) {
  constexpr std::string_view kPrefix = "___VDROM_ANSWER_";
  const std::string rest = new_uuid() + "___";
  return {std::string(kPrefix) + rest,
          fmt::format("printf '%s%s\\n' '{}' '{}'\n{}", kPrefix, rest, command)};
}

// What follows the marker line in `out`; nothing when the marker never came.
std::optional<std::string_view> after_marker(std::string_view out, std::string_view marker) {
  std::size_t at = out.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  at += marker.size();
  if (at < out.size() && out[at] == '\n') ++at;
  return out.substr(at);
}

std::string start_failure(const ProcessError& error) {
  if (error.stage == ProcessError::Stage::wait) return "ssh wait failed: " + error.reason;
  return fmt::format("failed to invoke ssh: {} (is OpenSSH installed?)", error.reason);
}

}  // namespace

std::string output_cap_error(std::size_t cap) {
  const std::string size = cap % (std::size_t{1} << 20) == 0 ? fmt::format("{} MiB", cap >> 20)
                                                             : fmt::format("{} bytes", cap);
  return fmt::format(
      "The host sent more than {} of output for one command (the most that is read); the "
      "command was stopped.",
      size);
}

Result<void> check_ssh_target(const std::string& host, const std::string& user) {
  if (bad_component(host)) {
    return Err(fmt::format(
        "Refusing SSH host '{}': a host must not start with '-' or contain spaces or control "
        "characters.",
        lossy_utf8(host)));
  }
  if (bad_component(user) || user.find('@') != std::string::npos) {
    return Err(fmt::format(
        "Refusing SSH user '{}': a user must not start with '-' or contain '@', spaces or "
        "control characters.",
        lossy_utf8(user)));
  }
  return {};
}

std::vector<std::string> ssh_args(const std::string& host, const std::string& user,
                                  std::uint16_t port) {
  std::vector<std::string> args{"-T", "-p", std::to_string(port)};
  add_common_options(args, 30, 10);
  args.push_back(fmt::format("{}@{}", user, host));
  return args;
}

std::vector<std::string> tunnel_args(const std::string& host, const std::string& user,
                                     std::uint16_t port, std::uint16_t local_port,
                                     const std::string& remote_socket) {
  std::vector<std::string> args{"-N", "-T", "-p", std::to_string(port)};
  add_common_options(args, 15, 3);
  args.push_back("-o");
  args.push_back("ExitOnForwardFailure=yes");
  // The forward must be served by this ssh process itself, never handed to a
  // shared master connection: the client checks whose socket the local port
  // is before it sends the daemon token there.
  args.push_back("-o");
  args.push_back("ControlPath=none");
  args.push_back("-L");
  args.push_back(fmt::format("127.0.0.1:{}:{}", local_port, remote_socket));
  args.push_back(fmt::format("{}@{}", user, host));
  return args;
}

asio::awaitable<Result<std::string>> ssh_exec(std::string host, std::string user,
                                              std::uint16_t port, std::string command,
                                              SshExecOptions options) {
  if (auto valid = check_ssh_target(host, user); !valid) co_return Err(valid.error());
  FramedCommand framed = frame_command(command);
  auto args = ssh_args(host, user, port);
  args.push_back(std::move(framed.command));
  ProcessSpec spec = ssh_spec(std::move(args), options.output_cap);
  auto executor = co_await asio::this_coro::executor;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.limit);
  auto run = co_await run_process(executor, std::move(spec), limit, CancelToken::never(),
                                  std::move(options.stdin_data));
  if (!run) co_return Err(start_failure(run.error()));

  if (run->over_limit) co_return Err(output_cap_error(options.output_cap));
  if (run->timed_out) {
    co_return Err(fmt::format(
        "ssh command timed out after {}s. The remote side likely finished but ssh.exe wouldn't "
        "exit — this is a known Windows pipe-drain quirk (Task #9). Command was: {}",
        options.limit.count(), command));
  }
  const ExitStatus& status = run->status;
  const std::optional<std::string_view> answer = after_marker(run->out, framed.marker);
  if (status.success()) {
    if (!answer) {
      co_return Err(
          "The host's answer did not begin with the line that marks it; the remote login shell "
          "may not have run the command.");
    }
    co_return lossy_utf8(*answer);
  }
  if (status.exited() && status.code == 255) {
    co_return Err(friendly_ssh_error(lossy_utf8(run->err), host, user, port));
  }
  std::string out = trim(lossy_utf8(answer.value_or(run->out)));
  std::string err = trim(lossy_utf8(run->err));
  std::string detail;
  if (!out.empty() && !err.empty()) {
    detail = out + "\n" + err;
  } else {
    detail = out.empty() ? err : out;
  }
  co_return Err(fmt::format("ssh exited with {}: {}", status.describe(), detail));
}

asio::awaitable<Result<void>> ssh_test(std::string host, std::string user, std::uint16_t port) {
  if (auto valid = check_ssh_target(host, user); !valid) co_return Err(valid.error());
  auto args = ssh_args(host, user, port);
  args.push_back("echo ok");
  std::cerr << fmt::format("[ssh_test] binary={} target={}@{}:{}\n", "ssh", user, host, port)
            << std::flush;
  ProcessSpec spec = ssh_spec(std::move(args));
  auto executor = co_await asio::this_coro::executor;
  auto run = co_await run_process(executor, std::move(spec), std::chrono::milliseconds(30'000),
                                  CancelToken::never());
  if (!run) co_return Err(start_failure(run.error()));
  if (run->over_limit) co_return Err(output_cap_error(kRemoteOutputCap));
  if (run->timed_out) {
    co_return Err(fmt::format(
        "SSH test timed out after 30s. Most likely the port is wrong, the host is unreachable, or "
        "the tunnel is overloaded.\nTry manually: ssh -p {} {}@{} \"echo ok\"",
        port, user, host));
  }
  if (run->status.success()) co_return Result<void>{};
  co_return Err(friendly_ssh_error(lossy_utf8(run->err), host, user, port));
}

Result<Process> spawn_tunnel(const asio::any_io_executor& executor, const std::string& host,
                             const std::string& user, std::uint16_t port, std::uint16_t local_port,
                             const std::string& remote_socket) {
  if (auto valid = check_ssh_target(host, user); !valid) return Err(valid.error());
  ProcessSpec spec =
      ssh_spec(tunnel_args(host, user, port, local_port, remote_socket), std::nullopt);
  // In the app's own process group: a signal that ends the app's group (a
  // session ending, a terminal's interrupt) ends the tunnel too, even when
  // the app has no chance to end it itself.
  spec.group = ProcessGroup::inherit;
  spec.stdout_mode = OutputTarget::null();
  spec.stderr_mode = OutputTarget::null();
  auto child = Process::spawn(executor, spec);
  if (!child) return Err("failed to start SSH tunnel: " + child.error().reason);
  return std::move(*child);
}

std::string friendly_ssh_error(const std::string& stderr_text, const std::string& host,
                               const std::string& user, std::uint16_t port) {
  const std::string text = trim(stderr_text);
  const std::string s = lower(text);
  auto has = [&](std::initializer_list<std::string_view> patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view pattern) {
      return s.find(pattern) != std::string::npos;
    });
  };

  std::string hint;
  if (has({"could not resolve hostname", "name or service not known",
           "nodename nor servname provided"})) {
    hint = fmt::format(
        "Host '{}' could not be resolved. Check the spelling, your DNS, and — for Fly machines — "
        "whether `flyctl wireguard list` shows an active tunnel.",
        host);
  } else if (has({"connection refused"})) {
    hint = fmt::format(
        "Port {} on '{}' refused the connection. Is sshd running there? For Fly: is `fly proxy "
        "22:22 -a <app>` running in another terminal?",
        port, host);
  } else if (has({"connection timed out", "operation timed out"})) {
    hint = fmt::format(
        "Connecting to '{}:{}' timed out. The host is unreachable — check VPN, firewall, or "
        "whether the machine is awake.",
        host, port);
  } else if (has({"network is unreachable"})) {
    hint =
        "Your network can't reach the remote subnet. If you're using Fly, ensure your WireGuard "
        "tunnel is up (`fly wireguard websockets enable`).";
  } else if (has({"remote host identification has changed", "host key verification failed",
                  "possible man-in-the-middle"})) {
    hint = fmt::format(
        "SSH host fingerprint changed since the last connection. This is expected after "
        "rebuilding a Fly machine — delete the stale entry for '{}' from ~/.ssh/known_hosts and "
        "retry. If you did NOT rebuild, treat this as a security warning.",
        host);
  } else if (has({"too many authentication failures"})) {
    hint = fmt::format(
        "SSH tried too many keys before being kicked. Add this to ~/.ssh/config:\n\nHost {}\n  "
        "IdentitiesOnly yes\n  IdentityFile ~/.ssh/<your-key>\n\nThat makes SSH offer ONLY the "
        "right key, not every one in your agent.",
        host);
  } else if (has({"permission denied"}) && has({"publickey", "password"})) {
    hint = fmt::format(
        "'{}@{}' rejected your SSH key. Three common causes:\n  • Your public key isn't in "
        "/home/{}/.ssh/authorized_keys on the remote\n  • Your key has a passphrase — add it to "
        "ssh-agent:  ssh-add ~/.ssh/<key>\n  • You're using the wrong key — set IdentityFile + "
        "IdentitiesOnly in ~/.ssh/config",
        user, host, user);
  } else if (has({"permission denied"})) {
    hint =
        "SSH was denied. Check that your public key is in the remote's ~/.ssh/authorized_keys and "
        "that the file's perms are 600.";
  } else if (has({"kex_exchange_identification", "banner timeout"})) {
    hint = fmt::format(
        "SSH handshake stalled before key exchange. The remote machine '{}' is likely overloaded "
        "(load > 20, OOM, or zombie processes). Try restarting it (`fly machine restart <id>`) "
        "before retrying.",
        host);
  } else if (has({"no matching host key type", "no matching key exchange"})) {
    hint =
        "Your SSH client and the remote can't agree on a cipher. The remote may be running an "
        "ancient sshd. Set `HostKeyAlgorithms +ssh-rsa,ssh-dss` in your ~/.ssh/config for this "
        "host as a workaround.";
  }

  if (hint.empty()) return "SSH failed: " + text;
  return fmt::format("{}\n\nDebug: try `ssh -p {} {}@{} echo ok` directly. Raw error: {}", hint,
                     port, user, host, text);
}

}  // namespace velkor::remote
