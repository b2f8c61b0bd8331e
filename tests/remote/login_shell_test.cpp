// Remote commands against users whose login shell is not bash: each test
// runs once per shell, as a user of its own made for the server.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/daemon_listener_check.h"
#include "remote/host_probe.h"
#include "remote/host_setup.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/quiet_sink.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "terminal/remote_pty_bridge.h"
#include "test_build_paths.h"
#include "util/base64.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::run_awaitable;
using test::write_text_file;
using ::testing::HasSubstr;

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What `od -An -v -tx1` prints for `bytes`.
std::string hex_lines(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned char>(bytes[i]));
    out += byte;
    if (i % 16 == 15 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

class LoginShellTest : public test::SshdTest, public ::testing::WithParamInterface<std::string> {
 protected:
  test::SshdOptions sshd_options() const override {
    test::SshdOptions options;
    options.login_shell = GetParam();
    return options;
  }
  // One server and user per shell serves all of that shell's tests; each
  // test still starts from an empty home.
  bool share_server() const override { return true; }

  fs::path home() const { return sshd->remote_home(); }
  // Files the test wrote under the home belong to the host's user.
  void hand_over() { sshd->give_home_to_user(); }

  Result<std::string> exec(const std::string& command, SshExecOptions options = {}) {
    return run_awaitable(
        ssh_exec(sshd->host(), sshd->user(), sshd->port(), command, std::move(options)));
  }

  // A daemon the test started on the host (as the host's user) is stopped
  // there; should that fail, its pid file names the process to end.
  void TearDown() override {
    if (daemon_on_host) {
      (void)exec("\"$HOME/bin/velkor-drom-daemon\" daemon stop");
      std::error_code ec;
      if (fs::exists(home() / ".velkor-drom/daemon.pid", ec)) {
        const std::string pid = read_text_file(home() / ".velkor-drom/daemon.pid");
        if (pid_t id = static_cast<pid_t>(std::atoll(pid.c_str())); id > 1) ::kill(id, SIGKILL);
      }
    }
    test::SshdTest::TearDown();
  }

  bool daemon_on_host = false;
};

// Serves https://github.com/owner/demo.git, one commit, from a bare
// repository under `root` that the host's user may read: returns the git
// settings that lead the URL there (for the user's .gitconfig).
std::string serve_demo_project(const test::TempDir& root) {
  test::TempGitRepo source;
  source.write_file("README.md", "one\n");
  source.commit("first");
  fs::create_directories(root / "owner");
  test::run_process(
      {"git", "clone", "-q", "--bare", source.path().string(), (root / "owner/demo.git")});
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_read |
                                   fs::perms::others_exec | fs::perms::group_read |
                                   fs::perms::group_exec);
  return "[url \"file://" + root.path().string() +
         "/\"]\n\tinsteadOf = https://github.com/\n"
         "[safe]\n\tdirectory = *\n";
}

// Keeps what a terminal printed, and lets the test wait for a text in it.
class ScreenRecord {
 public:
  terminal::PtySend sender() {
    return [this](const terminal::PtyEvent& event) {
      std::lock_guard lock(mutex_);
      if (event.type == terminal::PtyEvent::Type::Data)
        text_ += base64_decode(event.data).value_or("");
      changed_.notify_all();
    };
  }
  // Whether `needle` showed up within the safety limit.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

TEST_P(LoginShellTest, ScriptsAndTheirInputReachShUntouched) {
  // Quotes, several lines, a brace group, `$HOME` and a here-document: all
  // of it is sh's to read, none the login shell's.
  auto out = exec(
      "A='it'\\''s'\n"
      "if [ -n \"$A\" ]; then { printf '%s|%s\\n' \"$A\" \"$HOME\"; }; fi\n"
      "cat <<'EOF'\n"
      "!$ `x` $(y) %d\n"
      "EOF");
  ASSERT_TRUE(out) << out.error() << "\n" << sshd->log();
  EXPECT_EQ(*out, "it's|" + home().string() + "\n!$ `x` $(y) %d\n");

  // Input bytes of every kind reach the command's standard input exactly.
  std::string bytes = "secret 'q' \"d\" \\ % $HOME\n";
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  SshExecOptions with_input;
  with_input.stdin_data = bytes;
  auto echoed = exec("od -An -v -tx1", with_input);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, hex_lines(bytes));

