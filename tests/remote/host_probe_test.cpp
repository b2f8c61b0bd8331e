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

#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/which.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using test::run_awaitable;


TEST(ProbeOutput, ReadsKeyValueLines) {
  auto info = parse_probe_output(
      "OS=Linux\r\nARCH=x86_64\r\nARCH = aarch64 \nDISTRO=deb=ian\nno equals sign\n"
      "SUDO=needs-password\nRUST=Present\nNODE=present\r\nGIT=yes\nPYTHON3=present\n"
      "OTHER=1\nSETSID=present");
  ASSERT_TRUE(info) << info.error();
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
    for (const char* tool : {"mktemp", "uname", "cat", "rm"}) {
      auto found = find_executable(tool);
      if (found && !fs::exists(tools / tool)) fs::create_symlink(*found, tools / tool);
    }
    test::write_shell_script(tools / "node", "exit 0\n");
    test::SshdOptions options;
    options.path_dirs = {tools.path()};
    return options;
  }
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
  EXPECT_EQ(info->arch, names.machine);
  EXPECT_FALSE(info->distro.empty());
  EXPECT_EQ(info->sudo, SudoMode::Unavailable);
  EXPECT_TRUE(info->has_rust);
  EXPECT_TRUE(info->has_node);
  EXPECT_FALSE(info->has_git);
  EXPECT_FALSE(info->has_python3);
  EXPECT_FALSE(info->has_setsid);
}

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

// A stand-in for the installed daemon executable: `daemon status` answers
// from files in its HOME, `daemon start` marks it running when allowed.
const char* kStandIn = R"SH(echo "$*" >> "$HOME/calls"
case "$2" in
  status)
    if [ -f "$HOME/running" ]; then printf '  running pid=4242\n'
    else cat "$HOME/stopped" 2>/dev/null || echo stopped; fi ;;
  start)
    if [ -f "$HOME/can-start" ]; then touch "$HOME/running"; echo "daemon started (PID 4242)"
    else echo "daemon failed to start" >&2; exit 1; fi ;;
esac
)SH";

class VerifyOnHost : public test::SshdTest {
 protected:
  fs::path home() const { return sshd->remote_home(); }
  fs::path fallback() const { return home() / ".velkor-drom/bin/velkor-drom-daemon"; }
  fs::path on_path() const { return sshd->remote_bin() / "velkor-drom-daemon"; }
  std::string calls() const {
    return fs::exists(home() / "calls") ? test::read_text_file(home() / "calls") : "";
  }
  Result<RemoteVerifyResult> verify() {
    return run_awaitable(remote_verify_existing_impl(sshd->host(), sshd->user(), sshd->port()));
  }
};

TEST_F(VerifyOnHost, AlreadyRunningIsNotStarted) {
  test::write_shell_script(on_path(), kStandIn);
  test::write_text_file(home() / "running", "");
  auto result = verify();
  ASSERT_TRUE(result) << result.error() << "\n" << sshd->log();
  EXPECT_EQ(*result, (RemoteVerifyResult{"running pid=4242", false}));
  EXPECT_EQ(calls(), "daemon status\n");
  nlohmann::ordered_json written = *result;
  EXPECT_EQ(written.dump(), R"({"daemon_status":"running pid=4242","restarted_daemon":false})");
}

TEST_F(VerifyOnHost, StoppedDaemonIsStartedFromTheInstallPath) {
  test::write_shell_script(fallback(), kStandIn);
  test::write_text_file(home() / "can-start", "");
  auto result = verify();
  ASSERT_TRUE(result) << result.error() << "\n" << sshd->log();
  EXPECT_EQ(*result, (RemoteVerifyResult{"running pid=4242", true}));
  EXPECT_EQ(calls(), "daemon status\ndaemon start\ndaemon status\n");
}

TEST_F(VerifyOnHost, DaemonThatNeverStartsIsAnError) {
  test::write_shell_script(on_path(), kStandIn);
  test::write_text_file(home() / "stopped", "stopped stale_pid=7\n");
  auto result = verify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Daemon could not be started on remote. Last status: stopped stale_pid=7. Run setup "
            "again to reinstall.");
  EXPECT_EQ(calls(), "daemon status\ndaemon start\ndaemon status\n");

  // Nothing installed: the shell's own complaint becomes the last status.
  fs::remove(on_path());
  auto missing = verify();
  ASSERT_FALSE(missing);
  const std::string prefix = "Daemon could not be started on remote. Last status: ";
  EXPECT_EQ(missing.error().rfind(prefix, 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find(fallback().string()), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velkor::remote
