#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/process_table.h"
#include "support/run_binary.h"
#include "util/process.h"
#include "util/which.h"

extern char** environ;

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWrapperMark = ".ssh-wrapper";
// Where the wrapper's master connections put their sockets, one per target
// (ssh's %C: a hash of local host, host, port and user, 40 hex digits).
constexpr const char* kMuxDir = "mux";
constexpr std::size_t kControlHashLength = 40;
// A master left behind by a test that died ends itself after this idle time.
constexpr int kControlPersistSeconds = 60;

std::string current_user() {
  struct passwd* entry = ::getpwuid(::getuid());
  if (!entry) throw std::runtime_error("sshd fixture: no passwd entry for the current user");
  return entry->pw_name;
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string join_path(const std::vector<fs::path>& dirs) {
  std::string joined;
  for (const auto& dir : dirs) {
    if (!joined.empty()) joined += ':';
    joined += dir.string();
  }
  return joined;
}

// The pid of the master connection listening on `socket`, when one does.
std::optional<pid_t> master_pid(const std::string& ssh, const fs::path& socket) {
  ProcessSpec spec;
  spec.argv = {ssh, "-F", "/dev/null", "-S", socket.string(), "-O", "check", "127.0.0.1"};
  auto run = run_process_sync(spec, std::chrono::seconds(30), CancelToken::never());
  if (!run || !run->status.success()) return std::nullopt;
  // "Master running (pid=1234)"
  const std::string& text = run->err;
  const std::size_t at = text.find("(pid=");
  if (at == std::string::npos) return std::nullopt;
  pid_t pid = 0;
  for (std::size_t i = at + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Runs a user administration command; a busy /etc/passwd lock is tried
// again.
void run_user_admin(const std::vector<std::string>& argv) {
  std::string error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    ProcessSpec spec;
    spec.argv = argv;
    auto run = run_process_sync(spec, std::chrono::seconds(60), CancelToken::never());
    if (run && run->status.success()) return;
    error = run ? run->err : run.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(argv.front() + " failed: " + error);
}

// A user name of up to 32 characters, unique to this server.
std::string new_user_name(const std::string& shell) {
  std::string base = fs::path(shell).filename().string();
  base = base.substr(0, 8);
  static std::atomic<unsigned> serial{0};
  return "vdt-" + base + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

}  // namespace

std::string shell_quote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::uint16_t free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Sshd::available() { return ::access(kProgram, X_OK) == 0; }

bool Sshd::can_make_users(const std::string& shell) {
  return ::geteuid() == 0 && ::access(shell.c_str(), X_OK) == 0 &&
         ::access("/usr/sbin/useradd", X_OK) == 0;
}

void Sshd::generate_key(const fs::path& path) {
  ProcessSpec spec;
  spec.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path.string()};
  auto run = run_process_sync(spec, std::chrono::seconds(60), CancelToken::never());
  if (!run || !run->status.success()) {
    throw std::runtime_error("ssh-keygen failed: " + (run ? run->err : run.error().message()));
  }
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
  user_ = current_user();
  // sshd refuses to start without its privilege separation directory.
  if (!fs::exists("/run/sshd")) {
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  identity_ = dir_ / "id_ed25519";
  known_hosts_ = dir_ / "known_hosts";
  remote_home_ = dir_ / "home";
  config_ = dir_ / "sshd_config";
  log_ = dir_ / "sshd.log";
  fs::create_directories(remote_bin());
  generate_key(dir_ / "host_ed25519");
  generate_key(identity_);
  fs::copy_file(fs::path(identity_.string() + ".pub"), dir_ / "authorized_keys");
  write_text_file(known_hosts_, "");
  if (options_.login_shell) {
    // The user reaches its home and its authorized keys through this folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::permissions(dir_ / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
    user_ = new_user_name(*options_.login_shell);
    // "*": no password can log in, yet the account is not locked ("!"), which
    // sshd would refuse even for a key.
    run_user_admin({"useradd", "--no-create-home", "--home-dir", remote_home_.string(), "--shell",
                    *options_.login_shell, "--user-group", "--password", "*", user_});
    own_user_ = true;
    give_home_to_user();
  }

  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(free_local_port())) return;
  }
  std::string text = log();
  stop();
  if (own_user_) run_user_admin({"userdel", "--force", user_});
  throw std::runtime_error("sshd did not start:\n" + text);
}

bool Sshd::try_start(std::uint16_t port) {
  std::string config;
  config += "Port " + std::to_string(port) + "\n";
  config += "ListenAddress 127.0.0.1\n";
  config += "HostKey " + (dir_ / "host_ed25519").string() + "\n";
  config += "PidFile none\n";
  config += "UsePAM no\n";
  config += "StrictModes no\n";
  config += "PermitRootLogin prohibit-password\n";
  config += "PasswordAuthentication no\n";
  config += "KbdInteractiveAuthentication no\n";
  config += "PubkeyAuthentication yes\n";
  config += "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n";
  config += "AllowTcpForwarding yes\n";
  config += "UseDNS no\n";
  config += "LogLevel INFO\n";
  for (const std::string& line : options_.config_lines) config += line + "\n";
  // sshd runs each session's command through the user's login shell; bash
  // reads the user's ~/.bashrc when sshd starts it as the first shell, which
  // costs seconds per command on a busy machine and lets the user's own set-up
  // into the session. Told that it is not the first shell, it reads nothing.
  config += "SetEnv SHLVL=1\n";
  if (options_.login_shell) {
    // sshd sets PATH after SetEnv; only the user's environment file comes
    // later (see `give_home_to_user`).
    config += "PermitUserEnvironment PATH\n";
  } else if (options_.isolate) {
    std::vector<fs::path> dirs = options_.path_dirs;
    if (dirs.empty()) dirs = {remote_bin(), "/usr/local/bin", "/usr/bin", "/bin"};
    // sshd hands this line to the user's shell with the client's command in
    // SSH_ORIGINAL_COMMAND.
    // The remote HOME's .bashrc, when there, is read first, as bash reads
    // the user's own for a command over ssh: a test can give the host a
    // login banner.
    config += "ForceCommand cd " + shell_quote(remote_home_.string()) +
              " && { [ ! -f .bashrc ] || . ./.bashrc; } && exec env HOME=" +
              shell_quote(remote_home_.string()) + " PATH=" + shell_quote(join_path(dirs)) +
              " /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n";
  }
  write_text_file(config_, config);

  int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open the sshd log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> args = {kProgram, "-D", "-e", "-f", config_.string()};
  std::vector<char*> argv = spawn_strings(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kProgram, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(log_fd);
  if (rc != 0) throw std::runtime_error(std::string("cannot start sshd: ") + std::strerror(rc));
  pid_ = pid;
  port_ = port;

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // ended: most likely the port was taken meanwhile
      return false;
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

Sshd::~Sshd() {
  stop();
  if (own_user_) {
    try {
      run_user_admin({"userdel", "--force", user_});
    } catch (...) {
    }
  }
}

void Sshd::give_home_to_user() const {
  if (!own_user_) return;
  const fs::path environment = remote_home_ / ".ssh/environment";
  if (!fs::exists(environment)) {
    std::vector<fs::path> dirs = options_.path_dirs;
    if (dirs.empty()) dirs = {remote_bin(), "/usr/local/bin", "/usr/bin", "/bin"};
    fs::create_directories(environment.parent_path());
    write_text_file(environment, "PATH=" + join_path(dirs) + "\n");
  }
  run_user_admin({"chown", "-R", "--no-dereference", user_ + ":" + user_, remote_home_.string()});
}

std::string Sshd::log() const {
  try {
    return read_text_file(log_);
  } catch (...) {
    return {};
  }
}

std::string Sshd::host_public_key() const {
  std::string line = read_text_file(dir_ / "host_ed25519.pub");
  // "type base64 comment"
  const std::size_t type_end = line.find(' ');
  const std::size_t key_end = line.find_first_of(" \n", type_end + 1);
  return line.substr(0, key_end);
}

std::vector<std::string> Sshd::client_options(const std::optional<fs::path>& identity) const {
  return {"-F", "/dev/null",
          "-i", identity.value_or(identity_).string(),
          "-o", "IdentitiesOnly=yes",
          "-o", "IdentityAgent=none",
          "-o", "UserKnownHostsFile=" + known_hosts_.string(),
          "-o", "GlobalKnownHostsFile=/dev/null"};
}

SshClientOnPath::SshClientOnPath(const std::vector<std::string>& options,
                                 const std::vector<std::string>& target_options,
                                 const std::string& user_config) {
  // The real client: wrappers of other instances are skipped, so that only
  // this one's options apply.
  std::optional<std::string> ssh;
  const char* search = std::getenv("PATH");
  std::string rest = search ? search : "/bin:/usr/bin";
  while (!ssh) {
    std::size_t colon = rest.find(':');
    std::string dir = rest.substr(0, colon);
    if (!dir.empty() && !fs::exists(fs::path(dir) / kWrapperMark)) {
      ssh = find_executable("ssh", dir);
    }
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  if (!ssh) throw std::runtime_error("ssh is not installed");
  ssh_ = *ssh;
  write_text_file(dir_ / kWrapperMark, "");
  fs::create_directory(dir_ / kMuxDir);

  std::string client = shell_quote(ssh_);
  for (const auto& option : options) client += " " + shell_quote(option);
  // bash, to run the client as plain "ssh": ssh starts the ssh of a jump
  // host by the name it was run as, and so through this wrapper too.
  std::string script = "#!/bin/bash\n";
  // The ssh that ssh starts for a jump host (-W) gets no target options.
  script += "for a in \"$@\"; do\n";
  script += "  case \"$a\" in -W*) exec -a ssh " + client + " -o ControlPath=none \"$@\" ;; esac\n";
  script += "done\n";
  if (!user_config.empty()) {
    // The lines are read as ssh reads ~/.ssh/config: after the command line
    // and after the file a -F names (which replaces the user's file, so it
    // has to include it, as it would have ~/.ssh/config).
    const fs::path lines = dir_ / "user_config";
    write_text_file(lines, user_config);
    script += "given=/dev/null; rest=()\n";
    script += "while [ $# -gt 0 ]; do\n";
    script += "  if [ \"$1\" = -F ] && [ $# -ge 2 ]; then given=$2; shift 2; continue; fi\n";
    script += "  rest+=(\"$1\"); shift\n";
    script += "done\n";
    script +=
        "combined=$(mktemp " + shell_quote((dir_ / "config.XXXXXX").string()) + ") || exit 255\n";
    script += "cat -- \"$given\" " + shell_quote(lines.string()) + " > \"$combined\" || exit 255\n";
    script += "set -- -F \"$combined\" \"${rest[@]}\"\n";
  }
  for (const auto& option : target_options) client += " " + shell_quote(option);
  // A socket path longer than sun_path (with the 17 characters ssh adds
  // while binding it) cannot be shared; such a temp dir runs unshared.
  const std::string control_path = (dir_ / kMuxDir).string() + "/%C";
  if (control_path.size() - 2 + kControlHashLength + 17 < sizeof(sockaddr_un::sun_path)) {
    script += "for a in \"$@\"; do\n";
    script += "  case \"$a\" in -N|-L*|-R*|-D*) exec -a ssh " + client +
              " -o ControlPath=none \"$@\" ;; esac\n";
    script += "done\n";
    script += "exec -a ssh " + client + " -o ControlMaster=auto -o " +
              shell_quote("ControlPath=" + control_path) +
              " -o ControlPersist=" + std::to_string(kControlPersistSeconds) + " \"$@\"\n";
  } else {
    script += "exec -a ssh " + client + " \"$@\"\n";
  }
  write_text_file(dir_ / "ssh", script);
  fs::permissions(dir_ / "ssh", fs::perms::owner_all);
  if (const char* path = std::getenv("PATH")) previous_path_ = path;
  std::string path = dir_.path().string();
  if (previous_path_) path += ":" + *previous_path_;
  ::setenv("PATH", path.c_str(), 1);
}

SshClientOnPath::~SshClientOnPath() {
  try {
    end_shared_connections();
  } catch (...) {
  }
  if (previous_path_) {
    ::setenv("PATH", previous_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::vector<pid_t> SshClientOnPath::shared_connection_pids() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / kMuxDir, ec)) {
    if (auto pid = master_pid(ssh_, entry.path())) pids.push_back(*pid);
  }
  return pids;
}

void SshClientOnPath::end_shared_connections() {
  std::error_code ec;
  std::vector<pid_t> ending;
  for (const auto& entry : fs::directory_iterator(dir_ / kMuxDir, ec)) {
    const fs::path socket = entry.path();
    if (auto pid = master_pid(ssh_, socket)) {
      ProcessSpec spec;
      spec.argv = {ssh_, "-F", "/dev/null", "-S", socket.string(), "-O", "exit", "127.0.0.1"};
      auto run = run_process_sync(spec, std::chrono::seconds(30), CancelToken::never());
      if (run && run->status.success()) ending.push_back(*pid);
    }
  }
  // The master leaves once it has answered; it is not our child, so watch
  // for it to go (or to become a zombie of whoever adopted it).
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (pid_t pid : ending) {
    while (!process_ended(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Sockets of masters that died without tidying up.
  for (const auto& entry : fs::directory_iterator(dir_ / kMuxDir, ec)) fs::remove(entry.path(), ec);
}

namespace {

// The server and client a sharing suite hands from one test to the next.
struct SharedSshd {
  std::unique_ptr<Sshd> sshd;
  std::unique_ptr<SshClientOnPath> client;
};

SharedSshd& shared_sshd() {
  static SharedSshd shared;
  return shared;
}

// Whether `now` is `before` with only lines naming the server's own host key
// added, as a login that records the key leaves the file.
bool only_host_key_added(const std::string& before, const std::string& now, const Sshd& sshd) {
  if (!now.starts_with(before)) return false;
  const std::string key = sshd.host_public_key();
  std::size_t at = before.size();
  while (at < now.size()) {
    std::size_t end = now.find('\n', at);
    if (end == std::string::npos) end = now.size();
    if (end > at && now.substr(at, end - at).find(key) == std::string::npos) return false;
    at = end + 1;
  }
  return true;
}

// Empties `home` but keeps the directory itself (remote sessions start in it).
void empty_remote_home(const Sshd& sshd) {
  for (const auto& entry : fs::directory_iterator(sshd.remote_home())) fs::remove_all(entry.path());
  fs::create_directories(sshd.remote_bin());
  sshd.give_home_to_user();
}

}  // namespace

void SshdTest::SetUp() {
  if (!Sshd::available()) GTEST_SKIP() << Sshd::kProgram << " is not installed";
  if (auto shell = sshd_options().login_shell; shell && !Sshd::can_make_users(*shell)) {
    GTEST_SKIP() << "cannot make a user with login shell " << *shell
                 << " here (needs root and the shell; `make deps` installs the shells)";
  }
  if (share_server()) {
    SharedSshd& shared = shared_sshd();
    // A server made with other options (another login shell) is no stand-in.
    if (shared.sshd && !(shared.sshd->options() == sshd_options())) {
      shared.client.reset();
      shared.sshd.reset();
    }
    sshd = std::move(shared.sshd);
    client = std::move(shared.client);
  }
  if (!sshd) sshd = std::make_unique<Sshd>(sshd_options());
  if (!client) client = std::make_unique<SshClientOnPath>(sshd->client_options());
  if (share_server()) known_hosts_at_start_ = read_text_file(sshd->known_hosts());
}

void SshdTest::TearDown() {
  if (!share_server() || !sshd) {
    client.reset();
    sshd.reset();
    return;
  }
  // Back to the host the test started from.
  if (!only_host_key_added(known_hosts_at_start_, read_text_file(sshd->known_hosts()), *sshd)) {
    if (client) client->end_shared_connections();
    write_text_file(sshd->known_hosts(), known_hosts_at_start_);
  }
  empty_remote_home(*sshd);
  SharedSshd& shared = shared_sshd();
  shared.client = std::move(client);
  shared.sshd = std::move(sshd);
}

void SshdTest::TearDownTestSuite() {
  SharedSshd& shared = shared_sshd();
  shared.client.reset();
  shared.sshd.reset();
}

}  // namespace velkor::test