  // The command's status is sh's.
  auto failed = exec("echo out; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ssh exited with exit status: 3: out");
}

TEST_P(LoginShellTest, HostProbeAndDaemonCheckRunThroughSh) {
  auto probe = run_awaitable(remote_ssh_test_impl(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->os, "Linux");
  EXPECT_TRUE(probe->has_git);

  // The token read before a tunneled connect.
  write_text_file(home() / ".velkor-drom/daemon.token", "feedface\n");
  hand_over();
  auto answer = exec(daemon_check_command());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "___VDROM_DAEMON_CHECK___\nsocket " + home().string() +
                         "/.velkor-drom/daemon.sock\nnosocket\ntoken\nfeedface\n");
}

TEST_P(LoginShellTest, CredentialFileIsUploadedWithMode600) {
  test::TempDir local;
  const std::string content = R"({"claudeAiOauth":{"accessToken":"sk-'$x'"}})";
  write_text_file(local / ".claude/.credentials.json", content);
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  test::ScopedEnv home_env("HOME", local.path().string());

  auto result = run_awaitable(remote_sync_credentials(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token_kind, "oauth");
  EXPECT_EQ(read_text_file(home() / ".claude/.credentials.json"), content);
  EXPECT_EQ(file_mode(home() / ".claude/.credentials.json"), 0600u);
}

// Stands in for curl: answers with $HOME/curl_response.
constexpr const char* kCurlAnswer = R"(cat > /dev/null
cat "$HOME/curl_response"
)";

