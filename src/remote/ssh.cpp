#include "remote/ssh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The host as ssh takes it. An IPv6 address is often written in brackets
// ("[::1]", "[fd00:77::1]", as in a URL); ssh takes the address alone and
// would look the bracketed text up as a name.
std::string ssh_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = std::string_view(host).substr(1, host.size() - 2);
    if (inner.find(':') != std::string_view::npos &&
        inner.find_first_of("[]") == std::string_view::npos)
      return std::string(inner);
  }
  return host;
}

// "-p N" only when a port was given: otherwise the user's SSH configuration
// (or ssh's default) decides.
void add_port_option(std::vector<std::string>& args, std::uint16_t port) {
  if (port == 0) return;
  args.push_back("-p");
  args.push_back(std::to_string(port));
}

// Options shared by both lists, after the port.
void add_common_options(std::vector<std::string>& args, int alive_interval, int alive_count,
                        std::string_view log_level = "ERROR") {
  for (std::string option : {
           std::string("BatchMode=yes"),
           std::string("StrictHostKeyChecking=accept-new"),
           fmt::format("LogLevel={}", log_level),
           std::string("ConnectTimeout=15"),
           fmt::format("ServerAliveInterval={}", alive_interval),
           fmt::format("ServerAliveCountMax={}", alive_count),
           // The call is this ssh process's own from start to end: a user's
           // setting that sends it into the background would leave the
           // caller with an ssh that already exited, and a forward or a
           // command that nobody ends.
           std::string("ForkAfterAuthentication=no"),
       }) {
    args.push_back("-o");
    args.push_back(std::move(option));
  }
}

// Options that must hold on every hop. ssh hands its -F file, and no -o
// option, to the ssh it starts for a ProxyJump hop, so these live in a file
// of their own that then reads the user's and the system's configuration
// (the first value found for an option wins, as with -o).
constexpr std::string_view kHopOptions =
    "BatchMode yes\n"
    "StrictHostKeyChecking accept-new\n"
    "ConnectTimeout 15\n"
    "LogLevel ERROR\n"
    "Include ~/.ssh/config\n"
    "Include /etc/ssh/ssh_config\n";

// ssh writes the -F path unquoted into the command of a jump hop.
bool plain_path(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
           c == '-';
  });
}

// The options file, written once per process into a private temp folder (and
// again when it went missing); removed when the process ends.
class HopOptionsFile {
 public:
  ~HopOptionsFile() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Result<std::string> path() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!file_.empty() && std::filesystem::is_regular_file(file_, ec)) return file_;
    if (dir_.empty() || !std::filesystem::is_directory(dir_, ec)) {
      const char* tmp = std::getenv("TMPDIR");
      std::string base = tmp && plain_path(tmp) ? std::string(tmp) : std::string("/tmp");
      std::string pattern = base + "/velkor-drom-ssh-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        return Err(fmt::format("cannot create a folder for ssh's options in {}: {}", base,
                               std::strerror(errno)));
      }
      dir_ = pattern;
    }
    const std::string file = dir_ + "/config";
    const std::string part = dir_ + "/config.part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return Err(fmt::format("cannot write ssh's options file: {}", std::strerror(errno)));
    std::string_view rest = kHopOptions;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error = errno;
        ::close(fd);
        return Err(fmt::format("cannot write ssh's options file: {}", std::strerror(error)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (::rename(part.c_str(), file.c_str()) != 0) {
      return Err(fmt::format("cannot write ssh's options file: {}", std::strerror(errno)));
    }
    file_ = file;
    return file_;
  }

 private:
  std::mutex mutex_;
  std::string dir_;
  std::string file_;
};

Result<std::string> hop_options_file() {
  static HopOptionsFile file;
  return file.path();
}

