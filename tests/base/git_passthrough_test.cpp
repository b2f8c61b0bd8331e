#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_env.h"
#include "base/git_passthrough.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"
#include "support/temp_git_repo.h"
#include "util/process.h"

namespace velkor::base {
namespace {

using namespace test::dispatch_names;

// A real repository with one commit, owned by the test's user.
class GitRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    write_text(repo.path() / "a.txt", "a\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "first"});
  }
  void git(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.argv = {"git"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = repo.path().string();
    auto out = run_process_sync(spec, std::chrono::minutes(5), CancelToken::never());
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message());
  }
  Result<json> run_git(const std::vector<std::string>& args, const std::string& cwd) {
    return d.run("run_git", {{"args", args}, {"cwd", cwd}});
  }

  TempDir home;
  TempDir repo;
  ScopedEnv env;
  Dispatch d;
};

TEST_F(GitRepo, ReturnsStandardOutputUntrimmed) {
  EXPECT_EQ(*run_git({"rev-parse", "--abbrev-ref", "HEAD"}, repo.path().string()), "main\n");
  // A line feed inside an argument is not screened and reaches git.
  write_text(repo.path() / "b.txt", "b\n");
  ASSERT_TRUE(run_git({"add", "b.txt"}, repo.path().string()));
  ASSERT_TRUE(run_git({"commit", "-q", "-m", "two\nlines"}, repo.path().string()));
  EXPECT_EQ(*run_git({"log", "-1", "--format=%B"}, repo.path().string()), "two\nlines\n\n");
}

TEST_F(GitRepo, FailuresCarryGitsStandardError) {
  auto failed = run_git({"checkout", "no-such-branch"}, repo.path().string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Git command failed: error: pathspec 'no-such-branch'"))
      << failed.error();
  // No arguments: git prints its usage and exits non-zero.
  auto bare = run_git({}, repo.path().string());
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().starts_with("Git command failed: ")) << bare.error();
}

TEST_F(GitRepo, MissingWorkingDirectory) {
  auto missing = run_git({"status"}, (repo.path() / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("Failed to execute git command: No such file or directory"))
      << missing.error();
}

// "status\0" would run "git status" if it were cut at the NUL.
TEST_F(GitRepo, ArgumentsHoldingNulAreRefused) {
  auto refused = run_git({std::string("status\0", 7)}, repo.path().string());
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error(), "Failed to execute git command: argument contains a NUL byte");
  auto bad_cwd = run_git({"status"}, repo.path().string() + std::string("\0/x", 3));
  ASSERT_FALSE(bad_cwd) << bad_cwd->dump();
  EXPECT_EQ(bad_cwd.error(),
            "Failed to execute git command: working directory contains a NUL byte");
}

TEST_F(GitRepo, CredentialsInUrlsAreNotShown) {
  ASSERT_TRUE(run_git({"remote", "add", "origin", "https://user:s3cr3t@example.com/x.git"},
                      repo.path().string()));
  auto url = run_git({"remote", "get-url", "origin"}, repo.path().string());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->get<std::string>().find("s3cr3t"), std::string::npos) << *url;
  EXPECT_NE(url->get<std::string>().find("example.com/x.git"), std::string::npos) << *url;
}

TEST_F(GitRepo, GitRunsWithoutATerminalPrompt) {
  // A shell alias (set by the user: the passthrough writes no configuration)
  // shows the environment git gives its children.
  git({"config", "alias.showenv", "!printenv GIT_TERMINAL_PROMPT"});
  EXPECT_EQ(*run_git({"showenv"}, repo.path().string()), "0\n");
}

// Options that set configuration or name a program or an output file are
// refused before git starts: nothing they would run runs, nothing they
// would write is written; ordinary commands still work.
TEST_F(GitRepo, OptionsThatRunProgramsOrWriteFilesAreRefused) {
  const std::filesystem::path ran = home.path() / "ran";
  const std::filesystem::path out = home.path() / "out.diff";
  write_text(repo.path() / "a.txt", "changed\n");
  const std::vector<std::vector<std::string>> refused = {
      {"-c", "alias.x=!touch " + ran.string(), "x"},
      {"-c", "core.fsmonitor=touch " + ran.string(), "status"},
      {"-ccore.fsmonitor=touch " + ran.string(), "status"},
      {"diff", "--output=" + out.string()},
      {"diff", "--output", out.string()},
  };
  for (const auto& args : refused) {
    auto reply = run_git(args, repo.path().string());
    ASSERT_FALSE(reply) << args[0] << " " << args[1];
    EXPECT_TRUE(reply.error().starts_with("Dangerous git argument not allowed: ")) << reply.error();
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(*run_git({"status", "--short"}, repo.path().string()), " M a.txt\n");
  EXPECT_EQ(*run_git({"diff", "--stat"}, repo.path().string()),
            " a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n");
  ASSERT_TRUE(run_git({"switch", "-q", "-c", "feature"}, repo.path().string()));
  EXPECT_EQ(*run_git({"-C", ".", "branch", "--show-current"}, repo.path().string()), "feature\n");
}

// Screening happens before git starts: a recording `git` first on PATH
// shows whether it ran.
class GitScreening : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(bin.path(), "git", "echo \"$@\" >> '" + (bin.path() / "calls").string() + "'\n");
    env.prepend_path(bin.path());
  }
  bool git_ran() const { return std::filesystem::exists(bin.path() / "calls"); }
  TempDir bin;
  ScopedEnv env;
  Dispatch d;
};

