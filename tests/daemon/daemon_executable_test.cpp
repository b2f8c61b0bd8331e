// The daemon executable, `velkor-drom-daemon`: what a host without a desktop
// runs. It links no GTK, WebKit or JavaScriptCore, has only the daemon roles
// and starts itself again for `daemon start`.
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_daemon.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"

namespace {

namespace fs = std::filesystem;
using velkor::test::run_daemon_binary;
using velkor::test::run_process;
using velkor::test::TempHome;

// Library names of the desktop stack: GTK and GDK, WebKitGTK, its
// JavaScriptCore.
const std::vector<std::string> kDisplayLibraries = {"libgtk-", "libgdk-", "libwebkit2gtk",
                                                    "libjavascriptcoregtk"};

// The lines of `text` that name a display library.
std::string display_library_lines(const std::string& text) {
  std::istringstream lines(text);
  std::string line, found;
  while (std::getline(lines, line)) {
    for (const auto& name : kDisplayLibraries) {
      if (line.find(name) != std::string::npos) {
        found += line + "\n";
        break;
      }
    }
  }
  return found;
}

TEST(DaemonExecutable, NeedsNoDisplayLibraries) {
  // Everything the loader would map, directly needed or not.
  auto daemon = run_process({"ldd", VELKOR_DAEMON_BINARY});
  ASSERT_EQ(daemon.status, 0) << daemon.err;
  EXPECT_NE(daemon.out.find("libc.so"), std::string::npos) << daemon.out;
  EXPECT_EQ(display_library_lines(daemon.out), "");
  // The ELF's own list of needed libraries.
  auto needed = run_process({"readelf", "-d", "-W", VELKOR_DAEMON_BINARY});
  ASSERT_EQ(needed.status, 0) << needed.err;
  EXPECT_NE(needed.out.find("(NEEDED)"), std::string::npos) << needed.out;
  EXPECT_EQ(display_library_lines(needed.out), "");

  // The same look at the desktop executable does find them.
  auto desktop = run_process({"ldd", VELKOR_BINARY});
  ASSERT_EQ(desktop.status, 0) << desktop.err;
  EXPECT_NE(display_library_lines(desktop.out).find("libgtk-3"), std::string::npos);
  EXPECT_NE(display_library_lines(desktop.out).find("libwebkit2gtk"), std::string::npos);
}

TEST(DaemonExecutable, ARunningDaemonHasNoDisplayLibraryMapped) {
  velkor::test::DaemonProcess daemon;
  const fs::path proc = fs::path("/proc") / std::to_string(daemon.pid());
  EXPECT_EQ(fs::read_symlink(proc / "exe"), fs::canonical(VELKOR_DAEMON_BINARY));
  const std::string maps = velkor::test::read_text_file(proc / "maps");
  EXPECT_NE(maps.find("libc.so"), std::string::npos);
  EXPECT_EQ(display_library_lines(maps), "");
}

TEST(DaemonExecutable, HasTheDaemonRolesOnly) {
  TempHome home;
  const std::string log_path = (home.path() / ".velkor-drom" / "daemon.log").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // empty: stdout empty
    std::string err_has;  // empty: stderr empty
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "velkor-drom-daemon", ""},
      {{"help", "daemon"}, 0, "Print the daemon log file to stdout", ""},
      {{"daemon", "status"}, 0, "stopped\n", ""},
      {{"daemon", "logs"}, 0, "no log file at " + log_path + "\n", ""},
      // No desktop, no worker, and no default role.
      {{}, 2, "", "daemon"},
      {{"app"}, 2, "", "app"},
      {{"worker", "--id", "7"}, 2, "", "worker"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = run_daemon_binary(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
  // The help names no desktop role.
  auto help = run_daemon_binary({"--help"});
  EXPECT_EQ(help.out.find("desktop"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("worker"), std::string::npos) << help.out;
}

}  // namespace