ProcessResult<ProcessSpec> ssh_spec(std::vector<std::string> args,
                                    std::optional<std::size_t> output_cap = kRemoteOutputCap) {
  auto options = hop_options_file();
  if (!options)
    return tl::unexpected(ProcessError{ProcessError::Stage::start, "ssh", options.error()});
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 3);
  spec.argv.push_back("ssh");
  spec.argv.push_back("-F");
  spec.argv.push_back(std::move(*options));
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  // No prompt ever opens, on this hop or any other: ssh must fail instead.
  spec.env["SSH_ASKPASS_REQUIRE"] = "never";
  spec.env_remove = {"SSH_ASKPASS", "DISPLAY"};
  spec.kill_on_drop = true;
  spec.output_limit = output_cap;
  return spec;
}

// The remote command of every script: the login shell, whichever it is,
// only starts `sh`, which reads the script from its standard input.
constexpr std::string_view kRemoteCommand = "sh -s";

// `bytes` as the format of a printf that writes them back exactly: plain
// printable ASCII as it is, every other byte as a three-digit octal escape.
// A leading "-" is escaped too: printf would take the format for an option,
// fail, and write nothing.
std::string printf_format_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    const bool leading_dash = c == '-' && out.empty();
    if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '\'' && c != '%' && !leading_dash) {
      out += c;
    } else {
      out += fmt::format("\\{:03o}", byte);
    }
  }
  return out;
}

// The script fed to `sh`: it prints a marker line, then runs `command`
// in a subshell with `input` (or nothing) on its standard input. `marker`
// is the line's text, which appears nowhere whole in the script (a shell
// that echoes what it runs cannot fake it). The whole script is one group,
// which `sh` reads before it runs any of it, and it exits at the group's
// end: nothing reads the rest of its standard input but the watcher.
//
// The watcher keeps the command from outliving the call. This side holds
// ssh's standard input open until ssh ends; once that input ends on the
// host (ssh was stopped, killed, or lost its connection), the watcher ends
// the session's whole process group there: `sh`, the command and all they
// started that did not leave the group. A command that ends by itself ends
// the watcher first. It reads through a copy of the input on descriptor 3,
// as an asynchronous list's own standard input is /dev/null.
struct FramedCommand {
  std::string marker;
  std::string script;
};

FramedCommand frame_command(const std::string& command, const std::optional<std::string>& input) {
  constexpr std::string_view kPrefix = "___VDROM_ANSWER_";
  constexpr std::size_t kChunk = 4096;
  const std::string rest = new_uuid() + "___";
  std::string script = fmt::format("{{\nprintf '%s%s\\n' '{}' '{}'\n", kPrefix, rest);
  script +=
      "exec 3<&0\n"
      "( while IFS= read -r ___vdrom_line <&3; do :; done; kill -s KILL 0 ) >/dev/null 2>&1 &\n"
      "___vdrom_watcher=$!\n"
      "exec 3<&-\n";
  if (input) {
    // printf is built into sh: the bytes never appear in an argument list.
    script += "{ :\n";
    for (std::size_t at = 0; at < input->size(); at += kChunk) {
      script += "printf '" + printf_format_of(std::string_view(*input).substr(at, kChunk)) + "'\n";
    }
    script += "} 2>/dev/null | (\n" + command + "\n)\n";
  } else {
    script += "(\n" + command + "\n) </dev/null\n";
  }
  script +=
      "___vdrom_status=$?\n"
      "kill \"$___vdrom_watcher\" 2>/dev/null\n"
      "exit \"$___vdrom_status\"\n"
      "}\n";
  return {std::string(kPrefix) + rest, std::move(script)};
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
  std::vector<std::string> args{"-T"};
  add_port_option(args, port);
  add_common_options(args, 30, 10);
  // The command given here runs, whatever the user's configuration says for
  // the host (ssh refuses to run a RemoteCommand and this one both). A
  // master connection the user runs is used, but this ssh never becomes one:
  // a master that persists outlives the call (and ssh then sends a jump
  // host's errors to /dev/null), and one that does not would hold the call
  // open for the user's own sessions. The script goes to the host's shell
  // on standard input, so a setting that closes that input or asks for no
  // session is overridden, and the user's own forwards for the host are not
  // opened by a call that needs none.
  for (const char* option : {"RemoteCommand=none", "ControlMaster=no", "ControlPersist=no",
                             "SessionType=default", "StdinNull=no", "ClearAllForwardings=yes"}) {
    args.push_back("-o");
    args.push_back(option);
  }
  args.push_back(fmt::format("{}@{}", user, ssh_host(host)));
  return args;
}