TEST_P(LoginShellTest, TokenProfileWithEscapesIsReadWhole) {
  test::write_shell_script(sshd->remote_bin() / "curl", kCurlAnswer);
  // A profile whose text holds the two characters \ and n.
  write_text_file(home() / "curl_response",
                  "HTTP/2 200\r\nx-oauth-scopes: repo\r\n\r\n"
                  R"({"login":"octo","bio":"line one\nline two \\ end"})"
                  "\n___VDROM_STATUS___200\n");
  hand_over();
  auto info =
      run_awaitable(remote_set_github_pat(sshd->host(), sshd->user(), sshd->port(), "ghp_abc123"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->login, "octo");
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json"), R"({"GITHUB_TOKEN":"ghp_abc123"})");
}

TEST_P(LoginShellTest, CredentialStepConfiguresGitOnlyOnceTheTokenIsStored) {
  test::TempDir bare_root;
  const std::string rewrite = serve_demo_project(bare_root);
  write_text_file(home() / ".gitconfig", rewrite);
  write_text_file(home() / ".velkor-drom/env.json", R"({"GITHUB_TOKEN":"ghp_tok"})");

  // The store cannot be written: git is not pointed at it.
  fs::create_directories(home() / ".git-credentials");
  hand_over();
  auto refused = run_awaitable(remote_clone_project(sshd->host(), sshd->user(), sshd->port(),
                                                    "https://github.com/owner/demo.git", "demo"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Failed to configure git credentials: "));
  EXPECT_EQ(read_text_file(home() / ".gitconfig"), rewrite);

  // Then it can: the token is stored, git points at it, and the clone runs.
  fs::remove(home() / ".git-credentials");
  auto cloned = run_awaitable(remote_clone_project(sshd->host(), sshd->user(), sshd->port(),
                                                   "https://github.com/owner/demo.git", "demo"));
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_TRUE(cloned->freshly_cloned);
  EXPECT_EQ(read_text_file(home() / ".git-credentials"), "https://x:ghp_tok@github.com\n");
  EXPECT_THAT(read_text_file(home() / ".gitconfig"), HasSubstr("helper = store"));
}

TEST_P(LoginShellTest, FailedGitSettingTakesTheStoredTokenBack) {
  write_text_file(home() / ".velkor-drom/env.json", R"({"GITHUB_TOKEN":"ghp_tok"})");
  write_text_file(home() / ".git-credentials", "https://me:other@example.org\n");
  // git cannot write its global settings: another git holds their lock.
  write_text_file(home() / ".gitconfig.lock", "");
  hand_over();
  auto refused = run_awaitable(remote_clone_project(sshd->host(), sshd->user(), sshd->port(),
                                                    "https://github.com/owner/demo.git", "demo"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("Failed to configure git credentials: "));
  EXPECT_EQ(read_text_file(home() / ".git-credentials"), "https://me:other@example.org\n");
  EXPECT_FALSE(fs::exists(home() / ".gitconfig"));
}

// A new host as a user meets it: probed, the daemon started there, a
// project cloned, the window connected through the tunnel, and a terminal
// that runs the user's own shell in the clone.
TEST_P(LoginShellTest, HostIsSetUpClonedConnectedAndRunsATerminal) {
  test::TempDir bare_root;
  write_text_file(home() / ".gitconfig", serve_demo_project(bare_root));
  write_text_file(home() / ".velkor-drom/env.json", R"({"GITHUB_TOKEN":"ghp_tok"})");
  // A zsh user has a start-up file (else zsh asks to write one first); and
  // every shell's start-up files talk before each command.
  write_text_file(home() / ".zshrc", "");
  for (const char* file : {".zshenv", ".cshrc", ".bashrc", ".config/fish/config.fish"})
    write_text_file(home() / file, "echo 'hello from the start-up file'\n");
  // The daemon under test, on a port of its own (others may use the default).
  test::write_shell_script(sshd->remote_bin() / "velkor-drom-daemon",
                           "VELKOR_DROM_BIND=127.0.0.1:" + std::to_string(test::free_local_port()) +
                               " exec " + test::shell_quote(VELKOR_DAEMON_BINARY) + " \"$@\"\n");
  hand_over();

  auto probe = run_awaitable(remote_ssh_test_impl(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(probe) << probe.error() << "\n" << sshd->log();
  EXPECT_TRUE(probe->has_git);

  daemon_on_host = true;
  auto verified =
      run_awaitable(remote_verify_existing_impl(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->restarted_daemon);

  auto cloned = run_awaitable(remote_clone_project(sshd->host(), sshd->user(), sshd->port(),
                                                   "https://github.com/owner/demo.git", "demo"));
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_TRUE(cloned->freshly_cloned);
  EXPECT_EQ(read_text_file(home() / "repos/demo/README.md"), "one\n");

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  auto on_runtime = [&runtime](auto task) {
    return run_awaitable(runtime.executor(), std::move(task), std::chrono::seconds(60));
  };
  auto window = std::make_shared<WsClient>();
  auto bridge = std::make_shared<terminal::RemotePtyBridge>();
  window->set_event_observer([bridge](std::string_view name, const nlohmann::json& payload) {
    bridge->on_event(name, payload);
  });
  VoidResult connected = on_runtime(
      window->connect_tunneled(test::quiet_sink(), sshd->host(), sshd->user(), sshd->port(), 0));
  ASSERT_TRUE(connected) << connected.error() << "\n" << sshd->log();

  proto::ops::PtySpawn spawn;
  spawn.cwd = (home() / "repos/demo").string();
  spawn.rows = 24;
  spawn.cols = 80;
  ScreenRecord screen;
  auto id = on_runtime(terminal::pty_spawn_remote(window, bridge, spawn, screen.sender()));
  ASSERT_TRUE(id) << id.error();
  // Only the shell's answer joins the two halves; the echoed input keeps
  // its quotes.
  auto typed = on_runtime(window->call(proto::ops::PtyWrite{*id, base64_encode("echo ab''cd\r")}));
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(screen.wait_for("abcd")) << screen.text();
  auto killed = on_runtime(window->call(proto::ops::PtyKill{*id}));
  EXPECT_TRUE(killed) << killed.error();
  on_runtime(window->disconnect());
  runtime.shutdown();
}

std::string shell_name(const ::testing::TestParamInfo<std::string>& info) {
  return fs::path(info.param).filename().string();
}

// A suite per shell: its tests run one after another on that shell's
// server, and the shells' suites can run side by side.
INSTANTIATE_TEST_SUITE_P(Bash, LoginShellTest, ::testing::Values("/bin/bash"), shell_name);
INSTANTIATE_TEST_SUITE_P(Fish, LoginShellTest, ::testing::Values("/usr/bin/fish"), shell_name);
INSTANTIATE_TEST_SUITE_P(Tcsh, LoginShellTest, ::testing::Values("/usr/bin/tcsh"), shell_name);
INSTANTIATE_TEST_SUITE_P(Zsh, LoginShellTest, ::testing::Values("/usr/bin/zsh"), shell_name);
INSTANTIATE_TEST_SUITE_P(Dash, LoginShellTest, ::testing::Values("/usr/bin/dash"), shell_name);

}  // namespace
}  // namespace velkor::remote
