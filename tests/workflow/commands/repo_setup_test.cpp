// Repository state, initialisation and cloning on real folders, real
// repositories and a real bare origin.
#include "workflow/commands/repo_setup.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "git/git_engine_fixture.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::workflow::commands {
namespace {

using namespace git::test_support;

std::string state_text(const Result<GitRepoState>& state) {
  return state ? git_repo_state_json(*state).dump() : "error " + state.error();
}

class RepoSetupTest : public ::testing::Test {
 protected:
  git::test_support::EngineGitEnv identity;
  velkor::test::TempDir dir;
};

TEST_F(RepoSetupTest, StateOfFoldersAndRepositories) {
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(plain.string()))),
            R"({"isRepo":false,"currentBranch":null,"hasCommits":false,"isEmpty":true})");
  write_bytes(plain / "a.txt", "a");
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(plain.string()))),
            R"({"isRepo":false,"currentBranch":null,"hasCommits":false,"isEmpty":false})");

  // Just initialised on "dev": only ".git" in it, no commits yet.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  velkor::test::TempGitRepo helper;  // for its git runner's environment only
  ASSERT_EQ(helper.run_git({"-C", fresh.string(), "init", "-q", "-b", "dev"}).status, 0);
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(fresh.string()))),
            R"({"isRepo":true,"currentBranch":"dev","hasCommits":false,"isEmpty":true})");

  // With commits; a subfolder reports the repository and its own emptiness;
  // a detached HEAD gives the short id.
  velkor::test::TempGitRepo repo;
  repo.write_file("sub/x.txt", "x\n");
  repo.commit("one");
  fs::create_directories(repo.path() / "empty");
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(repo.path().string()))),
            R"({"isRepo":true,"currentBranch":"main","hasCommits":true,"isEmpty":false})");
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl((repo.path() / "empty").string()))),
            R"({"isRepo":true,"currentBranch":"main","hasCommits":true,"isEmpty":true})");
  repo.git({"checkout", "-q", "--detach"});
  const std::string short_id = trim_nl(repo.git({"rev-parse", "--short", "HEAD"}));
  auto detached = run_awaitable(git_repo_state_impl(repo.path().string()));
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->current_branch, short_id);

  // The two folder errors.
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(missing))),
            "error Folder does not exist: " + missing);
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl((plain / "a.txt").string()))),
            "error Cannot read folder: Not a directory");
}

