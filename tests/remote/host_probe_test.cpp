/*
 * Checks how the probe's text output becomes a host report, and how an installed daemon is
 * verified over ssh. The parser tests feed literal text and need no server. The other tests log in
 * to a test sshd, except the refused login, which aims at a port with no listener. For
 * verification, wrapper scripts stand where the daemon would be installed and append their
 * arguments to a file in the remote home, so a test can compare the exact sequence of status and
 * start calls as well as the result. A daemon started this way outlives the ssh command, so the
 * fixture stops it before the server is torn down.
 */
#include "remote/host_probe.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/port_squatter.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/runtime.h"
#include "util/which.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test::run_awaitable;

// One input covers the line rules: a line splits at its first equals sign (DISTRO keeps
// "deb=ian"), spaces and carriage returns around key and value are dropped, and a repeated key
// takes its last value, so ARCH ends as aarch64. Lines without an equals sign and unknown keys are
// ignored, and the last line needs no newline. A tool counts only when its value is exactly
// "present": "Present" and "yes" both give false.
TEST(ProbeOutput, ReadsKeyValueLines) {
  auto info = parse_probe_output(
      "OS=Linux\r\nARCH=x86_64\r\nARCH = aarch64 \nDISTRO=deb=ian\nno equals sign\n"
      "SUDO=needs-password\nRUST=Present\nNODE=present\r\nGIT=yes\nPYTHON3=present\n"
      "OTHER=1\nSETSID=present");
  ASSERT_TRUE(info) << info.error();
  // An ordered_json keeps insertion order, so comparing the dump pins the order of the keys as
  // well as their names and values.
  nlohmann::ordered_json written = *info;
  EXPECT_EQ(written.dump(),
            R"({"os":"Linux","arch":"aarch64","distro":"deb=ian","sudo":"needspassword",)"
            R"("has_rust":false,"has_node":true,"has_git":false,"has_python3":true,)"
            R"("has_setsid":true})");

  struct Case {
    std::string output;
    std::string field;  // "sudo" or "os"
    std::string value;
  };
  // A sudo value that is unknown or missing falls to "unavailable" and does not fail the parse;
  // only the OS decides whether the host is refused.
  const std::vector<Case> cases = {
      {"OS=Linux\nSUDO=passwordless\n", "sudo", "passwordless"},
      {"OS=Linux\nSUDO=maybe\n", "sudo", "unavailable"},
      {"OS=Linux\n", "sudo", "unavailable"},
      {"OS=  Linux \n", "os", "Linux"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_probe_output(c.output);
    ASSERT_TRUE(parsed) << c.output << parsed.error();
    nlohmann::ordered_json json = *parsed;
    EXPECT_EQ(json[c.field], c.value) << c.output;
  }
}

// The OS must match "Linux" exactly, case included. With empty output the name in the message is
// empty, which leaves two spaces before the parenthesis.
TEST(ProbeOutput, RefusesHostsThatAreNotLinux) {
  struct Case {
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Unsupported remote OS:  (only Linux supported for MVP)."},
      {"OS=linux\n", "Unsupported remote OS: linux (only Linux supported for MVP)."},
      {"OS=Darwin\nARCH=arm64\n", "Unsupported remote OS: Darwin (only Linux supported for MVP)."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_probe_output(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The remote PATH holds only what the probe needs, a `node` and no git,
// python3, sudo or setsid.
class ProbeOnHost : public test::SshdTest {
 protected:
  test::SshdOptions sshd_options() const override {
    // Tools are linked one by one because adding their own directory to the path would bring git,
    // python3 and the rest with it. A tool this machine lacks is skipped, and a link that already
    // exists is left alone, since creating it again would throw.
    for (const char* tool : {"sh", "mktemp", "uname", "cat", "rm"}) {
      auto found = find_executable(tool);
      if (found && !fs::exists(tools / tool)) fs::create_symlink(*found, tools / tool);
    }
    test::write_shell_script(tools / "node", "exit 0\n");
    test::SshdOptions options;
    options.path_dirs = {tools.path()};
    return options;
  }
  // Has to outlive the server, whose PATH points into this directory.
  test::TempDir tools;
};

TEST_F(ProbeOnHost, ReportsWhatTheHostOffers) {
  // cargo counts when it sits in ~/.cargo/bin even off the PATH
  test::write_shell_script(sshd->remote_home() / ".cargo/bin/cargo", "exit 0\n");
  auto info = run_awaitable(remote_ssh_test_impl(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(info) << info.error() << "\n" << sshd->log();
  struct utsname names {};
  ::uname(&names);
  EXPECT_EQ(info->os, "Linux");
  // The test sshd runs on this same machine, so the local uname gives the expected architecture.
  EXPECT_EQ(info->arch, names.machine);
  EXPECT_FALSE(info->distro.empty());
  // With no sudo on the remote PATH the probe still succeeds and reports the mode as unavailable.
  EXPECT_EQ(info->sudo, SudoMode::Unavailable);
  EXPECT_TRUE(info->has_rust);
  EXPECT_TRUE(info->has_node);
  EXPECT_FALSE(info->has_git);
  EXPECT_FALSE(info->has_python3);
  EXPECT_FALSE(info->has_setsid);
}

// Both calls go to the same free port, so their refusals can be compared word for word. Only the
// start of the message is fixed here; rfind with position 0 is a prefix test.
TEST(ProbeOnHostErrors, LoginFailureIsReturnedUnchanged) {
  const std::uint16_t port = test::free_local_port();
  auto info = run_awaitable(remote_ssh_test_impl("127.0.0.1", "nobody", port));
  auto verified = run_awaitable(remote_verify_existing_impl("127.0.0.1", "nobody", port));
  ASSERT_FALSE(info);
  ASSERT_FALSE(verified);
  EXPECT_EQ(info.error().rfind("Port " + std::to_string(port) + " on '127.0.0.1' refused", 0), 0u)
      << info.error();
  EXPECT_EQ(verified.error(), info.error());
}

// The installed daemon executable is the built one, behind a small wrapper
// that notes each call in $HOME/calls and gives the daemon an address of
// its own (`bind`), as the host's own daemon would have at 127.0.0.1:9000.
class VerifyOnHost : public test::SshdTest {
 protected:
  bool share_server() const override { return true; }
  void TearDown() override {
    // A daemon that set-up started runs detached: stop it through its own
    // control command.
    for (const fs::path& wrapper : {on_path(), fallback()}) {
      if (fs::exists(wrapper)) {
        test::run_process({wrapper.string(), "daemon", "stop"}, {{"HOME", home().string()}});
      }
    }
    test::SshdTest::TearDown();
  }
  fs::path home() const { return sshd->remote_home(); }
  fs::path fallback() const { return home() / ".velkor-drom/bin/velkor-drom-daemon"; }
  fs::path on_path() const { return sshd->remote_bin() / "velkor-drom-daemon"; }
  // The wrapper notes its arguments as one line, such as "daemon status", then execs the daemon,
  // so the exit status and output the caller sees are the daemon's own. Installing again at the
  // same path changes the address for the next start.
  void install(const fs::path& at, const std::string& bind) {
    test::write_shell_script(
        at, "echo \"$*\" >> \"$HOME/calls\"\nVELKOR_DROM_BIND=" + test::shell_quote(bind) +
                " exec " + test::shell_quote(VELKOR_DAEMON_BINARY) + " \"$@\"\n");
  }
  // No file means no wrapper has run since the last removal, which reads as an empty string.
  std::string calls() const {
    return fs::exists(home() / "calls") ? test::read_text_file(home() / "calls") : "";
  }
  // Reads the pid file afresh on each call, so it is only meaningful once a daemon has written it.
  // Tests therefore call it after verify() or start_daemon_on_path().
  std::string running_status() const {
    return "running pid=" + test::read_text_file(home() / ".velkor-drom/daemon.pid");
  }
  Result<RemoteVerifyResult> verify() {
    return run_awaitable(remote_verify_existing_impl(sshd->host(), sshd->user(), sshd->port()));
  }
  // The port is free when asked for but is not reserved; the daemon binds it later.
  static std::string free_bind() { return "127.0.0.1:" + std::to_string(test::free_local_port()); }
  // Installs the daemon on the remote PATH and starts it there, unnoted.
  void start_daemon_on_path() {
    install(on_path(), free_bind());
    auto started =
        test::run_process({on_path().string(), "daemon", "start"}, {{"HOME", home().string()}});
    // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // The start above went through the wrapper and was noted. Dropping the file leaves calls()
    // with only what verify() causes.
    fs::remove(home() / "calls");
  }
};

// A single status call settles it: the running daemon is reported with its pid, and the restarted
// flag stays false.
TEST_F(VerifyOnHost, AlreadyRunningIsNotStarted) {
  ASSERT_NO_FATAL_FAILURE(start_daemon_on_path());
  auto result = verify();
  ASSERT_TRUE(result) << result.error() << "\n" << sshd->log();
  EXPECT_EQ(*result, (RemoteVerifyResult{running_status(), false}));
  EXPECT_EQ(calls(), "daemon status\n");
  nlohmann::ordered_json written = *result;
  EXPECT_EQ(written.dump(),
            R"({"daemon_status":")" + running_status() + R"(","restarted_daemon":false})");
}

TEST_F(VerifyOnHost, LoginBannerDoesNotHideARunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(start_daemon_on_path());
  // bash reads this file for commands run over ssh too, so the greeting can arrive ahead of the
  // daemon's status line. The reported status must be that line alone.
  test::write_text_file(home() / ".bashrc", "echo 'Welcome to devbox'\n");
  auto result = verify();
  ASSERT_TRUE(result) << result.error() << "\n" << sshd->log();
  EXPECT_EQ(*result, (RemoteVerifyResult{running_status(), false}));
  EXPECT_EQ(calls(), "daemon status\n");
}

TEST_F(VerifyOnHost, StoppedDaemonIsStartedFromTheInstallPath) {
  const std::string bind = free_bind();
  // Nothing is put on the remote PATH, so the daemon has to be found at its install path. The
  // first status finds it stopped, the start follows, and the second status supplies the pid that
  // is reported.
  install(fallback(), bind);
  auto result = verify();
  ASSERT_TRUE(result) << result.error() << "\n" << sshd->log();
  EXPECT_EQ(*result, (RemoteVerifyResult{running_status(), true}));
  EXPECT_EQ(calls(), "daemon status\ndaemon start\ndaemon status\n");
  // It serves, with the token it wrote in the host's HOME.
  Runtime runtime{RuntimeOptions{1, 0, 1}};
  auto client = std::make_shared<WsClient>();
  test::DaemonLink link(client, runtime.executor(), "ws://" + bind,
                        test::read_text_file(home() / ".velkor-drom/daemon.token"));
  auto pong = run_awaitable(runtime.executor(), client->call(proto::ops::Ping{}));
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, proto::WsResponse::pong());
}

TEST_F(VerifyOnHost, DaemonThatNeverStartsIsAnError) {
  // Its address is taken, or not on this host at all (TEST-NET-1): every
  // start fails, and the error says where and why in the system's words.
  test::PortSquatter taken;
  const struct {
    std::string bind;
    std::string why;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken.port()), "Address already in use"},
      {"192.0.2.1:9000", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    // Each round expects exactly three calls, so the notes of the round before must go first.
    fs::remove(home() / "calls");
    install(on_path(), c.bind);
    auto result = verify();
    ASSERT_FALSE(result);
    const std::string prefix =
        "Daemon could not be started on remote. Last status: stopped. The start said: ";
    EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    // The address and the system's reason come from the daemon's own start output, so the error
    // has to carry that output through to the user.
    EXPECT_NE(result.error().find("cannot listen on " + c.bind + ": " + c.why), std::string::npos)
        << result.error();
    // Reinstalling would not help.
    EXPECT_EQ(result.error().find("Run setup again"), std::string::npos) << result.error();
    EXPECT_EQ(calls(), "daemon status\ndaemon start\ndaemon status\n");
  }

  // Nothing installed: the shell's own complaint becomes the last status.
  fs::remove(on_path());
  // This test installed only on_path(), so with that gone the lookup ends at the install path and
  // the shell's complaint names it. Here reinstalling does help, and the error says so, unlike in
  // the rounds above.
  auto missing = verify();
  ASSERT_FALSE(missing);
  const std::string prefix = "Daemon could not be started on remote. Last status: ";
  EXPECT_EQ(missing.error().rfind(prefix, 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find(fallback().string()), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("Run setup again to reinstall."), std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace velkor::remote