std::vector<std::string> tunnel_args(const std::string& host, const std::string& user,
                                     std::uint16_t port, std::uint16_t local_port,
                                     const std::string& remote_socket) {
  std::vector<std::string> args{"-N", "-T"};
  add_port_option(args, port);
  // INFO: ssh says at that level alone that a channel of the forward could
  // not be opened (SshErrorOutput sets those lines apart).
  add_common_options(args, 15, 3, "INFO");
  args.push_back("-o");
  args.push_back("ExitOnForwardFailure=yes");
  // The -L below is the point of this ssh: a user's setting that clears
  // forwards given on the command line must not drop it.
  args.push_back("-o");
  args.push_back("ClearAllForwardings=no");
  // The forward must be served by this ssh process itself, never handed to a
  // shared master connection: the client checks whose socket the local port
  // is before it sends the daemon token there.
  args.push_back("-o");
  args.push_back("ControlPath=none");
  args.push_back("-L");
  args.push_back(fmt::format("127.0.0.1:{}:{}", local_port, remote_socket));
  args.push_back(fmt::format("{}@{}", user, ssh_host(host)));
  return args;
}

asio::awaitable<ProcessResult<ScriptRun>> run_remote_script(std::string host, std::string user,
                                                            std::uint16_t port, std::string command,
                                                            SshExecOptions options) {
  if (auto valid = check_ssh_target(host, user); !valid) {
    co_return tl::unexpected(ProcessError{ProcessError::Stage::start, "ssh", valid.error()});
  }
  FramedCommand framed = frame_command(command, options.stdin_data);
  auto args = ssh_args(host, user, port);
  args.emplace_back(kRemoteCommand);
  auto spec = ssh_spec(std::move(args), options.output_cap);
  if (!spec) co_return tl::unexpected(spec.error());
  spec->hold_stdin = true;
  auto executor = co_await asio::this_coro::executor;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.limit);
  std::optional<std::string> script = std::move(framed.script);
  auto run = co_await run_process(executor, std::move(*spec), limit, CancelToken::never(),
                                  std::move(script));
  if (!run) co_return tl::unexpected(run.error());
  ScriptRun result;
  result.status = run->status;
  result.timed_out = run->timed_out;
  result.over_limit = run->over_limit;
  if (auto answer = after_marker(run->out, framed.marker)) result.answer = std::string(*answer);
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  co_return result;
}