TEST_F(RepoSetupTest, StateJsonReadsBack) {
  for (const char* text :
       {R"({"isRepo":true,"currentBranch":"x","hasCommits":true,"isEmpty":false})",
        R"({"isRepo":true,"hasCommits":false,"isEmpty":true})"}) {
    auto doc = parse_json(text);
    ASSERT_TRUE(doc);
    auto state = read_git_repo_state(doc->root());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(git_repo_state_json(*state).dump().substr(0, 13), std::string(text).substr(0, 13));
  }
  auto doc = parse_json(R"({"isRepo":true,"currentBranch":null,"isEmpty":true})");
  ASSERT_TRUE(doc);
  auto missing = read_git_repo_state(doc->root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `hasCommits`");
}

TEST_F(RepoSetupTest, InitMakesARepositoryWithAnEmptyFirstCommit) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "main"},
      {"", "main"},
      {"  \t", "main"},
      {"dev", "dev"},
      {"feature/one", "feature/one"}};
  int n = 0;
  for (const auto& [given, branch] : cases) {
    const fs::path folder = dir / ("f" + std::to_string(n++));
    fs::create_directories(folder);
    auto made = run_awaitable(git_init_impl(folder.string(), given));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, branch);
    EXPECT_EQ(
        state_text(run_awaitable(git_repo_state_impl(folder.string()))),
        R"({"isRepo":true,"currentBranch":")" + branch + R"(","hasCommits":true,"isEmpty":true})");
  }
  // Already a repository, also a folder inside one.
  fs::create_directories(dir / "f0" / "inner");
  for (const fs::path& folder : {dir / "f0", dir / "f0" / "inner"}) {
    auto again = run_awaitable(git_init_impl(folder.string(), std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Folder is already a git repository");
  }
  const std::string missing = (dir / "missing").string();
  auto no_folder = run_awaitable(git_init_impl(missing, std::nullopt));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Working directory does not exist: " + missing);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RepoSetupTest, InitRefusesBranchNamesThatAreOptionsOrInvalid) {
  const fs::path folder = dir / "target";
  fs::create_directories(folder);
  for (const std::string name : {"-f", "--orphan=x", "--template=/tmp", " dev", "a..b", "x y"}) {
    auto made = run_awaitable(git_init_impl(folder.string(), name));
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error(), "Invalid branch name '" + name + "'");
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

// A folder reads as holding no repository only when git says so. Where git
// refuses what it found (a setting it does not know, a repository another
// user owns) the state is an error in git's words, and no repository is
// initialised over it.
TEST_F(RepoSetupTest, AGitThatCannotTellIsAnErrorNotAFolderWithoutRepository) {
  struct Case {
    std::string name;
    std::string said;
    bool other_owner;
  };
  std::vector<Case> cases = {{"an unknown extension", "unknown repository extension", false}};
  // Only root can give a folder to another user.
  if (::geteuid() == 0) cases.push_back({"another user's", "dubious ownership", true});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("r" + std::to_string(n++));
    fs::create_directories(folder);
    auto made = run_awaitable(git_init_impl(folder.string(), std::nullopt));
    ASSERT_TRUE(made) << made.error();
    const std::vector<std::vector<std::string>> spoil =
        c.other_owner
            ? std::vector<std::vector<std::string>>{{"chown", "-R", "65534:65534", folder.string()}}
            : std::vector<std::vector<std::string>>{
                  {"git", "-C", folder.string(), "config", "core.repositoryformatversion", "1"},
                  {"git", "-C", folder.string(), "config", "extensions.velkorUnknown", "yes"}};
    for (const auto& argv : spoil) ASSERT_EQ(velkor::test::run_process(argv).status, 0);
    const std::string head_before = velkor::test::read_text_file(folder / ".git" / "HEAD");
    auto state = run_awaitable(git_repo_state_impl(folder.string()));
    ASSERT_FALSE(state) << git_repo_state_json(*state).dump();
    EXPECT_NE(state.error().find(c.said), std::string::npos) << state.error();
    auto again = run_awaitable(git_init_impl(folder.string(), std::string("other")));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find(c.said), std::string::npos) << again.error();
    EXPECT_EQ(velkor::test::read_text_file(folder / ".git" / "HEAD"), head_before);
  }
}

TEST_F(RepoSetupTest, InitWithoutAnIdentityKeepsTheRepositoryAndSaysWhy) {
  velkor::test::ScopedEnv env;
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                           "GIT_COMMITTER_EMAIL", "EMAIL"}) {
    env.set(name, std::nullopt);
  }
  write_bytes(dir / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
  env.set("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());
  const fs::path folder = dir / "anon";
  fs::create_directories(folder);
  auto made = run_awaitable(git_init_impl(folder.string(), std::nullopt));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with(
      "Repo initialized but initial commit failed (often missing user.name/user.email): "))
      << made.error();
  EXPECT_EQ(state_text(run_awaitable(git_repo_state_impl(folder.string()))),
            R"({"isRepo":true,"currentBranch":"main","hasCommits":false,"isEmpty":true})");
}

class CloneTest : public RepoSetupTest {
 protected:
  CloneTest() {
    source.write_file("hello.txt", "hello\n");
    source.commit("first");
    source.git({"clone", "-q", "--bare", source.path().string(), origin.string()});
  }
  velkor::test::TempGitRepo source;
  fs::path origin = dir / "origin.git";
  std::string origin_url = "file://" + origin.string();
};

TEST_F(CloneTest, ClonesALocalBareRepositoryIntoANewFolder) {
  const fs::path target = dir / "a" / "b" / "work";
  auto cloned = run_awaitable(git_clone_impl(origin_url, target.string()));
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(*cloned, "Cloned " + origin_url + " into " + target.string());
  EXPECT_EQ(git::test_support::bytes_of(target / "hello.txt"), "hello\n");

  // Only the system's own folder may be there before; git then decides.
  const fs::path own = dir / "own";
  fs::create_directories(own / ".velkordrom");
  auto into_own = run_awaitable(git_clone_impl(origin_url, own.string()));
  ASSERT_FALSE(into_own);
  EXPECT_TRUE(into_own.error().starts_with("git clone failed: ")) << into_own.error();
}

