// A real OpenSSH server on a free port of 127.0.0.1 for tests, with its own
// generated host key, a generated user key that it accepts for the current
// user, and its own known-hosts file for the client side.
//
// With `isolate` set (the default) every session command runs in a private
// remote HOME (`remote_home()`) with a PATH of the test's choice, so remote
// scripts see only what the test put there. A `.bashrc` there is read before
// each command, as a login shell reads its start-up file, so a banner it
// prints comes before every command's output. Port forwarding is allowed.
//
// `SshClientOnPath` puts an `ssh` wrapper first on PATH for its lifetime:
// it runs the real client with this server's identity and known-hosts file,
// so code that starts `ssh` by name reaches the server unchanged. The
// wrapper shares one login per target among the commands it runs (a master
// connection: ControlMaster=auto, ControlPersist), because a login costs
// seconds on a busy machine; port forwards (-N, -L, -R, -D, -W) still get a
// connection of their own so that they end with their process. The first
// command that logs in, with the caller's own options, becomes the master,
// so host-key recording and login failures look as they do without the
// wrapper. A shared connection skips authentication and the host-key check:
// a test that changes the server's keys or the known-hosts file after a
// login calls `end_shared_connections()` first. The destructor ends every
// master it started.
//
// The destructor stops and reaps sshd and removes every file. Use from the
// test's thread. `SshdTest` is a GoogleTest fixture that skips the test when
// /usr/sbin/sshd is not installed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velkor::test {

struct SshdOptions {
  bool isolate = true;
  // The remote PATH when isolated; default: remote_bin(), /usr/local/bin,
  // /usr/bin, /bin.
  std::vector<std::filesystem::path> path_dirs;
  // A login shell (e.g. "/usr/bin/fish"): the server then logs in a user of
  // its own, made for it with that shell and remote_home() as its home, and
  // the shell runs each command as sshd hands it over (nothing of the
  // fixture's own runs before it). The remote PATH is as when isolated.
  // Needs root; see `Sshd::can_make_users`.
  std::optional<std::string> login_shell;
  // Lines added to the server's configuration (a setting that refuses
  // something, say).
  std::vector<std::string> config_lines;

  bool operator==(const SshdOptions&) const = default;
};

class Sshd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/sshd";
  static bool available();
  // Whether a user with `shell` as login shell can be made here (root, and
  // the shell installed).
  static bool can_make_users(const std::string& shell);

  // Starts sshd and waits until it accepts connections; throws
  // std::runtime_error (with sshd's log) when it cannot.
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // The listening server's process (a test may stop it for a while).
  pid_t pid() const { return pid_; }
  const std::string& user() const { return user_; }
  const std::filesystem::path& identity() const { return identity_; }
  const std::filesystem::path& known_hosts() const { return known_hosts_; }
  const SshdOptions& options() const { return options_; }
  // The HOME of remote commands, and a directory on their PATH (when isolated).
  const std::filesystem::path& remote_home() const { return remote_home_; }
  std::filesystem::path remote_bin() const { return remote_home_ / "bin"; }
  // The server's log so far (for failure messages).
  std::string log() const;
  // The server's host key as a known-hosts file holds it: "type base64".
  std::string host_public_key() const;
  // With a login shell: hands everything under remote_home() to its user
  // (files a test wrote there are root's otherwise), and puts the remote
  // PATH into its ~/.ssh/environment when that is missing. Without: nothing.
  void give_home_to_user() const;

  // Client options that reach this server: no user config, this identity
  // only, this known-hosts file.
  std::vector<std::string> client_options(
      const std::optional<std::filesystem::path>& identity = std::nullopt) const;

  // Generates an Ed25519 key pair at `path` (and `path`.pub) that this
  // server does not accept.
  static void generate_key(const std::filesystem::path& path);

 private:
  bool try_start(std::uint16_t port);
  void stop();

  TempDir dir_;
  std::string user_;
  std::filesystem::path identity_, known_hosts_, remote_home_, config_, log_;
  SshdOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool own_user_ = false;  // user_ was made for this server
};

class SshClientOnPath {
 public:
  // `target_options` go to every command but the ssh started for a jump
  // host (-W), as options of ~/.ssh/config for the target host would.
  // `user_config` (config file text) is read by every command but the jump
  // host's as ~/.ssh/config is: after the command line's options, so a
  // command-line option wins over it.
  explicit SshClientOnPath(const std::vector<std::string>& options,
                           const std::vector<std::string>& target_options = {},
                           const std::string& user_config = {});
  ~SshClientOnPath();
  SshClientOnPath(const SshClientOnPath&) = delete;
  SshClientOnPath& operator=(const SshClientOnPath&) = delete;

  // Ends the shared master connections and waits until their processes are
  // gone; the next command logs in afresh.
  void end_shared_connections();
  // The process ids of the master connections running now.
  std::vector<pid_t> shared_connection_pids() const;

 private:
  TempDir dir_;
  std::string ssh_;
  std::optional<std::string> previous_path_;
};

// A free TCP port on 127.0.0.1 (nothing listens there once this returns).
std::uint16_t free_local_port();

// Quotes `value` for a POSIX shell.
std::string shell_quote(const std::string& value);

// Skips when sshd is missing (or, for a login shell, when no user can be
// made with it); otherwise `sshd` runs for the whole test and
// its client is on PATH. Override `sshd_options()` to change the server.
//
// A suite whose tests need no server of their own overrides
// `share_server()`: the suite's first test starts the server and the client,
// the following ones take them over, and they end after the suite's last
// test (starting sshd and logging in cost seconds on a busy machine); a test
// whose `sshd_options()` differ from the shared server's starts its own. Each
// test still starts from the same host: after it, the remote HOME is emptied
// (with an empty remote_bin()), and a known-hosts file the test changed in
// any other way than a login adding the server's own host key gets its old
// content back, with the shared logins ended. A test that changes the known-hosts file
// itself ends the shared logins first (see `SshClientOnPath`).
class SshdTest : public ::testing::Test {
 public:
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;
  virtual SshdOptions sshd_options() const { return {}; }
  virtual bool share_server() const { return false; }

  std::unique_ptr<Sshd> sshd;
  std::unique_ptr<SshClientOnPath> client;

 private:
  std::string known_hosts_at_start_;
};

}  // namespace velkor::test