TEST_F(GitScreening, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"log", "--format=%h;%s"}, "Invalid git argument containing ';': --format=%h;%s"},
      {{"status", "a&b"}, "Invalid git argument containing '&': a&b"},
      {{"status", "a|b"}, "Invalid git argument containing '|': a|b"},
      {{"status", "`x` $y"}, "Invalid git argument containing '$': `x` $y"},
      {{"status", "`x`"}, "Invalid git argument containing '`': `x`"},
      {{"add", "C:\\new\\file"}, "Invalid git argument containing '\\n': C:\\new\\file"},
      {{"add", "C:\\repo"}, "Invalid git argument containing '\\r': C:\\repo"},
      {{"fetch", "--upload-pack"}, "Dangerous git argument not allowed: --upload-pack"},
      {{"push", "--receive-pack=/tmp/evil"},
       "Dangerous git argument not allowed: --receive-pack=/tmp/evil"},
      {{"fetch", "--upload-packx"}, "Dangerous git argument not allowed: --upload-packx"},
      // Configuration, set by git's own options or by clone's.
      {{"-c", "alias.x=!cmd", "x"}, "Dangerous git argument not allowed: -c"},
      {{"-cuser.name=x", "status"}, "Dangerous git argument not allowed: -cuser.name=x"},
      {{"-C", "sub", "-c", "a=b", "log"}, "Dangerous git argument not allowed: -c"},
      {{"--config-env=core.fsmonitor=X", "status"},
       "Dangerous git argument not allowed: --config-env=core.fsmonitor=X"},
      {{"--config-env", "core.pager=X", "log"}, "Dangerous git argument not allowed: --config-env"},
      {{"clone", "-c", "core.fsmonitor=x", "u"}, "Dangerous git argument not allowed: -c"},
      {{"clone", "-qccore.fsmonitor=x", "u"},
       "Dangerous git argument not allowed: -qccore.fsmonitor=x"},
      {{"clone", "--config=a=b", "u"}, "Dangerous git argument not allowed: --config=a=b"},
      {{"clone", "--conf=a=b", "u"}, "Dangerous git argument not allowed: --conf=a=b"},
      // Programs.
      {{"--exec-path=/tmp", "status"}, "Dangerous git argument not allowed: --exec-path=/tmp"},
      {{"clone", "-u", "prog", "u"}, "Dangerous git argument not allowed: -u"},
      {{"fetch", "--upload-pa=prog"}, "Dangerous git argument not allowed: --upload-pa=prog"},
      {{"push", "--exec=prog"}, "Dangerous git argument not allowed: --exec=prog"},
      {{"rebase", "-x", "make"}, "Dangerous git argument not allowed: -x"},
      {{"rebase", "--exec", "make"}, "Dangerous git argument not allowed: --exec"},
      {{"difftool", "--extcmd=meld"}, "Dangerous git argument not allowed: --extcmd=meld"},
      {{"grep", "-Otouch M", "x"}, "Dangerous git argument not allowed: -Otouch M"},
      {{"grep", "-iO", "x"}, "Dangerous git argument not allowed: -iO"},
      {{"grep", "--open=vi", "x"}, "Dangerous git argument not allowed: --open=vi"},
      {{"filter-branch", "--tree-filter", "make"},
       "Dangerous git argument not allowed: filter-branch"},
      {{"submodule", "--quiet", "foreach", "make"}, "Dangerous git argument not allowed: foreach"},
      {{"bisect", "run", "make"}, "Dangerous git argument not allowed: run"},
      // Configuration and hooks copied from a template folder.
      {{"init", "--template=/t", "r"}, "Dangerous git argument not allowed: --template=/t"},
      {{"clone", "--templ", "/t", "u"}, "Dangerous git argument not allowed: --templ"},
      // Output files.
      {{"diff", "--output=/tmp/x"}, "Dangerous git argument not allowed: --output=/tmp/x"},
      {{"format-patch", "--output-directory=o", "-1"},
       "Dangerous git argument not allowed: --output-directory=o"},
      {{"format-patch", "-o", "o", "-1"}, "Dangerous git argument not allowed: -o"},
      {{"archive", "-oa.tar", "HEAD"}, "Dangerous git argument not allowed: -oa.tar"},
      // The first refused argument decides, even after good ones.
      {{"status", "--short", "x;y", "--upload-pack"}, "Invalid git argument containing ';': x;y"},
  };
  for (const auto& c : cases) {
    auto reply = d.run("run_git", {{"args", c.args}, {"cwd", bin.path().string()}});
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(git_ran());
}

