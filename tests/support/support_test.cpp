// The shared test helpers do what other tests rely on.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace {

using namespace velkor::test;

TEST(TestSupport, TempDirAndTempHomeCleanUp) {
  std::filesystem::path kept;
  const char* before = std::getenv("HOME");
  std::string previous = before ? before : "";
  {
    TempHome home;
    kept = home.path();
    EXPECT_EQ(std::string(std::getenv("HOME")), home.path().string());
    write_text_file(home.path() / "a/b.txt", "x");
    EXPECT_EQ(read_text_file(home.path() / "a/b.txt"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  // An unset HOME and an empty one both compare as an empty string here.
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), previous);
}

TEST(TestSupport, RunProcessHonoursCwdAndTimeOut) {
  TempDir dir;
  auto pwd = run_process({"pwd"}, {}, {.cwd = dir.path()});
  // This holds even when the temporary directory lies behind a symlink, because TempDir resolves
  // its path.
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");

  auto slow = run_process({"sleep", "600"}, {}, {.timeout = std::chrono::seconds(1)});
  EXPECT_TRUE(slow.timed_out);
  // A process killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(slow.status, 128 + 9);
}

TEST(TestSupport, GitReposAreReproducible) {
  TempGitRepo a, b;
  for (auto* repo : {&a, &b}) {
    repo->write_file("README.md", "hello\n");
    repo->commit("first");
  }
  // A commit hash covers the files, the names and the dates, so two repositories agree only when
  // all of these are fixed.
  EXPECT_EQ(a.git({"rev-parse", "HEAD"}), b.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(a.git({"log", "-1", "--format=%an <%ae> %cI"}),
            "Velkor Test <test@velkor.invalid> 2024-01-01T00:00:00+00:00\n");

  a.branch("feature");
  a.checkout("feature");
  a.write_file("src/x.txt", "x\n");
  std::string second = a.commit("second");
  EXPECT_EQ(second.size(), 40u);
  EXPECT_EQ(a.git({"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  // The second commit is dated one minute after the first, 00:01:00 after 00:00:00, so dates still
  // give the order of commits.
  EXPECT_EQ(a.git({"log", "-1", "--format=%cI"}), "2024-01-01T00:01:00+00:00\n");
  // The trailing -- makes git read the name as a branch and not as a path. run_git reports the
  // failure as a status, while git throws.
  EXPECT_NE(a.run_git({"checkout", "no-such-branch", "--"}).status, 0);
  EXPECT_THROW(a.git({"checkout", "no-such-branch", "--"}), std::runtime_error);
}

// Logins the server accepted so far.
int logins(const Sshd& sshd) {
  const std::string log = sshd.log();
  int count = 0;
  for (auto at = log.find("Accepted publickey"); at != std::string::npos;
       at = log.find("Accepted publickey", at + 1))
    ++count;
  return count;
}

// Alive, and not merely a zombie waiting for whoever adopted it.
bool alive(pid_t pid) {
  std::string stat;
  try {
    stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    // The /proc entry is gone once the process has been reaped.
    return false;
  }
  // The program name stands in parentheses and may itself hold spaces or a closing one, so the
  // search runs from the end. In "12 (a) b) S 1" the last parenthesis is followed by a space and
  // then the state, S.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SshWrapper : public SshdTest {
 protected:
  BinaryRun ssh(const std::string& command) {
    // BatchMode makes ssh fail where it would prompt, and accept-new records an unknown host key
    // without asking. LogLevel=ERROR hides the notice about that new key, so tests can compare
    // stderr exactly.
    return run_process({"ssh", "-T", "-p", std::to_string(sshd->port()), "-o", "BatchMode=yes",
                        "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR",
                        sshd->user() + "@" + sshd->host(), command});
  }
};

TEST_F(SshWrapper, CommandsShareOneLoginUntilTheWrapperEndsIt) {
  for (const char* word : {"one", "two", "three"}) {
    auto run = ssh(std::string("echo ") + word + "; echo err >&2; exit 3");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, std::string(word) + "\n");
    EXPECT_EQ(run.err, "err\n");
  }
  EXPECT_EQ(logins(*sshd), 1) << sshd->log();
  auto masters = client->shared_connection_pids();
  // An assertion that stops the test, since masters[0] is read next.
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_TRUE(alive(masters[0]));

  // Ended, the next command logs in again.
  client->end_shared_connections();
  EXPECT_TRUE(client->shared_connection_pids().empty());
  EXPECT_EQ(ssh("true").status, 0);
  EXPECT_EQ(logins(*sshd), 2);

  // Dropping the wrapper ends its master too.
  masters = client->shared_connection_pids();
  // The process ids are taken before the reset, because client is null afterwards.
  ASSERT_EQ(masters.size(), 1u);
  client.reset();
  EXPECT_FALSE(alive(masters[0]));
}

TEST_F(SshWrapper, ForwardsAndOtherKeysLogInOnTheirOwn) {
  ASSERT_EQ(ssh("true").status, 0);
  // A forward from a port that is taken ends at once, after its own login.
  const std::string taken = "127.0.0.1:" + std::to_string(sshd->port());
  // The listening port is sshd's own, so the bind fails, and ExitOnForwardFailure turns that into
  // an exit; without it ssh -N would stay connected.
  auto forward = run_process({"ssh", "-N", "-T", "-p", std::to_string(sshd->port()), "-o",
                              "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-L",
                              taken + ":127.0.0.1:1", sshd->user() + "@" + sshd->host()});
  EXPECT_NE(forward.status, 0);
  // One login for the shared connection and one for the forward.
  EXPECT_EQ(logins(*sshd), 2) << sshd->log();

  // Another wrapper with a key the server refuses does not ride on the
  // first one's connection.
  TempDir keys;
  Sshd::generate_key(keys / "other");
  {
    // This wrapper comes first on PATH until the block ends, so the ssh helper, which starts the
    // client by name, goes through it.
    SshClientOnPath other(sshd->client_options(keys / "other"));
    auto denied = ssh("true");
    // ssh exits with 255 for its own errors; otherwise it passes on the remote command's status.
    EXPECT_EQ(denied.status, 255);
    EXPECT_NE(denied.err.find("Permission denied"), std::string::npos) << denied.err;
  }
  EXPECT_EQ(ssh("true").status, 0);
  // The refused key adds no accepted login, and the first wrapper's connection is still there to
  // carry the last command.
  EXPECT_EQ(logins(*sshd), 2);
}

}  // namespace
