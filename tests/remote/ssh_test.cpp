#include "remote/ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/process_table.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/ids.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using test::SshdTest;

using test::run_awaitable;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What ssh_args lists for alice@example.org, `port` being "-p" and its
// number, or nothing.
std::vector<std::string> alice_command_args(const std::vector<std::string>& port) {
  std::vector<std::string> args{"-T"};
  args.insert(args.end(), port.begin(), port.end());
  for (const char* option :
       {"BatchMode=yes", "StrictHostKeyChecking=accept-new", "LogLevel=ERROR", "ConnectTimeout=15",
        "ServerAliveInterval=30", "ServerAliveCountMax=10", "ForkAfterAuthentication=no",
        "RemoteCommand=none", "ControlMaster=no", "ControlPersist=no", "SessionType=default",
        "StdinNull=no", "ClearAllForwardings=yes"}) {
    args.push_back("-o");
    args.push_back(option);
  }
  args.push_back("alice@example.org");
  return args;
}

TEST(SshArgs, CommandAndTunnelListsRecordNewHostKeys) {
  EXPECT_EQ(ssh_args("example.org", "alice", 2222), alice_command_args({"-p", "2222"}));
  EXPECT_EQ(tunnel_args("example.org", "alice", 22, 40001, "/home/alice/.velkor-drom/daemon.sock"),
            (std::vector<std::string>{"-N",
                                      "-T",
                                      "-p",
                                      "22",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "LogLevel=INFO",
                                      "-o",
                                      "ConnectTimeout=15",
                                      "-o",
                                      "ServerAliveInterval=15",
                                      "-o",
                                      "ServerAliveCountMax=3",
                                      "-o",
                                      "ForkAfterAuthentication=no",
                                      "-o",
                                      "ExitOnForwardFailure=yes",
                                      "-o",
                                      "ClearAllForwardings=no",
                                      "-o",
                                      "ControlPath=none",
                                      "-L",
                                      "127.0.0.1:40001:/home/alice/.velkor-drom/daemon.sock",
                                      "alice@example.org"}));
}

TEST(SshArgs, PortIsPassedOnlyWhenGiven) {
  EXPECT_EQ(ssh_args("example.org", "alice", 0), alice_command_args({}));
  const auto tunnel =
      tunnel_args("example.org", "alice", 0, 40001, "/home/alice/.velkor-drom/daemon.sock");
  EXPECT_EQ(std::find(tunnel.begin(), tunnel.end(), "-p"), tunnel.end());
}

// An IPv6 address is often written in brackets, as in a URL: ssh gets the
// address alone, as it reads it.
TEST(SshArgs, AnIpv6AddressReachesSshWithoutItsBrackets) {
  const struct {
    const char* host;
    const char* destination;
  } cases[] = {
      {"[::1]", "alice@::1"},
      {"[fd00:77::1]", "alice@fd00:77::1"},
      {"fd00:77::1", "alice@fd00:77::1"},
      {"[fe80::1%eth0]", "alice@fe80::1%eth0"},
      // Not an address in brackets: left as it is.
      {"[devbox]", "alice@[devbox]"},
      {"[]", "alice@[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_args(c.host, "alice", 22).back(), c.destination) << c.host;
    EXPECT_EQ(tunnel_args(c.host, "alice", 22, 40001, "/run/d.sock").back(), c.destination)
        << c.host;
  }
}

TEST(SshTarget, RefusesOptionLikeOrMalformedHostsAndUsers) {
  struct Case {
    std::string host, user;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"example.org", "alice", true},
      {"10.0.0.1", "deploy_user.1", true},
      {"-oProxyCommand=touch /tmp/x", "alice", false},
      {"exa mple", "alice", false},
      {"example.org\n", "alice", false},
      {"exam\tple", "alice", false},
      {std::string("a\x01"), "alice", false},
      {"example.org", "-l", false},
      {"example.org", "root@other", false},
      {"example.org", "al ice", false},
      {"example.org", "alice\r", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_ssh_target(c.host, c.user).has_value(), c.ok) << c.host << " / " << c.user;
  }
  // Refused before ssh runs: the same refusal comes out of every entry point.
  auto exec = run_awaitable(ssh_exec("-oProxyCommand=x", "alice", 22, "true"));
  ASSERT_FALSE(exec);
  EXPECT_TRUE(starts_with(exec.error(), "Refusing SSH host")) << exec.error();
  auto login = run_awaitable(ssh_test("h", "a@b", 22));
  ASSERT_FALSE(login);
  EXPECT_TRUE(starts_with(login.error(), "Refusing SSH user")) << login.error();
  asio::io_context io;
  auto tunnel = spawn_tunnel(io.get_executor(), "h", "-x", 22, 1, "/s");
  ASSERT_FALSE(tunnel);
  EXPECT_TRUE(starts_with(tunnel.error(), "Refusing SSH user")) << tunnel.error();
}