TEST_F(GitScreening, PassingArgumentsReachGit) {
  // The letters refused for one command mean other things in others, and
  // a value of git's own options is no command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"fetch", "x--upload-pack"},
                                               {"log", "line\nfeed"},
                                               {"switch", "-c", "new"},
                                               {"-C", "sub", "grep", "-c", "x"},
                                               {"-C", "clone", "log", "-u", "-o"},
                                               {"commit", "-o", "-x", "f"},
                                               {"grep", "-on", "x"},
                                               {"bisect", "log"},
                                               {"diff", "--output-indicator-new=+"}}) {
    auto reply = d.run("run_git", {{"args", args}, {"cwd", bin.path().string()}});
    EXPECT_TRUE(reply) << reply.error();
  }
  // Each behind the options that keep git's output plain.
  const std::string plain = "--no-pager -c color.ui=never -c core.quotepath=off ";
  // The question of which variables git holds local to a repository is
  // asked of the same git once, by whichever call comes first.
  std::string calls = read_text(bin.path() / "calls");
  if (std::string_view(calls).starts_with("rev-parse --local-env-vars\n"))
    calls.erase(0, calls.find('\n') + 1);
  EXPECT_EQ(calls, plain + "fetch x--upload-pack\n" + plain +
                       "log --no-ext-diff --no-textconv line\nfeed\n" + plain + "switch -c new\n" +
                       plain + "-C sub grep -c x\n" + plain + "-C clone log -u -o\n" + plain +
                       "commit -o -x f\n" + plain + "grep -on x\n" + plain + "bisect log\n" +
                       plain + "diff --no-ext-diff --no-textconv --output-indicator-new=+\n");
}

// git runs on the daemon's host, in the translated directory.
class GitRemote : public test::SharedDaemonTest {};

TEST_F(GitRemote, RunsOnTheHostInTheTranslatedDirectory) {
  test::TempGitRepo repo;
  repo.write_file("sub/a.txt", "a\n");
  repo.commit("first");
  Dispatch d;
  test::RemoteWindow window(d, daemon(), {"/home/me/proj", repo.path().string() + "/"});

  EXPECT_EQ(
      *d.run("run_git", {{"args", {"rev-parse", "--show-prefix"}}, {"cwd", "/home/me/proj/sub"}}),
      "sub/\n");
  EXPECT_EQ(*d.run("run_git", {{"args", {"log", "--format=%s"}}, {"cwd", "/home/me/proj"}}),
            "first\n");
  // Its failures and refusals are the host's.
  auto failed = d.run("run_git", {{"args", {"show", "nothing"}}, {"cwd", "/home/me/proj"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      d.run("run_git", {{"args", {"show", "nothing"}}, {"cwd", repo.path().string()}}, "local")
          .error());
  auto refused = d.run("run_git", {{"args", {"fetch", "--upload-pack"}}, {"cwd", "/home/me/proj"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dangerous git argument not allowed: --upload-pack");
  // Nothing the host's git would run for a setting from outside runs there.
  const std::string ran = (repo.path() / "ran").string();
  auto configured = d.run("run_git", {{"args", {"-c", "core.fsmonitor=touch " + ran, "status"}},
                                      {"cwd", "/home/me/proj"}});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), "Dangerous git argument not allowed: -c");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(GitScreening, RemoteReplyOfTheWrongKind) {
  d.client->set_call_handler(
      [](proto::WsRequest) -> boost::asio::awaitable<Result<proto::WsResponse>> {
        co_return proto::WsResponse::ok();
      });
  d.projects->set_remote("main", {"/home/me/proj", "/srv/proj/"});
  EXPECT_EQ(d.run("run_git", {{"args", {"status"}}, {"cwd", "/x"}}).error(),
            "unexpected run_git response: Ok");
  EXPECT_FALSE(git_ran());
}

}  // namespace
}  // namespace velkor::base