TEST_F(CloneTest, RefusalsComeInOrderAndLeaveNothing) {
  const fs::path busy = dir / "busy";
  write_bytes(busy / "file.txt", "x");
  const std::string target = (dir / "t").string();
  struct Case {
    std::string url, cwd, error;
  };
  const Case cases[] = {
      {"", "", "Repository URL cannot be empty"},
      {"/plain/path", target, "Invalid repository URL format"},
      {"--upload-pack=touch /tmp/x", target, "Repository URL cannot start with '-'"},
      {"-uevil@host:x", target, "Repository URL cannot start with '-'"},
      {std::string("file:///x\0y", 11), target, "Repository URL contains a NUL byte"},
      {origin_url, "", "Working directory cannot be empty"},
      {origin_url, (dir / "x" / ".." / "y").string(),
       "Working directory cannot contain '..' (path traversal)"},
      {origin_url, (dir / "a..b").string(),
       "Working directory cannot contain '..' (path traversal)"},
      {origin_url, busy.string(),
       "Folder is not empty. Pick an empty folder, or use the terminal to clone manually."},
  };
  for (const Case& k : cases) {
    auto cloned = run_awaitable(git_clone_impl(k.url, k.cwd));
    ASSERT_FALSE(cloned) << k.url;
    EXPECT_EQ(cloned.error(), k.error) << k.url;
  }
  EXPECT_FALSE(fs::exists(target));
}

// A relative folder would land wherever this process runs: refused, and
// nothing appears in the process's own working directory.
TEST_F(CloneTest, ARelativeFolderIsRefused) {
  const std::string relative = "clone-" + dir.path().filename().string();
  const fs::path landed = fs::current_path() / relative;
  for (const std::string& folder : {relative, "./" + relative, relative + "/sub"}) {
    auto cloned = run_awaitable(git_clone_impl(origin_url, folder));
    const bool made = fs::exists(landed);
    fs::remove_all(landed);
    ASSERT_FALSE(cloned) << folder;
    EXPECT_EQ(cloned.error(), "Working directory must be an absolute path") << folder;
    EXPECT_FALSE(made) << folder;
  }
}

// URLs that would run a program: nothing runs, nothing is touched.
TEST_F(CloneTest, InjectionUrlsRunNothing) {
  const fs::path marker = dir / "ran";
  const std::string touch = "touch " + marker.string();
  const std::string urls[] = {
      "ext::sh -c " + touch + "@x",
      "ext::sh -c touch% " + marker.string() + "@x",
      "-u" + touch + "@x:y",
      "--upload-pack=" + touch + "@x:y",
      "--config=core.sshCommand=" + touch + " git@x:y",
  };
  int n = 0;
  for (const std::string& url : urls) {
    const fs::path target = dir / ("t" + std::to_string(n++));
    auto cloned = run_awaitable(git_clone_impl(url, target.string()));
    ASSERT_FALSE(cloned) << url;
    EXPECT_FALSE(fs::exists(marker)) << url << " -> " << cloned.error();
  }
}

TEST_F(CloneTest, CredentialsInTheUrlAreNeverShown) {
  // Nothing listens on port 1: git fails at once.
  for (const std::string url :
       {"http://user:s3cr3t@127.0.0.1:1/repo.git", "https://t0k3n@127.0.0.1:1/repo.git"}) {
    const fs::path target = dir / "cred";
    fs::remove_all(target);
    auto cloned = run_awaitable(git_clone_impl(url, target.string()));
    ASSERT_FALSE(cloned);
    EXPECT_TRUE(cloned.error().starts_with("git clone failed: ")) << cloned.error();
    EXPECT_EQ(cloned.error().find("s3cr3t"), std::string::npos) << cloned.error();
    EXPECT_EQ(cloned.error().find("t0k3n"), std::string::npos) << cloned.error();
  }
  EXPECT_EQ(hide_url_credentials("fatal: 'https://a:b@h/x' and ssh://tok@h:22/p, git@h:x"),
            "fatal: 'https://***@h/x' and ssh://***@h:22/p, git@h:x");
  EXPECT_EQ(hide_url_credentials("no url here"), "no url here");
}

}  // namespace
}  // namespace velkor::workflow::commands
