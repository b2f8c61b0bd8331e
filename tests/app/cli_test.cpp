/*
 * Runs the program through run_binary with one argument list after another and compares exit
 * status, stdout and stderr with a table. Each row says whether a stream has to match in full or
 * merely contain a fragment, and expect_text applies that choice. A temporary home is set up
 * before the table, because the expected log path is built from it. A second test drops HOME and
 * checks the fallback to a path relative to the working directory.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

using velkor::test::run_binary;
using velkor::test::TempHome;

// What a stream must hold: exactly the text (our own messages), or contain
// it (the parser's help and usage layout is not ours).
struct Text {
  bool exact;
  std::string text;
};
Text Exactly(std::string s) { return {true, std::move(s)}; }
Text Contains(std::string s) { return {false, std::move(s)}; }
const Text kEmpty = Exactly("");

struct Case {
  std::vector<std::string> args;
  int status;
  Text out;
  Text err;
};

// The stream name only labels a failure; it plays no part in the comparison.
void expect_text(const std::string& actual, const Text& want, const std::string& stream) {
  if (want.exact) {
    EXPECT_EQ(actual, want.text) << stream;
  } else {
    EXPECT_NE(actual.find(want.text), std::string::npos)
        << stream << " lacks \"" << want.text << "\":\n"
        << actual;
  }
}

// Builds the trace label of a row: {"daemon", "logs"} becomes "daemon logs".
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(CommandLine, ExitStatusAndOutputOfEachForm) {
  TempHome home;  // the daemon actions must not see the real one
  const std::string log_path = (home.path() / ".velkor-drom" / "daemon.log").string();
  const std::string about = "desktop app + remote process supervisor over WebSocket";
  const std::string daemon_help_line =
      "Fork a detached daemon process (nohup-equivalent) and record its PID";
  // The id rows pin both ends of an unsigned 64-bit range: 18446744073709551615 (2^64 - 1) is
  // accepted and one more is refused with status 2. Help that was asked for goes to stdout with
  // status 0, while a bare "daemon" gets its help on stderr with status 2.
  const std::vector<Case> cases = {
      {{"worker", "--id", "7"}, 0, kEmpty, Exactly("worker 7 started (stub)\nworker 7 exiting\n")},
      {{"worker", "--id", "0"}, 0, kEmpty, Exactly("worker 0 started (stub)\nworker 0 exiting\n")},
      {{"worker", "--id", "18446744073709551615"},
       0,
       kEmpty,
       Exactly("worker 18446744073709551615 started (stub)\n"
               "worker 18446744073709551615 exiting\n")},
      {{"worker"}, 2, kEmpty, Contains("--id")},
      {{"worker", "--id"}, 2, kEmpty, Contains("--id")},
      {{"worker", "--id", "-1"}, 2, kEmpty, Contains("'-1'")},
      {{"worker", "--id", "seven"}, 2, kEmpty, Contains("'seven'")},
      {{"worker", "--id", "18446744073709551616"}, 2, kEmpty, Contains("'18446744073709551616'")},
      {{"worker", "--id", "7", "extra"}, 2, kEmpty, Contains("extra")},
      {{"frobnicate"}, 2, kEmpty, Contains("frobnicate")},
      {{"daemon"}, 2, kEmpty, Contains(daemon_help_line)},
      {{"daemon", "restart"}, 2, kEmpty, Contains("restart")},
      {{"daemon", "start", "extra"}, 2, kEmpty, Contains("extra")},
      {{"help"}, 0, Contains(about), kEmpty},
      {{"help"}, 0, Contains("Launch the desktop UI (default when no subcommand)"), kEmpty},
      {{"--help"}, 0, Contains(about), kEmpty},
      {{"-h"}, 0, Contains(about), kEmpty},
      {{"help", "daemon"}, 0, Contains(daemon_help_line), kEmpty},
      {{"help", "worker"}, 0, Contains("--id"), kEmpty},
      {{"daemon", "--help"}, 0, Contains("Print the daemon log file to stdout"), kEmpty},
      {{"daemon", "status"}, 0, Exactly("stopped\n"), kEmpty},
      {{"daemon", "stop"}, 0, Exactly("daemon not running (no PID file)\n"), kEmpty},
      {{"daemon", "logs"}, 0, Exactly("no log file at " + log_path + "\n"), kEmpty},
  };
  // The rows share one home and run in order, so a row that left a PID or log file behind would
  // break the daemon rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto r = run_binary(c.args);
    EXPECT_EQ(r.status, c.status);
    expect_text(r.out, c.out, "stdout");
    expect_text(r.err, c.err, "stderr");
  }
  // Reporting state changes nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velkor-drom"));
}

TEST(CommandLine, WithoutHomeTheStateLivesUnderTheCurrentDirectory) {
  velkor::test::TempDir cwd;
  // The log path has to come out relative, starting with "./", and not expanded to the temporary
  // directory's absolute path.
  auto r = run_binary({"daemon", "logs"}, {}, {.unset_env = {"HOME"}, .cwd = cwd.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no log file at ./.velkor-drom/daemon.log\n");
}

}  // namespace
