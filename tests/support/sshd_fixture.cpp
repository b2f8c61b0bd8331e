#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "util/process.h"
#include "util/which.h"

extern char** environ;

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWrapperMark = ".ssh-wrapper";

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

void Sshd::generate_key(const fs::path& path) {
  ProcessSpec spec;
  spec.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path.string()};
  auto run = run_process_sync(spec, std::chrono::seconds(60));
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

  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(free_local_port())) return;
  }
  std::string text = log();
  stop();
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
  if (options_.isolate) {
    std::vector<fs::path> dirs = options_.path_dirs;
    if (dirs.empty()) dirs = {remote_bin(), "/usr/local/bin", "/usr/bin", "/bin"};
    // sshd hands this line to the user's shell with the client's command in
    // SSH_ORIGINAL_COMMAND.
    config += "ForceCommand cd " + shell_quote(remote_home_.string()) +
              " && exec env HOME=" + shell_quote(remote_home_.string()) +
              " PATH=" + shell_quote(join_path(dirs)) + " /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n";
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
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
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

Sshd::~Sshd() { stop(); }

std::string Sshd::log() const {
  try {
    return read_text_file(log_);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> Sshd::client_options(const std::optional<fs::path>& identity) const {
  return {"-F", "/dev/null",
          "-i", identity.value_or(identity_).string(),
          "-o", "IdentitiesOnly=yes",
          "-o", "IdentityAgent=none",
          "-o", "UserKnownHostsFile=" + known_hosts_.string(),
          "-o", "GlobalKnownHostsFile=/dev/null"};
}

SshClientOnPath::SshClientOnPath(const std::vector<std::string>& options) {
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
  write_text_file(dir_ / kWrapperMark, "");
  std::string script = "#!/bin/sh\nexec " + shell_quote(*ssh);
  for (const auto& option : options) script += " " + shell_quote(option);
  script += " \"$@\"\n";
  write_text_file(dir_ / "ssh", script);
  fs::permissions(dir_ / "ssh", fs::perms::owner_all);
  if (const char* path = std::getenv("PATH")) previous_path_ = path;
  std::string path = dir_.path().string();
  if (previous_path_) path += ":" + *previous_path_;
  ::setenv("PATH", path.c_str(), 1);
}

SshClientOnPath::~SshClientOnPath() {
  if (previous_path_) {
    ::setenv("PATH", previous_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void SshdTest::SetUp() {
  if (!Sshd::available()) GTEST_SKIP() << Sshd::kProgram << " is not installed";
  sshd = std::make_unique<Sshd>(sshd_options());
  client = std::make_unique<SshClientOnPath>(sshd->client_options());
}

void SshdTest::TearDown() {
  client.reset();
  sshd.reset();
}

}  // namespace velkor::test
