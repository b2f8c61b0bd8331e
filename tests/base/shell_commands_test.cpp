/*
 * Runs three commands through a Dispatch (installing an npm package, opening a web address,
 * removing a folder tree) and checks both the reply and what happened on disk. Local cases put
 * small scripts in front of the real programs on PATH; these leave files behind, so a missing file
 * shows that nothing was started. Remote cases either attach a window to a real daemon with its
 * own home and program folder, or replace the client's call handler with one that answers with the
 * wrong kind of response.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_env.h"
#include "base/shell_commands.h"
#include "support/left_behind.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/scoped_cwd.h"
#include "util/child_table.h"

namespace velkor::base {
namespace {

using namespace test::dispatch_names;
namespace fs = std::filesystem;

// Recording programs first on PATH.
class RecordingPrograms : public ::testing::Test {
 protected:
  // HOME and the front of PATH are the same temporary folder, so a script written there is found
  // before an installed program of that name, while the rest of PATH still serves the tools the
  // scripts use.
  void SetUp() override {
    env.set("HOME", bin.path().string());
    env.prepend_path(bin.path());
  }
  fs::path record() const { return bin.path() / "record"; }
  // Members are destroyed in reverse order: the dispatcher first, then the environment, and last
  // the folder that HOME and PATH point to.
  TempDir bin;
  ScopedEnv env;
  Dispatch d;
};

using NpmInstall = RecordingPrograms;

TEST_F(NpmInstall, AllowedPackagesRunNpmAndReturnItsOutput) {
  write_script(bin.path(), "npm",
               "echo \"$@\" >> '" + record().string() +
                   "'\nprintf 'added 1 package\\n'\nprintf 'warn x' >&2\n");
  for (const std::string package :
       {"opencode", "@google/gemini-cli", "@anthropic-ai/claude-agent-acp",
        "@zed-industries/claude-code-acp"}) {
    // The reply is standard output followed directly by standard error: nothing is put between
    // them and the line break is not trimmed.
    EXPECT_EQ(*d.run("install_npm_package", {{"package", package}}), "added 1 package\nwarn x");
  }
  EXPECT_EQ(read_text(record()),
            "install -g opencode\ninstall -g @google/gemini-cli\ninstall -g "
            "@anthropic-ai/claude-agent-acp\n"
            "install -g @zed-industries/claude-code-acp\n");
}

TEST_F(NpmInstall, FailureCarriesNpmsOutput) {
  // Exit status 1 turns the same joined output into the error: "out " and "E404" give "out E404",
  // with no prefix of the command's own.
  write_script(bin.path(), "npm", "printf 'out '\nprintf 'E404' >&2\nexit 1\n");
  auto reply = d.run("install_npm_package", {{"package", "opencode"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "out E404");
}

TEST_F(NpmInstall, OtherNamesAreRefusedBeforeNpmStarts) {
  write_script(bin.path(), "npm", "echo \"$@\" >> '" + record().string() + "'\n");
  // The name must match an allowed one exactly: a version suffix, other letter case or a space at
  // either end is enough to refuse it, and the error quotes the name unchanged.
  for (const std::string package :
       {"opencode@1.2.3", "OpenCode", "opencode ", " opencode", "@google/gemini-cli@latest",
        "lodash", "", "--global", "opencode; rm -rf /"}) {
    auto reply = d.run("install_npm_package", {{"package", package}});
    ASSERT_FALSE(reply) << package;
    EXPECT_EQ(reply.error(), "Package '" + package + "' is not in the allowed list");
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(NpmInstall, NpmMissing) {
  // PATH now holds only the empty temporary folder, so an npm installed on this machine cannot be
  // found either.
  env.set("PATH", bin.path().string());
  auto reply = d.run("install_npm_package", {{"package", "opencode"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to run npm: ")) << reply.error();
}

// npm runs on the daemon's host (its PATH), not here.
class NpmInstallRemote : public test::SharedDaemonTest {};

TEST_F(NpmInstallRemote, InstallsOnTheDaemonsHost) {
  TempDir bin;
  ScopedEnv env;
  env.prepend_path(bin.path());
  // This local npm only leaves a marker, which would show that the install ran on the wrong side.
  write_script(bin.path(), "npm", "touch '" + (bin / "ran").string() + "'\n");
  const fs::path record = daemon().home() / "npm-calls";
  write_script(daemon().bin(), "npm",
               "echo \"$@\" >> '" + record.string() + "'\nprintf 'added 1 package\\n'\n");
  Dispatch d;
  test::RemoteWindow window(d, daemon(), {"/home/me/p", "/srv/p"});
  EXPECT_EQ(*d.run("install_npm_package", {{"package", "opencode"}}), "added 1 package\n");
  EXPECT_EQ(read_text(record), "install -g opencode\n");
  auto refused = d.run("install_npm_package", {{"package", "lodash"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Package 'lodash' is not in the allowed list");
  // Still one line: the refused package did not reach the host's npm.
  EXPECT_EQ(read_text(record), "install -g opencode\n");
  EXPECT_FALSE(fs::exists(bin / "ran"));  // nothing ran here
}

TEST_F(NpmInstall, RemoteReplyOfTheWrongKind) {
  write_script(bin.path(), "npm", "touch '" + record().string() + "'\n");
  // Answers each call with an empty JSON array, which is not a reply the command accepts; the
  // error prints what came instead.
  d.client->set_call_handler(
      [](proto::WsRequest) -> boost::asio::awaitable<Result<proto::WsResponse>> {
        co_return proto::WsResponse::json(json::array());
      });
  // Makes the "main" window remote without a daemon, so the call goes to the handler above and not
  // to the local npm.
  d.projects->set_remote("main", {"/home/me/p", "/srv/p"});
  EXPECT_EQ(d.run("install_npm_package", {{"package", "opencode"}}).error(),
            "unexpected install_npm_package response: Json(Array [])");
  EXPECT_FALSE(fs::exists(record()));  // nothing ran here
}

using OpenUrl = RecordingPrograms;

TEST_F(OpenUrl, HandsHttpAddressesToTheOpener) {
  // Each run writes its own record in one rename, so the test can wait for
  // complete records.
  fs::path calls = bin.path() / "calls";
  fs::create_directory(calls);
  // The record starts with the argument count, so an address split at "&" or "?" would show up as
  // a count other than 1. The shell's pid in the file name keeps the two runs apart.
  write_script(
      bin.path(), "xdg-open",
      "cd '" + calls.string() + "' && printf '%s|' \"$#\" \"$@\" > tmp.$$ && mv tmp.$$ call.$$\n");
  for (const std::string url : {"http://", "https://example.com/a?b=c&d=e"}) {
    auto outcome = d.call("open_url", {{"url", url}});
    // The command replies without waiting for the opener to finish, which is why the records are
    // polled for below.
    ASSERT_TRUE(outcome.replied_before_return);
    EXPECT_EQ(*outcome.get(), json(nullptr));
  }
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + test::kLimit;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Each round lists the folder afresh, so records from the round before must be dropped or they
    // would count twice.
    seen.clear();
    for (const auto& entry : fs::directory_iterator(calls)) {
      if (entry.path().filename().string().starts_with("call."))
        seen.push_back(read_text(entry.path()));
    }
    if (seen.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Neither the order in which the openers finish nor that of the listing is fixed. Sorted,
  // "http:" comes before "https" because ":" is less than "s".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1|http://|", "1|https://example.com/a?b=c&d=e|"}));
}

// Where the browser of the run below writes its pid: a name the test
// process and its death-test child (a fresh run of this binary, which makes
// its own temporary folders) both know.
fs::path browser_pid_file(pid_t test_process) {
  // The pid in the name keeps test runs going on at the same time from sharing a file.
  return fs::temp_directory_path() / ("velkor-browser-" + std::to_string(test_process) + ".pid");
}

// Runs in a process of its own, as the app: opens an address (the opener
// starts a browser and exits), then ends every child of its own.
void open_then_end() {
  // The parent is the test process, whose own pid the test below uses for the same name.
  const fs::path browser_pid = browser_pid_file(::getppid());
  TempDir opener;
  // The background sleep stands in for the browser. Its output is cut off from the opener's, and
  // its pid appears under the final name by a rename, so the file is complete as soon as it
  // exists.
  write_script(opener.path(), "xdg-open",
               "sleep 1000 >/dev/null 2>&1 &\necho $! > '" + browser_pid.string() +
                   ".new' && mv '" + browser_pid.string() + ".new' '" + browser_pid.string() +
                   "'\n");
  ::setenv("PATH", (opener.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  // The context is never run, so the opener has to start without any handler being served.
  boost::asio::io_context io;
  // Exit codes 2 and 3 tell a failed open from a browser that never appeared; the test accepts
  // only 0.
  if (!open_url(io.get_executor(), "https://example.com/")) std::_Exit(2);
  const auto limit = std::chrono::steady_clock::now() + test::kLimit;
  // Ending the children before the browser exists would stop the opener too early and prove
  // nothing.
  while (!fs::exists(browser_pid)) {
    if (std::chrono::steady_clock::now() > limit) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  end_all_children();
  // The death test matches this word against standard error.
  std::fprintf(stderr, "ended\n");
  std::_Exit(0);
}

// What the user asked to open is the user's: the browser the opener starts
// is not ended with the app.
TEST_F(OpenUrl, WhatItOpensOutlivesTheApp) {
  const fs::path browser_pid = browser_pid_file(::getpid());
  // A file left by an earlier process with the same pid would end the child's wait at once.
  fs::remove(browser_pid);
  test::LeftBehind left_behind;  // the browser ends up here, and is ended by the test
  // In this style the child runs the binary again and goes through this test from its start up to
  // EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_then_end(), ::testing::ExitedWithCode(0), "ended");
  const std::string pid = read_text(browser_pid);
  fs::remove(browser_pid);
  ASSERT_FALSE(pid.empty());
  std::ifstream stat("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter stands two places after the last ")", as in "123 (sleep) S 1". An empty line
  // means the process is gone, and "Z" means it has ended but is not yet reaped.
  EXPECT_FALSE(line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z")
      << "the browser ended with the app";
  left_behind.collect(std::chrono::seconds(0));
}

TEST_F(OpenUrl, RefusesEverythingButHttpAndHttps) {
  write_script(bin.path(), "xdg-open", "touch '" + record().string() + "'\n");
  // The prefix is compared with its case, needs both slashes and must stand at the very start.
  for (const std::string url :
       {"HTTP://example.com", "Https://example.com", "ftp://example.com", "file:///etc/passwd",
        "javascript:alert(1)", "http:/", "https:/", "", " http://x", "-http://x"}) {
    auto outcome = d.call("open_url", {{"url", url}});
    ASSERT_TRUE(outcome.replied_before_return);
    auto reply = outcome.get();
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error(), "Refusing to open non-http(s) URL: " + url);
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(OpenUrl, OpenerMissing) {
  // With no opener on PATH, the error is the system's reason alone, without the prefix the npm
  // command adds.
  env.set("PATH", bin.path().string());
  auto reply = d.run("open_url", {{"url", "https://example.com"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "No such file or directory");
}

TEST(RemoveDirAll, RemovesTreesAndNothingElse) {
  TempDir dir;
  Dispatch d;
  write_text(dir / "tree/a/b/c.txt", "c");
  write_text(dir / "keep/k.txt", "k");
  fs::create_directory_symlink(dir / "keep", dir / "link");

  EXPECT_EQ(*d.run("remove_dir_all", {{"path", (dir / "tree").string()}}), json(nullptr));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // A path that does not exist: nothing to do.
  EXPECT_EQ(*d.run("remove_dir_all", {{"path", (dir / "tree").string()}}), json(nullptr));
  // A link to a directory: the link goes, its target stays.
  EXPECT_EQ(*d.run("remove_dir_all", {{"path", (dir / "link").string()}}), json(nullptr));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  // The file is read through its real folder, which shows that removal did not follow the link.
  EXPECT_EQ(read_text(dir / "keep/k.txt"), "k");
  // A regular file is not a directory tree.
  auto file = d.run("remove_dir_all", {{"path", (dir / "keep/k.txt").string()}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "Failed to remove directory " + (dir / "keep/k.txt").string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(dir / "keep/k.txt"));
}

// A path that names no folder of its own is refused before anything goes:
// "x/.." and "x/." would be emptied entry by entry, and a relative path
// taken from wherever the app was started.
TEST(RemoveDirAll, RefusesPathsThatNameNoFolderOfTheirOwn) {
  TempDir dir;
  Dispatch d;
  write_text(dir / "proj/keep.txt", "k");
  write_text(dir / "proj/sub/inner.txt", "i");
  const std::string sub = (dir / "proj/sub").string();
  // From this folder ".." would name proj and "." would name sub, so resolving a relative path
  // would cost one of the files checked below.
  test::ScopedCwd cwd(dir / "proj/sub");
  const std::string relative = "must be an absolute path";
  const std::string dotted = R"(must not end in "." or "..")";
  // Slashes at the end do not hide the last part: "/.//" still counts as ".". The check for an
  // absolute path comes first, so ".." alone gets that reason.
  const std::pair<std::string, std::string> cases[] = {
      {sub + "/..", dotted}, {sub + "/../", dotted}, {sub + "/.", dotted}, {sub + "/.//", dotted},
      {"..", relative},      {".", relative},        {"sub", relative},
  };
  for (const auto& [path, why] : cases) {
    auto reply = d.run("remove_dir_all", {{"path", path}});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error(), "Failed to remove directory " + path + ": the path " + why);
    EXPECT_EQ(read_text(dir / "proj/keep.txt"), "k") << path;
    EXPECT_EQ(read_text(dir / "proj/sub/inner.txt"), "i") << path;
  }
}

// The tree goes on the daemon's host, under the translated path.
class RemoveDirAllRemote : public test::SharedDaemonTest {};

TEST_F(RemoveDirAllRemote, RemovesTheTranslatedPathOnTheHost) {
  TempDir root;
  write_text(root / "worktrees/t1/a/b.txt", "b");
  write_text(root / "worktrees/t2/keep.txt", "k");
  write_text(root / "file.txt", "f");
  Dispatch d;
  // Maps the window's project folder to the temporary root: "C:\work\proj\worktrees\t1" becomes
  // worktrees/t1 under it, with the separators changed.
  test::RemoteWindow window(d, daemon(), {"C:\\work\\proj", root.path().string()});
  EXPECT_EQ(*d.run("remove_dir_all", {{"path", "C:\\work\\proj\\worktrees\\t1"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(root / "worktrees/t1"));
  EXPECT_EQ(read_text(root / "worktrees/t2/keep.txt"), "k");
  auto file = d.run("remove_dir_all", {{"path", "C:\\work\\proj\\file.txt"}});
  ASSERT_FALSE(file);
  // The error names the host's path, not the one the window sent.
  EXPECT_EQ(file.error(),
            "Failed to remove directory " + (root / "file.txt").string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(root / "file.txt"));
  // Cut at the NUL, the path would name the folder above.
  const std::string with_nul = std::string("C:\\work\\proj\\worktrees") + '\0' + "\\t2";
  auto cut = d.run("remove_dir_all", {{"path", with_nul}});
  ASSERT_FALSE(cut);
  // Here the colon follows "directory" directly: unlike the other errors, this one does not repeat
  // the path.
  EXPECT_TRUE(cut.error().starts_with("Failed to remove directory: ")) << cut.error();
  EXPECT_EQ(read_text(root / "worktrees/t2/keep.txt"), "k");
  // The host refuses a last part that is a step, before removing anything.
  auto up = d.run("remove_dir_all", {{"path", "C:\\work\\proj\\worktrees\\t2\\.."}});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "Failed to remove directory " + (root / "worktrees/t2/..").string() +
                            R"(: the path must not end in "." or "..")");
  EXPECT_EQ(read_text(root / "worktrees/t2/keep.txt"), "k");
  EXPECT_EQ(read_text(root / "file.txt"), "f");
}

TEST(RemoveDirAll, RemoteReplyOfTheWrongKind) {
  Dispatch d;
  d.client->set_call_handler(
      [](proto::WsRequest) -> boost::asio::awaitable<Result<proto::WsResponse>> {
        co_return proto::WsResponse::text("?");
      });
  // The path sent below lies inside the local side of this pair, so it can be translated and the
  // failure comes from the reply alone.
  d.projects->set_remote("main", {"/work/proj", "/srv/proj"});
  EXPECT_EQ(d.run("remove_dir_all", {{"path", "/work/proj/x"}}).error(),
            "Unexpected response from daemon");
}

}  // namespace
}  // namespace velkor::base