asio::awaitable<Result<std::string>> ssh_exec(std::string host, std::string user,
                                              std::uint16_t port, std::string command,
                                              SshExecOptions options) {
  if (auto valid = check_ssh_target(host, user); !valid) co_return Err(valid.error());
  const std::size_t cap = options.output_cap;
  const auto limit = options.limit;
  auto run = co_await run_remote_script(host, user, port, command, std::move(options));
  if (!run) co_return Err(start_failure(run.error()));

  if (run->over_limit) co_return Err(output_cap_error(cap));
  if (run->timed_out) {
    co_return Err(
        fmt::format("The remote command passed its limit of {}s and was stopped. Command was: {}",
                    limit.count(), command));
  }
  const ExitStatus& status = run->status;
  if (status.success()) {
    if (!run->answer) {
      co_return Err(
          "The host's answer did not begin with the line that marks it; `sh` on the host may not "
          "have run the command.");
    }
    co_return lossy_utf8(*run->answer);
  }
  if (status.exited() && status.code == 255) {
    co_return Err(friendly_ssh_error(lossy_utf8(run->err), host, user, port));
  }
  std::string out = trim(lossy_utf8(run->answer.value_or(run->out)));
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
  std::cerr << fmt::format("[ssh_test] binary={} target={}@{}:{}\n", "ssh", user, host, port)
            << std::flush;
  SshExecOptions options;
  options.limit = std::chrono::seconds(30);
  auto run = co_await run_remote_script(host, user, port, "echo ok", std::move(options));
  if (!run) co_return Err(start_failure(run.error()));
  if (run->over_limit) co_return Err(output_cap_error(kRemoteOutputCap));
  if (run->timed_out) {
    const std::string port_option = port == 0 ? "" : fmt::format("-p {} ", port);
    co_return Err(fmt::format(
        "SSH test timed out after 30s. Most likely the port is wrong, the host is unreachable, or "
        "the tunnel is overloaded.\nTry manually: ssh {}{}@{} \"echo ok\"",
        port_option, user, ssh_host(host)));
  }
  if (run->status.success()) co_return Result<void>{};
  co_return Err(friendly_ssh_error(lossy_utf8(run->err), host, user, port));
}

Result<Process> spawn_tunnel(const asio::any_io_executor& executor, const std::string& host,
                             const std::string& user, std::uint16_t port, std::uint16_t local_port,
                             const std::string& remote_socket) {
  if (auto valid = check_ssh_target(host, user); !valid) return Err(valid.error());
  auto spec = ssh_spec(tunnel_args(host, user, port, local_port, remote_socket), std::nullopt);
  if (!spec) return Err("failed to start SSH tunnel: " + spec.error().reason);
  // In a process group of its own: a signal to the app's group (a
  // terminal's interrupt or hang-up, a session's end) leaves the tunnel to
  // the app, which says goodbye to the daemon through it before it ends it.
  // It still ends with the app however the app ends (util/child_table.h).
  spec->group = ProcessGroup::own;
  spec->stdout_mode = OutputTarget::null();
  // Read by `keep_error_output`: ssh's own words when the tunnel fails.
  spec->stderr_mode = OutputTarget::pipe();
  auto child = Process::spawn(executor, *spec);
  if (!child) return Err("failed to start SSH tunnel: " + child.error().reason);
  return std::move(*child);
}

namespace {

// ssh's "channel 3: open failed: connect failed: open failed".
bool is_open_failure(std::string_view line) {
  constexpr std::string_view kChannel = "channel ";
  constexpr std::string_view kFailed = ": open failed: ";
  if (!line.starts_with(kChannel)) return false;
  line.remove_prefix(kChannel.size());
  std::size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) != 0)
    ++digits;
  return digits > 0 && line.substr(digits).starts_with(kFailed);
}

}  // namespace

void SshErrorOutput::keep(std::string_view line) {
  if (is_open_failure(line)) {
    ++open_failures_;
    return;
  }
  // Said at INFO only, and no error.
  if (line.starts_with("Warning: Permanently added ")) return;
  tail_.append(line);
  if (tail_.size() > kKept) tail_.erase(0, tail_.size() - kKept);
}

void SshErrorOutput::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  partial_.append(bytes);
  std::size_t start = 0;
  for (auto lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n', start)) {
    keep(std::string_view(partial_).substr(start, lf + 1 - start));
    start = lf + 1;
  }
  partial_.erase(0, start);
  if (partial_.size() > kKept) {
    keep(partial_);
    partial_.clear();
  }
}

void SshErrorOutput::finish() {
  std::lock_guard lock(mutex_);
  if (!partial_.empty()) keep(partial_);
  partial_.clear();
  finished_ = true;
}

std::string SshErrorOutput::text() const {
  std::lock_guard lock(mutex_);
  return lossy_utf8(tail_ + partial_);
}