TEST(FriendlySshError, PicksTheFirstMatchingHint) {
  const std::string debug = "\n\nDebug: try `ssh -p 2222 bob@box echo ok` directly. Raw error: ";
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  ssh: connect to host box port 2222: Connection Refused\n",
       "Port 2222 on 'box' refused the connection. Is sshd running there? For Fly: is `fly proxy "
       "22:22 -a <app>` running in another terminal?" +
           debug + "ssh: connect to host box port 2222: Connection Refused"},
      {"bob@box: Permission denied (publickey).",
       "'bob@box' rejected your SSH key. Three common causes:\n  • Your public key isn't in "
       "~/.ssh/authorized_keys of bob on the remote\n  • Your key has a passphrase — add it to "
       "ssh-agent:  ssh-add ~/.ssh/<key>\n  • You're using the wrong key — set IdentityFile + "
       "IdentitiesOnly in ~/.ssh/config" +
           debug + "bob@box: Permission denied (publickey)."},
      {"Permission denied, please try again.",
       "SSH was denied. Check that your public key is in the remote's ~/.ssh/authorized_keys and "
       "that the file's perms are 600." +
           debug + "Permission denied, please try again."},
      // An earlier row wins over a later one.
      {"Connection refused; Permission denied",
       "Port 2222 on 'box' refused the connection. Is sshd running there? For Fly: is `fly proxy "
       "22:22 -a <app>` running in another terminal?" +
           debug + "Connection refused; Permission denied"},
      {"ssh: Could not resolve hostname box: Name or service not known",
       "Host 'box' could not be resolved. Check the spelling, your DNS, and — for Fly machines — "
       "whether `flyctl wireguard list` shows an active tunnel." +
           debug + "ssh: Could not resolve hostname box: Name or service not known"},
      {"connect to host box port 2222: Operation timed out",
       "Connecting to 'box:2222' timed out. The host is unreachable — check VPN, firewall, or "
       "whether the machine is awake." +
           debug + "connect to host box port 2222: Operation timed out"},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nHost key verification failed.",
       "SSH host fingerprint changed since the last connection. This is expected after "
       "rebuilding a Fly machine — delete the stale entry for 'box' from ~/.ssh/known_hosts and "
       "retry. If you did NOT rebuild, treat this as a security warning." +
           debug +
           "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nHost key verification "
           "failed."},
      // Nothing in ssh's words says that a key changed.
      {"Host key verification failed.",
       "SSH could not verify the host key of 'box' or of a jump host on the way there. ssh's own "
       "words below say which host and why." +
           debug + "Host key verification failed."},
      {"Received disconnect: Too many authentication failures",
       "SSH tried too many keys before being kicked. Add this to ~/.ssh/config:\n\nHost box\n  "
       "IdentitiesOnly yes\n  IdentityFile ~/.ssh/<your-key>\n\nThat makes SSH offer ONLY the "
       "right key, not every one in your agent." +
           debug + "Received disconnect: Too many authentication failures"},
      {"kex_exchange_identification: read: Connection reset by peer",
       "SSH handshake stalled before key exchange. The remote machine 'box' is likely overloaded "
       "(load > 20, OOM, or zombie processes). Try restarting it (`fly machine restart <id>`) "
       "before retrying." +
           debug + "kex_exchange_identification: read: Connection reset by peer"},
      {"Unable to negotiate: no matching host key type found",
       "Your SSH client and the remote can't agree on a cipher. The remote may be running an "
       "ancient sshd. Set `HostKeyAlgorithms +ssh-rsa,ssh-dss` in your ~/.ssh/config for this "
       "host as a workaround." +
           debug + "Unable to negotiate: no matching host key type found"},
      {"connect: Network is unreachable",
       "Your network can't reach the remote subnet. If you're using Fly, ensure your WireGuard "
       "tunnel is up (`fly wireguard websockets enable`)." +
           debug + "connect: Network is unreachable"},
      {"something odd\n", "SSH failed: something odd"},
      {"", "SSH failed: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly_ssh_error(c.error, "box", "bob", 2222), c.expected) << c.error;
  }
  // No port given: none is named, and the debug line leaves the choice to ssh.
  EXPECT_EQ(friendly_ssh_error("Connection refused", "box", "bob", 0),
            "The SSH port on 'box' refused the connection. Is sshd running there? For Fly: is "
            "`fly proxy 22:22 -a <app>` running in another terminal?\n\nDebug: try `ssh "
            "bob@box echo ok` directly. Raw error: Connection refused");
}

TEST(SshExec, MissingSshIsReportedAsSuch) {
  test::TempDir empty;
  std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto exec = run_awaitable(ssh_exec("127.0.0.1", "alice", 22, "true"));
  auto login = run_awaitable(ssh_test("127.0.0.1", "alice", 22));
  asio::io_context io;
  auto tunnel = spawn_tunnel(io.get_executor(), "127.0.0.1", "alice", 22, 1, "/s");
  ::setenv("PATH", previous.c_str(), 1);

  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error(),
            "failed to invoke ssh: No such file or directory (is OpenSSH installed?)");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), exec.error());
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "failed to start SSH tunnel: No such file or directory");
}

TEST(SshExec, RefusedPortGivesTheConnectionHint) {
  const std::uint16_t port = test::free_local_port();
  auto result = run_awaitable(ssh_exec("127.0.0.1", "nobody", port, "true"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      starts_with(result.error(), "Port " + std::to_string(port) + " on '127.0.0.1' refused"))
      << result.error();
  EXPECT_NE(result.error().find("Connection refused"), std::string::npos);
}

class SshRunner : public SshdTest {
 protected:
  bool share_server() const override { return true; }
  Result<std::string> exec(const std::string& command, SshExecOptions options = {}) {
    return run_awaitable(
        ssh_exec(sshd->host(), sshd->user(), sshd->port(), command, std::move(options)));
  }
};

TEST_F(SshRunner, ExecReturnsOutputOfOneCommandArgument) {
  // Blanks, both quotes and a line feed reach the remote shell as one text.
  auto out = exec("echo 'a  b'\nprintf '%s\\n' \"c'd\"; echo \"$HOME\"");
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "a  b\nc'd\n" + sshd->remote_home().string() + "\n");

  auto empty = exec("true");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");

  // Standard input bytes reach the remote command and end with EOF.
  SshExecOptions with_input;
  with_input.stdin_data = "secret\nline two";
  auto echoed = exec("cat", with_input);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "secret\nline two");

  // The first contact recorded the host key.
  EXPECT_NE(test::read_text_file(sshd->known_hosts()).find("ssh-ed25519"), std::string::npos);
}

TEST_F(SshRunner, ExecFailuresCarryStatusAndOutput) {
  struct Case {
    std::string command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo ' oops ' >&2; exit 1", "ssh exited with exit status: 1: oops"},
      {"exit 3", "ssh exited with exit status: 3: "},
      {"echo out; echo err >&2; exit 2", "ssh exited with exit status: 2: out\nerr"},
      {"echo out; exit 4", "ssh exited with exit status: 4: out"},
      // A remote 255 is read as ssh's own failure.
      {"echo 'weird failure' >&2; exit 255", "SSH failed: weird failure"},
  };
  for (const auto& c : cases) {
    auto result = exec(c.command);
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), c.error) << c.command;
  }
}

TEST_F(SshRunner, ExecIsCutOffAtItsLimit) {
  // The loop ends by itself once nobody reads its output any more.
  SshExecOptions options;
  options.limit = std::chrono::seconds(1);
  auto result = exec("while echo tick; do sleep 1; done", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The remote command passed its limit of 1s and was stopped. Command was: while echo "
            "tick; do sleep 1; done");
}