std::size_t SshErrorOutput::open_failures() const {
  std::lock_guard lock(mutex_);
  return open_failures_;
}

std::string refused_forward_message(const std::string& remote_socket, bool daemon_listens) {
  constexpr std::string_view kSettings =
      "Forwarding to a Unix socket needs \"AllowStreamLocalForwarding yes\" (or \"local\") in "
      "the host's sshd_config, with no \"DisableForwarding yes\" and, when \"PermitOpen\" is "
      "set there, \"PermitOpen any\"; a \"restrict\" or \"no-port-forwarding\" option on your "
      "key in ~/.ssh/authorized_keys refuses it too";
  if (daemon_listens) {
    return fmt::format(
        "connect failed: the host's sshd refused to forward the connection to the daemon's socket "
        "{}, where the daemon listens. {}. Ask the host's administrator to allow it.",
        remote_socket, kSettings);
  }
  return fmt::format(
      "connect failed: the host's sshd did not open the forward to the daemon's socket {}: "
      "either it refuses to forward to Unix sockets or the daemon no longer listens on that "
      "socket (is it running there?). {}.",
      remote_socket, kSettings);
}

bool SshErrorOutput::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

namespace {

asio::awaitable<void> read_ssh_errors(Process::Pipe pipe, std::shared_ptr<SshErrorOutput> output) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) output->append(std::string_view(buffer, n));
    if (ec) break;
  }
  output->finish();
}

}  // namespace

std::shared_ptr<const SshErrorOutput> keep_error_output(Process& child) {
  auto output = std::make_shared<SshErrorOutput>();
  std::optional<Process::Pipe>& pipe = child.stderr_pipe();
  if (!pipe) {
    output->finish();
    return output;
  }
  auto executor = pipe->get_executor();
  asio::co_spawn(executor, read_ssh_errors(std::move(*pipe), output), asio::detached);
  pipe.reset();
  return output;
}

namespace {

// What ssh said, lower-cased, asked whether it says any of some phrases.
struct SshWords {
  std::string lowered;
  bool has(std::initializer_list<std::string_view> patterns) const {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view pattern) {
      return lowered.find(pattern) != std::string::npos;
    });
  }
};

// The host could not be reached: not resolved, refused, silent, or no route.
std::optional<std::string> ssh_reach_hint(const SshWords& said, const std::string& host,
                                          std::uint16_t port) {
  if (said.has({"could not resolve hostname", "name or service not known",
                "nodename nor servname provided"})) {
    return fmt::format(
        "Host '{}' could not be resolved. Check the spelling, your DNS, and — for Fly machines — "
        "whether `flyctl wireguard list` shows an active tunnel.",
        host);
  }
  if (said.has({"connection refused"})) {
    return fmt::format(
        "{} on '{}' refused the connection. Is sshd running there? For Fly: is `fly proxy "
        "22:22 -a <app>` running in another terminal?",
        port == 0 ? std::string("The SSH port") : fmt::format("Port {}", port), host);
  }
  if (said.has({"connection timed out", "operation timed out"})) {
    return fmt::format(
        "Connecting to '{}' timed out. The host is unreachable — check VPN, firewall, or "
        "whether the machine is awake.",
        port == 0 ? host : fmt::format("{}:{}", host, port));
  }
  if (said.has({"network is unreachable"})) {
    return "Your network can't reach the remote subnet. If you're using Fly, ensure your "
           "WireGuard tunnel is up (`fly wireguard websockets enable`).";
  }
  return std::nullopt;
}

// ssh names the host whose key changed, which may be a jump host on the way:
// the target's own entry is then good and must stay.
std::string changed_key_host(const std::string& text, const std::string& host) {
  constexpr std::string_view kFor = "Host key for ";
  constexpr std::string_view kChanged = " has changed";
  if (auto at = text.find(kFor); at != std::string::npos) {
    at += kFor.size();
    if (auto end = text.find(kChanged, at); end != std::string::npos && end > at)
      return text.substr(at, end - at);
  }
  return host;
}