// Whether a live process (zombies aside) has `entry` ("NAME=value") in its
// environment.
bool process_with_environment(const std::string& entry) {
  for (const test::ProcessRow& row : test::process_table()) {
    if (row.state == 'Z') continue;
    const std::string text = test::read_proc_file("/proc/" + std::to_string(row.pid) + "/environ");
    if (("\0" + text).find(std::string("\0") + entry + '\0') != std::string::npos) return true;
  }
  return false;
}

TEST_F(SshRunner, CommandPastItsLimitEndsOnTheHostToo) {
  // Neither the command nor what it started reads or writes anything that
  // would tell it that the caller has gone.
  const std::string mark = "VDROM_LINGER=" + new_uuid();
  SshExecOptions options;
  options.limit = std::chrono::seconds(2);
  auto result =
      exec("export " + mark + "\nsleep 600 >/dev/null 2>&1 </dev/null & sleep 600; wait", options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(starts_with(result.error(), "The remote command passed its limit of 2s"))
      << result.error();
  // The host ends them once the call has ended there: wait for that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (process_with_environment(mark) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(process_with_environment(mark));
}

TEST_F(SshRunner, LoginBannerIsNeverPartOfTheAnswer) {
  // The host's start-up file greets every command, once with a line and once
  // without a line feed.
  test::write_text_file(sshd->remote_home() / ".bashrc",
                        "echo 'Welcome to devbox'\nprintf 'Last login: today'\n");
  auto out = exec("printf '%s\\n' '{\"k\":1}'");
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "{\"k\":1}\n");
  auto empty = exec("true");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  // A failure's text carries the command's own output only.
  auto failed = exec("echo out; exit 2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ssh exited with exit status: 2: out");
}

TEST_F(SshRunner, InputOfAnyShapeReachesTheCommandWhole) {
  // A key file starts with dashes, and so may any piece the input travels in:
  // each 16-byte line starts with one, and every piece starts with a line.
  // Quotes, `$(...)`, backquotes, `%`, `\` and non-ASCII are data, never
  // code, and a few MiB arrive whole.
  std::string line = "-a'\"$(x)%\\`y`\xc3\xa9\n";
  ASSERT_EQ(line.size(), 16u);
  std::string bytes = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  bytes.resize(4096, '-');
  while (bytes.size() < (std::size_t{5} << 20)) bytes += line;
  const std::vector<std::string> inputs = {"-", "--", "-n x", bytes};
  for (const std::string& input : inputs) {
    SshExecOptions options;
    options.stdin_data = input;
    auto stored = exec("cat > \"$HOME/input\"", options);
    ASSERT_TRUE(stored) << stored.error();
    const std::string arrived = test::read_text_file(sshd->remote_home() / "input");
    EXPECT_EQ(arrived.size(), input.size()) << input.substr(0, 40);
    EXPECT_TRUE(arrived == input) << input.substr(0, 40);
  }
}

TEST_F(SshRunner, OutputPastTheCapStopsTheCommand) {
  const std::string message = output_cap_error(kRemoteOutputCap);
  EXPECT_EQ(message,
            "The host sent more than 4 MiB of output for one command (the most that is read); the "
            "command was stopped.");
  // Within the cap (with room for the marker line) is read whole.
  const std::size_t most = kRemoteOutputCap - 4096;
  auto within = exec("head -c " + std::to_string(most) + " /dev/zero | tr '\\0' x");
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->size(), most);
  // More than the cap, on either stream, and output without end.
  const std::vector<std::string> commands = {
      "head -c " + std::to_string(kRemoteOutputCap + 1) + " /dev/zero | tr '\\0' x", "yes >&2",
      "yes"};
  for (const std::string& command : commands) {
    auto result = exec(command);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), message) << command;
  }
}