// The host's key changed, or could not be verified.
std::optional<std::string> ssh_host_key_hint(const SshWords& said, const std::string& text,
                                             const std::string& host) {
  if (said.has({"remote host identification has changed", "possible man-in-the-middle"})) {
    return fmt::format(
        "SSH host fingerprint changed since the last connection. This is expected after "
        "rebuilding a Fly machine — delete the stale entry for '{}' from ~/.ssh/known_hosts and "
        "retry. If you did NOT rebuild, treat this as a security warning.",
        changed_key_host(text, host));
  }
  if (said.has({"host key verification failed"})) {
    // ssh said no more than that: nothing says that a key changed.
    return fmt::format(
        "SSH could not verify the host key of '{}' or of a jump host on the way there. ssh's own "
        "words below say which host and why.",
        host);
  }
  return std::nullopt;
}

// The host turned the user's keys down.
std::optional<std::string> ssh_login_hint(const SshWords& said, const std::string& host,
                                          const std::string& user) {
  if (said.has({"too many authentication failures"})) {
    return fmt::format(
        "SSH tried too many keys before being kicked. Add this to ~/.ssh/config:\n\nHost {}\n  "
        "IdentitiesOnly yes\n  IdentityFile ~/.ssh/<your-key>\n\nThat makes SSH offer ONLY the "
        "right key, not every one in your agent.",
        host);
  }
  if (!said.has({"permission denied"})) return std::nullopt;
  if (said.has({"publickey", "password"})) {
    return fmt::format(
        "'{}@{}' rejected your SSH key. Three common causes:\n  • Your public key isn't in "
        "~/.ssh/authorized_keys of {} on the remote\n  • Your key has a passphrase — add it to "
        "ssh-agent:  ssh-add ~/.ssh/<key>\n  • You're using the wrong key — set IdentityFile + "
        "IdentitiesOnly in ~/.ssh/config",
        user, host, user);
  }
  return "SSH was denied. Check that your public key is in the remote's ~/.ssh/authorized_keys "
         "and that the file's perms are 600.";
}

// The handshake stalled, or the two sides share no algorithm.
std::optional<std::string> ssh_handshake_hint(const SshWords& said, const std::string& host) {
  if (said.has({"kex_exchange_identification", "banner timeout"})) {
    return fmt::format(
        "SSH handshake stalled before key exchange. The remote machine '{}' is likely overloaded "
        "(load > 20, OOM, or zombie processes). Try restarting it (`fly machine restart <id>`) "
        "before retrying.",
        host);
  }
  if (said.has({"no matching host key type", "no matching key exchange"})) {
    return "Your SSH client and the remote can't agree on a cipher. The remote may be running "
           "an ancient sshd. Set `HostKeyAlgorithms +ssh-rsa,ssh-dss` in your ~/.ssh/config for "
           "this host as a workaround.";
  }
  return std::nullopt;
}

}  // namespace

std::string friendly_ssh_error(const std::string& stderr_text, const std::string& host,
                               const std::string& user, std::uint16_t port) {
  const std::string text = trim(stderr_text);
  const SshWords said{lower(text)};
  std::optional<std::string> hint = ssh_reach_hint(said, host, port);
  if (!hint) hint = ssh_host_key_hint(said, text, host);
  if (!hint) hint = ssh_login_hint(said, host, user);
  if (!hint) hint = ssh_handshake_hint(said, host);
  if (!hint) return "SSH failed: " + text;
  const std::string port_option = port == 0 ? "" : fmt::format("-p {} ", port);
  return fmt::format("{}\n\nDebug: try `ssh {}{}@{} echo ok` directly. Raw error: {}", *hint,
                     port_option, user, ssh_host(host), text);
}

}  // namespace velkor::remote