TEST_F(SshRunner, TestLogsInAndExplainsFailures) {
  auto ok = run_awaitable(ssh_test(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(ok) << ok.error() << "\n" << sshd->log();

  // A key the server does not accept.
  test::TempDir keys;
  test::Sshd::generate_key(keys / "other");
  {
    test::SshClientOnPath other(sshd->client_options(keys / "other"));
    auto denied = run_awaitable(ssh_test(sshd->host(), sshd->user(), sshd->port()));
    ASSERT_FALSE(denied);
    EXPECT_TRUE(
        starts_with(denied.error(), "'" + sshd->user() + "@127.0.0.1' rejected your SSH key."))
        << denied.error();
  }
}

TEST_F(SshRunner, ChangedHostKeyIsRefused) {
  // A shared login would skip the host-key check.
  client->end_shared_connections();
  test::TempDir keys;
  test::Sshd::generate_key(keys / "impostor");
  std::string impostor = test::read_text_file(keys / "impostor.pub");
  test::write_text_file(sshd->known_hosts(),
                        "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + impostor);
  auto result = run_awaitable(ssh_test(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_FALSE(result);
  const std::string hint = "SSH host fingerprint changed since the last connection.";
  EXPECT_TRUE(starts_with(result.error(), hint)) << result.error();
  auto exec_result = exec("true");
  ASSERT_FALSE(exec_result);
  EXPECT_TRUE(starts_with(exec_result.error(), hint)) << exec_result.error();
}

// A server that listens on the IPv6 loopback too.
class SshOverIpv6 : public SshdTest {
 protected:
  test::SshdOptions sshd_options() const override {
    test::SshdOptions options;
    options.config_lines = {"ListenAddress ::1"};
    return options;
  }
};

TEST_F(SshOverIpv6, AHostWrittenInBracketsIsReached) {
  for (const char* host : {"::1", "[::1]"}) {
    auto out = run_awaitable(ssh_exec(host, sshd->user(), sshd->port(), "echo ok"));
    ASSERT_TRUE(out) << host << ": " << out.error() << "\n" << sshd->log();
    EXPECT_EQ(*out, "ok\n") << host;
  }
}

// A server of its own: its known-hosts file starts empty.
class SshHops : public SshdTest {};

// The jump host's key is new: it is recorded as the target's would be, and
// no prompt program is ever started, on any hop.
TEST_F(SshHops, JumpHostsAreNonInteractiveAndAcceptNewKeys) {
  client.reset();
  // Another name for the same server, so that ssh sees two hosts.
  const std::string jump = sshd->user() + "@localhost:" + std::to_string(sshd->port());
  test::SshClientOnPath through_jump(sshd->client_options(), {"-o", "ProxyJump=" + jump});
  test::TempDir dir;
  const std::filesystem::path asked = dir / "asked";
  test::write_shell_script(dir / "askpass",
                           "touch " + test::shell_quote(asked.string()) + "\nexit 1\n");
  test::ScopedEnv env;
  env.set("DISPLAY", ":0");
  env.set("SSH_ASKPASS", (dir / "askpass").string());
  env.set("SSH_ASKPASS_REQUIRE", "prefer");

  auto out = run_awaitable(ssh_exec(sshd->host(), sshd->user(), sshd->port(), "echo through"));
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "through\n");
  EXPECT_FALSE(std::filesystem::exists(asked));
  EXPECT_NE(test::read_text_file(sshd->known_hosts()).find(sshd->host_public_key()),
            std::string::npos);
}

// The jump host's key changed, the target's did not: the message names the
// jump host, never tells to delete the target's (good) entry.
TEST_F(SshHops, ChangedKeyOfAJumpHostIsPinnedOnTheJumpHost) {
  client.reset();
  const std::string port = std::to_string(sshd->port());
  test::TempDir keys;
  test::Sshd::generate_key(keys / "impostor");
  test::write_text_file(sshd->known_hosts(), "[127.0.0.1]:" + port + " " + sshd->host_public_key() +
                                                 "\n[localhost]:" + port + " " +
                                                 test::read_text_file(keys / "impostor.pub"));
  const std::string jump = sshd->user() + "@localhost:" + port;
  // The user shares logins through persistent master connections, with
  // which ssh sends a jump host's own words to /dev/null. (The test's client
  // shares none: its folder's name is too long for a socket.)
  test::TempDir sockets;
  test::ScopedEnv long_tmp("TMPDIR", (sockets / std::string(100, 'd')).string());
  std::filesystem::create_directories(sockets / std::string(100, 'd'));
  test::SshClientOnPath through_jump(sshd->client_options(), {"-o", "ProxyJump=" + jump},
                                     "Host *\n  ControlMaster auto\n  ControlPath " +
                                         (sockets / "%C").string() + "\n  ControlPersist 600\n");
  auto out = run_awaitable(ssh_exec(sshd->host(), sshd->user(), sshd->port(), "echo through"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(starts_with(out.error(),
                          "SSH host fingerprint changed since the last connection. This is "
                          "expected after rebuilding a Fly machine — delete the stale entry for "
                          "'[localhost]:" +
                              port + "' from ~/.ssh/known_hosts"))
      << out.error();
  EXPECT_EQ(out.error().find("entry for '127.0.0.1'"), std::string::npos);
}

// No port given: the one the user's SSH configuration names is used.
TEST_F(SshHops, PortComesFromTheConfigurationWhenNoneIsGiven) {
  client.reset();
  test::SshClientOnPath configured(sshd->client_options(), {},
                                   "Port " + std::to_string(sshd->port()) + "\n");
  auto out = run_awaitable(ssh_exec(sshd->host(), sshd->user(), 0, "echo configured"));
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "configured\n");
  auto login = run_awaitable(ssh_test(sshd->host(), sshd->user(), 0));
  EXPECT_TRUE(login) << login.error();
}

// A user's own configuration that asks for a prompt, a terminal, a command
// of its own at login and another port: the runner's command still runs,
// without a prompt, and the new host key is recorded.
TEST_F(SshHops, UsersOwnConfigurationNeitherPromptsNorReplacesTheCommand) {
  client.reset();
  test::SshClientOnPath configured(sshd->client_options(), {},
                                   "Host *\n"
                                   "  BatchMode no\n"
                                   "  StrictHostKeyChecking ask\n"
                                   "  RequestTTY yes\n"
                                   "  RemoteCommand echo hijacked\n"
                                   "  Port 1\n");
  auto out = run_awaitable(ssh_exec(sshd->host(), sshd->user(), sshd->port(), "echo ours"));
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "ours\n");
  auto login = run_awaitable(ssh_test(sshd->host(), sshd->user(), sshd->port()));
  EXPECT_TRUE(login) << login.error();
  EXPECT_NE(test::read_text_file(sshd->known_hosts()).find(sshd->host_public_key()),
            std::string::npos);
}

// Accepts one connection on 127.0.0.1 and echoes what it reads, upper-cased.
// Upper-cases what it reads, on a Unix socket (as the daemon's own is).
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path().c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buffer[256];
      ssize_t n;
      while ((n = ::read(peer, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
        if (::write(peer, buffer, n) != n) break;
      }
      ::close(peer);
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string path() const { return (dir_ / "echo.sock").string(); }

 private:
  test::TempDir dir_;
  int fd_ = -1;
  std::thread thread_;
};

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST_F(SshRunner, TunnelCarriesBytesUntilItsHandleIsDropped) {
  EchoServer server;
  const std::uint16_t local = test::free_local_port();
  asio::io_context io;
  auto tunnel = spawn_tunnel(io.get_executor(), sshd->host(), sshd->user(), sshd->port(), local,
                             server.path());
  ASSERT_TRUE(tunnel) << tunnel.error();

  // The forward exists once ssh has logged in; until then the port refuses.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    fd = connect_local(local);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(fd, 0) << sshd->log();
  const std::string message = "through the tunnel";
  ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  std::string received;
  char buffer[256];
  while (received.size() < message.size()) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, n);
  }
  ::close(fd);
  EXPECT_EQ(received, "THROUGH THE TUNNEL");

  const pid_t pid = tunnel->pid();
  tunnel = Err("dropped");  // kills the child
  // Reaped in the background; the forward's port closes with it.
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && std::chrono::steady_clock::now() < end) {
    int again = connect_local(local);
    closed = again < 0;
    if (again >= 0) ::close(again);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "ssh " << pid << " still forwards";
}

}  // namespace
}  // namespace velkor::remote
