#include "remote/host_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "remote/commands/host_commands.h"
#include "remote/ssh.h"
#include "support/command_harness.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"

namespace velkor::remote {
namespace {

using test::ScopedEnv;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;
using ::testing::HasSubstr;

using test::run_awaitable;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---- the token check's output ----

TEST(CurlResponse, SplitsHeadersBodyAndStatus) {
  struct Case {
    std::string output;
    std::string headers, body;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"HTTP/2 200\r\nx-oauth-scopes: repo\r\n\r\n{\"login\":\"o\"}\n___VDROM_STATUS___200\n\n",
       "HTTP/2 200\r\nx-oauth-scopes: repo", "{\"login\":\"o\"}", 200},
      {"HTTP/1.1 404\nA: b\n\nnot here\n___VDROM_STATUS___404\n", "HTTP/1.1 404\nA: b", "not here",
       404},
      // What curl writes when it reached nothing.
      {"\n___VDROM_STATUS___000\n", "", "", 0},
      // The last marker counts; a body may hold the word itself.
      {"H: 1\n\n___VDROM_STATUS___999\n___VDROM_STATUS___401\n", "H: 1", "___VDROM_STATUS___999",
       401},
      {"body only\n___VDROM_STATUS___70000\n", "", "body only", 0},
      {"body only\n___VDROM_STATUS___2x0\n", "", "body only", 0},
      {"curl: (6) Could not resolve host\n", "", "curl: (6) Could not resolve host\n", 0},
  };
  for (const Case& c : cases) {
    CurlResponse r = parse_curl_response(c.output);
    EXPECT_EQ(r.headers, c.headers) << c.output;
    EXPECT_EQ(r.body, c.body) << c.output;
    EXPECT_EQ(r.status, c.status) << c.output;
  }
}

TEST(CurlResponse, ErrorMessagesCarryDetailAndHint) {
  const std::string settings = "https://github.com/settings/tokens";
  struct Case {
    std::uint16_t status;
    std::string body, message;
  };
  const std::vector<Case> cases = {
      {401, R"({"message":"Bad credentials"})",
       "GitHub PAT validation failed (HTTP 401): Bad credentials \u2014 PAT is invalid or revoked. "
       "Regenerate it at " +
           settings},
      {403, R"({"message":"API Rate Limit exceeded"})",
       "GitHub PAT validation failed (HTTP 403): API Rate Limit exceeded \u2014 GitHub "
       "rate-limited "
       "the validation request. Wait a minute and retry."},
      {403, "forbidden",
       "GitHub PAT validation failed (HTTP 403): forbidden \u2014 PAT was accepted but lacks "
       "required "
       "scope. Ensure `repo` is checked at " +
           settings},
      {404, "",
       "GitHub PAT validation failed (HTTP 404):  \u2014 The /user endpoint is missing? "
       "Network/proxy may be tampering with the response."},
      {502, "bad gateway",
       "GitHub PAT validation failed (HTTP 502): bad gateway \u2014 GitHub is having "
       "trouble. Check https://www.githubstatus.com and retry."},
      {418, R"({"message":7})", R"(GitHub PAT validation failed (HTTP 418): {"message":7})"},
      {0, "", "GitHub PAT validation failed (HTTP 0): "},
  };
  for (const Case& c : cases) EXPECT_EQ(github_error_message(c.status, c.body), c.message);

  // A long body is cut at 200 characters, not bytes.
  std::string long_body;
  for (int i = 0; i < 250; ++i) long_body += "\u00e9";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\u00e9";
  EXPECT_EQ(github_error_message(418, long_body),
            "GitHub PAT validation failed (HTTP 418): " + cut);
}

TEST(TokenChecks, TokenShapeIsCheckedBeforeAnythingIsSent) {
  const std::string prefix_message =
      "PAT format looks wrong. Expected to start with `ghp_` (classic) or `github_pat_` "
      "(fine-grained).";
  struct Case {
    std::string pat;
    std::string result;  // the trimmed token, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  ghp_abc123 \n", "ghp_abc123", true},
      {"\u00a0github_pat_11AB_cd\u2003", "github_pat_11AB_cd", true},
      {" \t\n", "PAT is empty", false},
      {"", "PAT is empty", false},
      {"GHP_abc", prefix_message, false},
      {"token ghp_abc", prefix_message, false},
      {"ghp_a'b", "PAT may only contain letters, digits and underscores.", false},
      {"ghp_a b", "PAT may only contain letters, digits and underscores.", false},
      {"ghp_$(id)", "PAT may only contain letters, digits and underscores.", false},
      {"ghp_a\nb", "PAT may only contain letters, digits and underscores.", false},
  };
  for (const Case& c : cases) {
    auto r = check_pat(c.pat);
    ASSERT_EQ(r.has_value(), c.ok) << c.pat;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.pat;
  }
}

TEST(TokenChecks, ClassicTokenNeedsRepoScope) {
  struct Case {
    std::string headers;
    bool ok;
    std::string scopes;
  };
  const std::vector<Case> cases = {
      {"HTTP/2 200\r\nX-OAuth-Scopes: read:org, repo, workflow\r\nA: b", true,
       "read:org, repo, workflow"},
      {"x-oauth-scopes: public_repo", true, "public_repo"},
      {"x-oauth-scopes: read:org", false, "read:org"},
      {"x-oauth-scopes: Repo", false, "Repo"},
      {"x-oauth-scopes:   \r\n", false, ""},
      {"HTTP/2 200\nA: b", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    ScopeCheck r = check_repo_scope(c.headers);
    EXPECT_EQ(r.ok, c.ok) << c.headers;
    EXPECT_EQ(r.scopes, c.scopes) << c.headers;
  }
}

TEST(TokenChecks, GhWarningTakesTheFirstLine) {
  EXPECT_EQ(gh_warning_from(""), std::nullopt);
  EXPECT_EQ(gh_warning_from("Welcome\n"), std::nullopt);
  EXPECT_EQ(gh_warning_from("GH_WARN:"),
            "gh auth login failed (unknown error). Re-generate the PAT with `repo` and `read:org` "
            "scopes.");
  EXPECT_EQ(gh_warning_from("GH_WARN: error validating token\r\nmissing scope read:org"),
            "error validating token. Tip: re-generate the PAT with `repo` and `read:org` scopes.");
}

TEST(EnvJson, MergeSortsKeysAndKeepsOtherMembers) {
  struct Case {
    std::string current;
    std::string text;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"{\n  \"Z\": \"z\",\n  \"A\": \"it's\"\n}\n",
       R"({"A":"it's","GITHUB_TOKEN":"ghp_new","Z":"z"})", false},
      {R"({"GITHUB_TOKEN":"old","n":[1,{"b":2,"a":1}]})",
       R"({"GITHUB_TOKEN":"ghp_new","n":[1,{"a":1,"b":2}]})", false},
      {"{}", R"({"GITHUB_TOKEN":"ghp_new"})", false},
      {"", R"({"GITHUB_TOKEN":"ghp_new"})", false},
      // Never replaced by the token alone.
      {"[1,2]", "", true},
      {"GITHUB_TOKEN=x", "", true},
      {"Welcome\n{\"A\":\"a\"}", "", true},
  };
  for (const Case& c : cases) {
    EnvJsonMerge r = merge_env_json(c.current, "ghp_new");
    EXPECT_EQ(r.text, c.text) << c.current;
    EXPECT_EQ(r.unreadable, c.unreadable) << c.current;
  }
}

TEST(CloneRefresh, AnswerBecomesTheResultMessage) {
  struct Case {
    std::string answer;
    std::optional<std::string> message;
  };
  const std::string kept = " so it was left as it is and not updated to origin/main.";
  const std::vector<Case> cases = {
      {"DEFAULT=main\nBRANCH=main\nSTATE=updated\n", std::nullopt},
      {"DEFAULT=main\nBRANCH=main\nSTATE=dirty\n",
       "~/repos/demo has uncommitted changes," + kept +
           " Commit or stash them on the host, then run the set-up again."},
      {"DEFAULT=main\nBRANCH=main\nSTATE=ahead\nAHEAD=2\n",
       "~/repos/demo has 2 commits on main that origin/main does not have," + kept +
           " Push them (or move them to a branch of their own) on the host, then run the set-up "
           "again."},
      {"DEFAULT=main\nBRANCH=topic\nSTATE=other-branch\n",
       "~/repos/demo is on branch topic, not main," + kept},
      {"DEFAULT=main\nBRANCH=\nSTATE=detached\n",
       "~/repos/demo has no branch checked out (a detached HEAD)," + kept},
  };
  for (const Case& c : cases) {
    auto r = refresh_outcome(c.answer, "demo");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.message) << c.answer;
  }
  for (std::string answer : {"", "STATE=\n", "STATE=gone\n"}) {
    EXPECT_FALSE(refresh_outcome(answer, "demo")) << answer;
  }
}

// The refresh reads git's own words to learn origin's default branch: a
// host whose language is not English finds it all the same.
TEST(CloneRefresh, TheDefaultBranchIsFoundInTheHostsLanguage) {
  test::TempDir root;
  test::TempGitRepo source;
  source.git({"checkout", "-q", "-b", "master"});
  source.commit_file("README.md", "one\n", "first");
  const fs::path bare = root.path() / "demo.git";
  test::run_process({"git", "clone", "-q", "--bare", source.path().string(), bare.string()});
  const fs::path home = root.path() / "home";
  fs::create_directories(home / "repos");
  ASSERT_EQ(test::run_process({"git", "clone", "-q", bare.string(), (home / "repos/demo").string()})
                .status,
            0);
  auto answer = test::run_process({"sh", "-c", refresh_command(bare.string(), "demo")},
                                  {{"HOME", home.string()},
                                   {"LC_ALL", "fr_FR.UTF-8"},
                                   {"LANG", "fr_FR.UTF-8"},
                                   {"LANGUAGE", "fr"}});
  ASSERT_EQ(answer.status, 0) << answer.err;
  EXPECT_THAT(answer.out, HasSubstr("DEFAULT=master\nBRANCH=master\n")) << answer.out;
  auto outcome = refresh_outcome(answer.out, "demo");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, std::nullopt);
}

// ---- credential file and clone arguments ----

TEST(Credentials, KindFollowsTopLevelMembers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"claudeAiOauth":{"accessToken":"x"}})", "oauth"},
      {R"({"refreshToken":null})", "oauth"},
      {R"({"primaryApiKey":"k"})", "api_key"},
      {R"({"api_key":"k","oauth_token":"t"})", "oauth"},
      {R"({"nested":{"claudeAiOauth":1}})", "unknown"},
      {R"(["claudeAiOauth"])", "unknown"},
      {"not json", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(credential_kind(bytes), kind) << bytes;
}

TEST(CloneArguments, UnsafeProjectNamesAreRefused) {
  const std::string separators =
      "Project name must not contain path separators, quotes, or spaces.";
  for (std::string name : {"a b", "a\"b", "it's", "a/b", "..\\x", "/etc"}) {
    EXPECT_EQ(project_name_error(name), separators) << name;
  }
  for (std::string name :
       {"", ".", "..", "-rf", "a\tb", "$(id)", "a;b", "a\nb", "a`b`", "n\u00e9"}) {
    auto error = project_name_error(name);
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_THAT(*error, HasSubstr("may only contain")) << name;
  }
  for (std::string name : {"demo", "my-app_2.0", ".hidden", "a..b"}) {
    EXPECT_EQ(project_name_error(name), std::nullopt) << name;
  }
}

TEST(CloneArguments, OnlyHttpsSshAndScpStyleAddressesPass) {
  for (std::string url :
       {"https://github.com/o/r", "https://github.com/o/r.git", "git@gitlab.example:o/r.git",
        "https://h/o/r'$(id)'", "ssh://git@github.com/o/r.git", "ssh://host/r",
        "ssh://git@host:2222/~/r.git", "ssh://[::1]:22/r"}) {
    EXPECT_EQ(repo_url_error(url), std::nullopt) << url;
  }
  for (std::string url : {"",
                          "https://",
                          "http://github.com/o/r",
                          "--upload-pack=touch x",
                          "ext::sh -c touch% x",
                          "file:///etc",
                          "/srv/repo.git",
                          "git@:o/r",
                          "git@host",
                          "git@host:",
                          "git@a/b:c",
                          "https://h/o r",
                          "https://h/o\nr",
                          "https://h/o\tr",
                          "https://h/\x7f",
                          "ssh://",
                          "ssh://host",
                          "ssh://host/",
                          "ssh:///r",
                          "ssh://-oProxyCommand=x/r",
                          "ssh://git@-oX/r",
                          "ssh://-u@host/r",
                          "ssh://@host/r",
                          "ssh://h/o r",
                          "ssh://h/o\nr",
                          "git@-oX:r"}) {
    EXPECT_NE(repo_url_error(url), std::nullopt) << url;
  }
}

TEST(CloneArguments, ScpFormOfTheCodeHostBecomesHttps) {
  EXPECT_EQ(github_url_to_https("git@github.com:o/r.git"), "https://github.com/o/r.git");
  EXPECT_EQ(github_url_to_https("https://github.com/o/r"), "https://github.com/o/r");
  EXPECT_EQ(github_url_to_https("git@gitlab.com:o/r"), "git@gitlab.com:o/r");
  EXPECT_EQ(github_url_to_https("ssh://git@github.com/o/r"), "ssh://git@github.com/o/r");
  EXPECT_EQ(github_url_to_https(""), "");
}

TEST(Results, WriteTheirKeysInOrder) {
  EXPECT_EQ(to_json(GithubAuthInfo{"octo", std::nullopt}).dump(),
            R"({"login":"octo","gh_auth_warning":null})");
  EXPECT_EQ(to_json(GithubAuthInfo{"octo", "w"}).dump(),
            R"({"login":"octo","gh_auth_warning":"w"})");
  EXPECT_EQ(to_json(ClaudeCredsCopyResult{"oauth", 12}).dump(),
            R"({"token_kind":"oauth","bytes_copied":12})");
  EXPECT_EQ(to_json(CloneResult{"/home/a/repos/d", true, std::nullopt}).dump(),
            R"({"remote_project_path":"/home/a/repos/d","freshly_cloned":true,"message":null})");
  EXPECT_EQ(to_json(CloneResult{"/home/a/repos/d", false, "kept"}).dump(),
            R"({"remote_project_path":"/home/a/repos/d","freshly_cloned":false,"message":"kept"})");
}

}  // namespace
}  // namespace velkor::remote

namespace velkor::remote {
namespace {

// ---- against a real sshd, with shims for curl, gh and npm on the remote PATH ----

// Stands in for curl: refuses a token among its arguments, keeps its
// arguments and the config it read from standard input, and answers with
// $HOME/curl_response.
constexpr const char* kCurlShim = R"(for a in "$@"; do
  case "$a" in *ghp_*|*github_pat_*) echo "token in argument list" >&2; exit 97;; esac
done
printf '%s\n' "$@" > "$HOME/curl_args"
cat > "$HOME/curl_config"
cat "$HOME/curl_response"
)";

// Stands in for gh: keeps its arguments and standard input; fails with the
// content of $HOME/gh_fail when that file exists.
constexpr const char* kGhShim = R"(printf '%s\n' "$@" > "$HOME/gh_args"
cat > "$HOME/gh_stdin"
if [ -f "$HOME/gh_fail" ]; then cat "$HOME/gh_fail"; exit 1; fi
)";

// Stands in for npm: counts its runs and leaves a node_modules behind.
constexpr const char* kNpmShim = R"(echo "$PWD $*" >> "$HOME/npm_calls"
mkdir node_modules
)";

std::string curl_output(const std::string& headers, const std::string& body, int status) {
  return headers + "\r\n\r\n" + body + "\n___VDROM_STATUS___" + std::to_string(status) + "\n";
}

class HostSetupTest : public test::SshdTest {
 protected:
  bool share_server() const override { return true; }
  void SetUp() override {
    test::SshdTest::SetUp();
    if (IsSkipped()) return;
    test::write_shell_script(sshd->remote_bin() / "curl", kCurlShim);
    test::write_shell_script(sshd->remote_bin() / "gh", kGhShim);
    test::write_shell_script(sshd->remote_bin() / "npm", kNpmShim);
  }

  fs::path home() const { return sshd->remote_home(); }

  void answer(const std::string& headers, const std::string& body, int status) {
    write_text_file(home() / "curl_response", curl_output(headers, body, status));
  }

  Result<GithubAuthInfo> set_pat(const std::string& pat) {
    return run_awaitable(remote_set_github_pat(sshd->host(), sshd->user(), sshd->port(), pat));
  }
  Result<CloneResult> clone(const std::string& url, const std::string& name) {
    return run_awaitable(remote_clone_project(sshd->host(), sshd->user(), sshd->port(), url, name));
  }
};

TEST_F(HostSetupTest, TokenIsCheckedStoredAndHandedToGhOverStandardInput) {
  fs::create_directories(home() / ".velkor-drom");
  write_text_file(home() / ".velkor-drom/env.json",
                  "{\n  \"Z\": \"z\",\n  \"A\": \"it's \\\"q\\\"\"\n}\n");
  fs::permissions(home() / ".velkor-drom/env.json",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  answer("HTTP/2 200\r\nX-OAuth-Scopes: read:org, repo", R"({"login":"octo","id":1})", 200);

  auto info = set_pat("  ghp_abc123\n");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->login, "octo");
  EXPECT_EQ(info->gh_auth_warning, std::nullopt);

  EXPECT_EQ(read_text_file(home() / "curl_config"),
            "header = \"Authorization: token ghp_abc123\"\n");
  EXPECT_THAT(read_text_file(home() / "curl_args"), HasSubstr("https://api.github.com/user\n"));
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json"),
            R"({"A":"it's \"q\"","GITHUB_TOKEN":"ghp_abc123","Z":"z"})");
  EXPECT_EQ(mode_of(home() / ".velkor-drom/env.json"), 0600u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home() / ".velkor-drom"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"env.json"});

  EXPECT_EQ(read_text_file(home() / "gh_args"),
            "auth\nlogin\n--with-token\n--hostname\ngithub.com\n");
  EXPECT_EQ(read_text_file(home() / "gh_stdin"), "ghp_abc123");
}

TEST_F(HostSetupTest, GhFailureIsOnlyAWarning) {
  write_text_file(home() / "gh_fail", "error validating token: missing read:org\nsecond line\n");
  // A fine-grained token needs no scopes header.
  answer("HTTP/2 200", R"({"login":"octo"})", 200);

  auto info = set_pat("github_pat_11AA_bb");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->gh_auth_warning,
            "error validating token: missing read:org. Tip: re-generate the PAT with `repo` and "
            "`read:org` scopes.");
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json"),
            R"({"GITHUB_TOKEN":"github_pat_11AA_bb"})");
}

TEST_F(HostSetupTest, LoginBannerIsNotTakenForEnvJson) {
  write_text_file(home() / ".bashrc", "echo 'Welcome to devbox'\n");
  write_text_file(home() / ".velkor-drom/env.json", R"({"ANTHROPIC_API_KEY":"sk-a"})");
  answer("HTTP/2 200\r\nx-oauth-scopes: repo", R"({"login":"octo"})", 200);

  auto info = set_pat("ghp_abc");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->login, "octo");
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json"),
            R"({"ANTHROPIC_API_KEY":"sk-a","GITHUB_TOKEN":"ghp_abc"})");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home() / ".velkor-drom"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"env.json"});
}

TEST_F(HostSetupTest, EnvJsonThatIsNoObjectIsNeverReplaced) {
  const fs::path env = home() / ".velkor-drom/env.json";
  const std::string content = "ANTHROPIC_API_KEY=sk-a\nGITHUB_TOKEN=old\n";
  write_text_file(env, content);
  answer("HTTP/2 200\r\nx-oauth-scopes: repo", R"({"login":"octo"})", 200);

  // Each call fails, leaves the file alone and keeps a copy of its own.
  for (const char* copy : {"env.json.unreadable", "env.json.unreadable.1"}) {
    auto info = set_pat("ghp_abc");
    ASSERT_FALSE(info) << copy;
    EXPECT_EQ(info.error(),
              "The remote env.json ($HOME/.velkor-drom/env.json) holds no JSON object, so the "
              "token was not stored; the file was left as it is and a copy kept at " +
                  (home() / ".velkor-drom" / copy).string() +
                  ". Fix or remove the file on the host, then set the token again.");
    EXPECT_EQ(read_text_file(env), content);
    EXPECT_EQ(read_text_file(home() / ".velkor-drom" / copy), content);
    EXPECT_EQ(mode_of(home() / ".velkor-drom" / copy), 0600u);
  }
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json.unreadable"), content);
  EXPECT_FALSE(fs::exists(home() / "gh_args"));
}

TEST_F(HostSetupTest, RefusedTokensChangeNothingOnTheHost) {
  struct Case {
    std::string headers, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP/2 401", R"({"message":"Bad credentials"})", 401,
       "GitHub PAT validation failed (HTTP 401): Bad credentials \u2014 PAT is invalid or revoked. "
       "Regenerate it at https://github.com/settings/tokens"},
      {"HTTP/2 200\r\nx-oauth-scopes: read:org", R"({"login":"octo"})", 200,
       "PAT authenticated as @octo but doesn't carry the `repo` scope. Without it, the daemon "
       "won't "
       "be able to push plan branches back to GitHub. Regenerate the PAT at "
       "https://github.com/settings/tokens with `repo` checked. (current scopes: read:org)"},
      {"HTTP/2 200", R"({"login":"octo"})", 200,
       "PAT authenticated as @octo but doesn't carry the `repo` scope. Without it, the daemon "
       "won't "
       "be able to push plan branches back to GitHub. Regenerate the PAT at "
       "https://github.com/settings/tokens with `repo` checked. (current scopes: <none>)"},
      {"HTTP/2 200\r\nx-oauth-scopes: repo", R"({"name":"x"})", 200,
       "PAT looked valid but the response from GitHub didn't include a `login` field. Raw "
       "response: "
       R"({"name":"x"})"},
  };
  for (const Case& c : cases) {
    answer(c.headers, c.body, c.status);
    auto info = set_pat("ghp_abc");
    ASSERT_FALSE(info) << c.message;
    EXPECT_EQ(info.error(), c.message);
  }
  EXPECT_FALSE(fs::exists(home() / ".velkor-drom"));
  EXPECT_FALSE(fs::exists(home() / "gh_args"));

  // Refused before the host is contacted.
  fs::remove(home() / "curl_args");
  auto bad = set_pat("ghp_a'b");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(home() / "curl_args"));
}

TEST_F(HostSetupTest, UnreadableEnvJsonFailsWithoutReplacingIt) {
  // A directory where the file should be: cat fails.
  fs::create_directories(home() / ".velkor-drom/env.json");
  answer("HTTP/2 200\r\nx-oauth-scopes: repo", R"({"login":"octo"})", 200);
  auto info = set_pat("ghp_abc");
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error(), HasSubstr("Failed to read remote env.json: "));
  EXPECT_TRUE(fs::is_directory(home() / ".velkor-drom/env.json"));
  EXPECT_FALSE(fs::exists(home() / "gh_args"));
}

// A remote PATH without gh: only the tools the scripts use.
class HostWithoutGhTest : public HostSetupTest {
 protected:
  HostWithoutGhTest() {
    for (const char* tool : {"sh", "cat", "mkdir", "mktemp", "chmod", "mv", "rm", "cp"}) {
      fs::create_symlink(fs::path("/bin") / tool, tools_ / tool);
    }
    test::write_shell_script(tools_ / "curl", kCurlShim);
  }
  test::SshdOptions sshd_options() const override {
    test::SshdOptions options;
    options.path_dirs = {tools_.path()};
    return options;
  }
  // The server's PATH is this test's own directory.
  bool share_server() const override { return false; }
  test::TempDir tools_;
};

TEST_F(HostWithoutGhTest, TokenIsStoredAndNoWarningIsGiven) {
  answer("HTTP/2 200\r\nx-oauth-scopes: public_repo", R"({"login":"octo"})", 200);
  auto info = set_pat("ghp_abc");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->gh_auth_warning, std::nullopt);
  EXPECT_EQ(read_text_file(home() / ".velkor-drom/env.json"), R"({"GITHUB_TOKEN":"ghp_abc"})");
  EXPECT_EQ(mode_of(home() / ".velkor-drom"), 0700u);
  EXPECT_FALSE(fs::exists(home() / "gh_args"));
}

// ---- credential file ----

TEST_F(HostSetupTest, CredentialFileIsCopiedWithMode600) {
  test::TempDir local;
  const std::string content = R"({"claudeAiOauth":{"accessToken":"sk-secret"}})";
  write_text_file(local / ".claude/.credentials.json", content);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home_env("HOME", local.path().string());
  // An older copy on the host is replaced.
  write_text_file(home() / ".claude/.credentials.json", "old");

  auto result = run_awaitable(remote_sync_credentials(sshd->host(), sshd->user(), sshd->port()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->token_kind, "oauth");
  EXPECT_EQ(result->bytes_copied, content.size());
  EXPECT_EQ(read_text_file(home() / ".claude/.credentials.json"), content);
  EXPECT_EQ(mode_of(home() / ".claude/.credentials.json"), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home() / ".claude")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(HostSetupTest, CredentialSyncWithoutFileOrReachableHost) {
  test::TempDir with_file, without_file;
  write_text_file(with_file / ".claude/.credentials.json", "{}");
  const std::uint16_t closed = test::free_local_port();
  {
    // USERPROFILE wins over HOME: no file there, so the host is not contacted.
    ScopedEnv profile("USERPROFILE", without_file.path().string());
    ScopedEnv home_env("HOME", with_file.path().string());
    auto result = run_awaitable(remote_sync_credentials(sshd->host(), sshd->user(), closed));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->token_kind, "not_found");
    EXPECT_EQ(result->bytes_copied, 0u);
  }
  {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home_env("HOME", with_file.path().string());
    auto result = run_awaitable(remote_sync_credentials(sshd->host(), sshd->user(), closed));
    ASSERT_FALSE(result);
    EXPECT_THAT(
        result.error(),
        HasSubstr("Could not upload credentials: ssh upload exited with exit status: 255: "));
  }
}

// ---- clone and refresh ----

class HostCloneTest : public HostSetupTest {
 protected:
  void SetUp() override {
    HostSetupTest::SetUp();
    if (IsSkipped()) return;
    source_.write_file("README.md", "one\n");
    source_.write_file("package.json", "{}\n");
    source_.commit("first");
    fs::create_directories(bare_root_ / "owner");
    test::run_process({"git", "clone", "-q", "--bare", source_.path().string(), bare().string()});
    source_.git({"remote", "add", "origin", bare().string()});
    // Addresses of the code host lead to the local bare repositories.
    write_text_file(home() / ".gitconfig", "[url \"file://" + bare_root_.path().string() +
                                               "/\"]\n\tinsteadOf = https://github.com/\n");
  }

  fs::path bare() const { return bare_root_ / "owner/demo.git"; }
  std::string remote_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", (home() / "repos/demo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv, {{"HOME", home().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string bare_head() {
    return test::run_process({"git", "-C", bare().string(), "rev-parse", "main"}).out;
  }
  void push_upstream(const std::string& readme, const std::string& message) {
    source_.write_file("README.md", readme);
    source_.commit(message);
    source_.git({"push", "-q", "origin", "main"});
  }

  test::TempGitRepo source_;
  test::TempDir bare_root_;
};

TEST_F(HostCloneTest, ClonesThenRefreshesToTheRemoteBranch) {
  // The stored token becomes git's credential for the code host.
  write_text_file(home() / ".velkor-drom/env.json", R"({"GITHUB_TOKEN":"ghp_tok"})");
  // The reported path is the real one, past symlinks.
  fs::create_directories(home() / "real_repos");
  fs::create_directory_symlink(home() / "real_repos", home() / "repos");

  auto first = clone("git@github.com:owner/demo.git", "demo");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->freshly_cloned);
  EXPECT_EQ(first->remote_project_path, fs::canonical(home() / "real_repos/demo").string());
  EXPECT_EQ(remote_git({"rev-parse", "HEAD"}), bare_head());
  EXPECT_EQ(read_text_file(home() / ".git-credentials"), "https://x:ghp_tok@github.com\n");
  EXPECT_THAT(read_text_file(home() / ".gitconfig"), HasSubstr("helper = store"));
  EXPECT_EQ(read_text_file(home() / "npm_calls"), (home() / "repos/demo").string() + " install\n");

  // A new commit upstream: the clean clone is fast-forwarded to it.
  push_upstream("two\n", "second");
  auto second = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->freshly_cloned);
  EXPECT_EQ(second->message, std::nullopt);
  EXPECT_EQ(remote_git({"rev-parse", "HEAD"}), bare_head());
  // node_modules is there now: no second install.
  EXPECT_EQ(read_text_file(home() / "npm_calls"), (home() / "repos/demo").string() + " install\n");
}

TEST_F(HostCloneTest, RecloneLeavesWorkOnTheHostAlone) {
  auto first = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(first) << first.error();
  const std::string cloned = remote_git({"rev-parse", "HEAD"});
  push_upstream("upstream\n", "second");

  // An uncommitted edit stays, and so does the branch.
  write_text_file(home() / "repos/demo/README.md", "edited on the host\n");
  auto dirty = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(dirty) << dirty.error();
  EXPECT_FALSE(dirty->freshly_cloned);
  ASSERT_TRUE(dirty->message);
  EXPECT_THAT(*dirty->message, HasSubstr("has uncommitted changes, so it was left as it is"));
  EXPECT_EQ(read_text_file(home() / "repos/demo/README.md"), "edited on the host\n");
  EXPECT_EQ(remote_git({"rev-parse", "HEAD"}), cloned);

  // An unpushed commit stays on the branch.
  remote_git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qam", "local"});
  const std::string local = remote_git({"rev-parse", "HEAD"});
  auto ahead = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(ahead) << ahead.error();
  ASSERT_TRUE(ahead->message);
  EXPECT_THAT(*ahead->message,
              HasSubstr("has 1 commit on main that origin/main does not have, so it was left"));
  EXPECT_EQ(remote_git({"rev-parse", "HEAD"}), local);
  EXPECT_EQ(read_text_file(home() / "repos/demo/README.md"), "edited on the host\n");
  EXPECT_EQ(remote_git({"status", "--porcelain", "--untracked-files=no"}), "");
}

TEST_F(HostCloneTest, DirectoryProbeDecidesBetweenCloneAndRefusal) {
  // Hidden leftovers count as content.
  write_text_file(home() / "repos/demo/.partial", "x");
  auto garbage = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(
      garbage.error(),
      "Remote ~/repos/demo already exists and has files but no .git directory \u2014 probably "
      "leftover from a previous aborted clone. Either delete it on the remote ('rm -rf "
      "~/repos/demo') or pick a different project name.");
  EXPECT_FALSE(fs::exists(home() / "repos/demo/.git"));

  // An empty directory is cloned into.
  fs::remove(home() / "repos/demo/.partial");
  auto empty = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->freshly_cloned);
  EXPECT_TRUE(fs::exists(home() / "repos/demo/README.md"));
}

TEST_F(HostCloneTest, LoginBannerIsNotTakenForTheProbeOrThePath) {
  write_text_file(home() / ".bashrc", "echo 'Welcome to devbox: GARBAGE collection tonight'\n");
  auto first = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->freshly_cloned);
  EXPECT_EQ(first->remote_project_path, fs::canonical(home() / "repos/demo").string());
  auto again = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->freshly_cloned);
  EXPECT_EQ(again->message, std::nullopt);
  EXPECT_EQ(again->remote_project_path, first->remote_project_path);
}

TEST_F(HostCloneTest, InjectionAttemptsAreRefusedOrInert) {
  struct Case {
    std::string url, name;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"https://github.com/owner/demo.git", "x;touch pwned", "Project name"},
      {"https://github.com/owner/demo.git", "$(touch pwned)", "Project name"},
      {"https://github.com/owner/demo.git", "-c", "Project name"},
      {"https://github.com/owner/demo.git", "..", "Project name"},
      {"https://github.com/owner/demo.git", "a b", "Project name"},
      {"--upload-pack=touch pwned", "demo", "Repository address"},
      {"ext::sh -c touch% pwned", "demo", "Repository address"},
      {"https://github.com/o/r\ntouch pwned", "demo", "Repository address"},
      {"file:///etc", "demo", "Repository address"},
      // Passes the checks; quoted, it reaches git as one harmless argument.
      {"https://github.com/owner/x'$(touch${IFS}pwned)'", "demo", "git clone failed: "},
  };
  for (const Case& c : cases) {
    auto r = clone(c.url, c.name);
    ASSERT_FALSE(r) << c.url << " " << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
  }
  EXPECT_FALSE(fs::exists(home() / "pwned"));
  EXPECT_FALSE(fs::exists(home() / "repos/demo/pwned"));
}

// ---- the user's own credential helpers ----

// What `gh auth setup-git` leaves in the user's settings.
constexpr const char* kGhHelpers =
    "[credential \"https://github.com\"]\n\thelper =\n\thelper = !gh auth git-credential\n";

// Stands in for gh's credential helper: logged in while $HOME/gh_token
// exists, and then it answers with that token.
constexpr const char* kGhHelperShim = R"SH(cat > /dev/null
if [ "$1 $2 $3" = "auth git-credential get" ] && [ -f "$HOME/gh_token" ]; then
  printf 'username=gh-user\npassword=%s\n' "$(cat "$HOME/gh_token")"
  exit 0
fi
exit 1
)SH";

class HostHelpersTest : public HostCloneTest {
 protected:
  void SetUp() override {
    HostCloneTest::SetUp();
    if (IsSkipped()) return;
    test::write_shell_script(sshd->remote_bin() / "gh", kGhHelperShim);
    write_text_file(home() / ".velkor-drom/env.json", R"({"GITHUB_TOKEN":"ghp_tok"})");
    gitconfig_ = read_text_file(home() / ".gitconfig") + kGhHelpers;
    write_text_file(home() / ".gitconfig", gitconfig_);
  }
  Result<std::string> on_host(const std::string& command, std::optional<std::string> input = {}) {
    SshExecOptions options;
    options.stdin_data = std::move(input);
    return run_awaitable(
        ssh_exec(sshd->host(), sshd->user(), sshd->port(), command, std::move(options)));
  }
  // The password git finds for the code host, asking its helpers.
  std::string password_git_uses() {
    auto filled = on_host("cd / && GIT_TERMINAL_PROMPT=0 git credential fill",
                          "protocol=https\nhost=github.com\n\n");
    EXPECT_TRUE(filled) << filled.error();
    const auto at = filled.value_or("").find("password=");
    if (at == std::string::npos) return "";
    return filled->substr(at + 9, filled->find('\n', at) - at - 9);
  }

  std::string gitconfig_;
};

TEST_F(HostHelpersTest, UsersHelpersAreKeptAndTheTokenIsAskedAfterThem) {
  for (int run = 0; run < 2; ++run) {
    auto cloned = clone("https://github.com/owner/demo.git", "demo");
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_EQ(cloned->freshly_cloned, run == 0);
    // gh's reset and helper stay first; `store` comes once, after them.
    auto helpers = on_host("git config --global --get-all credential.https://github.com.helper");
    ASSERT_TRUE(helpers) << helpers.error();
    EXPECT_EQ(*helpers, "\n!gh auth git-credential\nstore\n");
  }
  EXPECT_EQ(read_text_file(home() / ".gitconfig"), gitconfig_ + "\thelper = store\n");
  EXPECT_EQ(read_text_file(home() / ".git-credentials"), "https://x:ghp_tok@github.com\n");

  // gh logged out: git goes on to the stored token. Logged in: gh's answer
  // comes first and is the one used.
  EXPECT_EQ(password_git_uses(), "ghp_tok");
  write_text_file(home() / "gh_token", "gho_fromgh");
  EXPECT_EQ(password_git_uses(), "gho_fromgh");
}

TEST_F(HostHelpersTest, SettingsForOtherHostsDoNotStopTheToken) {
  gitconfig_ += "[include]\n\tpath = .gitconfig.more\n";
  write_text_file(home() / ".gitconfig", gitconfig_);
  write_text_file(home() / ".gitconfig.more",
                  "[credential \"https://github.com.example.org\"]\n\thelper =\n"
                  "[credential \"http://github.com\"]\n\thelper =\n");
  auto cloned = clone("https://github.com/owner/demo.git", "demo");
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(password_git_uses(), "ghp_tok");
}

TEST_F(HostHelpersTest, TokenGitWouldNotUseIsTakenBackWithTheHelper) {
  // An included file clears the helper list after ~/.gitconfig's own
  // settings, so a `store` added there would never be asked. Git applies a
  // setting to the code host however its address is written.
  gitconfig_ += "[include]\n\tpath = .gitconfig.more\n";
  write_text_file(home() / ".gitconfig", gitconfig_);
  const std::string earlier = "https://x:ghp_old@github.com\nhttps://me:mine@example.org\n";
  for (const char* section :
       {"[credential]", "[credential \"https://GitHub.com\"]", "[credential \"https://*.com\"]",
        "[credential \"https://github.com:443/\"]"}) {
    SCOPED_TRACE(section);
    write_text_file(home() / ".gitconfig.more",
                    std::string(section) + "\n\thelper =\n\thelper = cache\n");
    write_text_file(home() / ".git-credentials", earlier);

    auto refused = clone("https://github.com/owner/demo.git", "demo");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("Failed to configure git credentials: "));
    EXPECT_THAT(refused.error(), HasSubstr("git on this host would not use the stored token"));
    EXPECT_EQ(read_text_file(home() / ".gitconfig"), gitconfig_);
    EXPECT_EQ(read_text_file(home() / ".git-credentials"), earlier);
    EXPECT_FALSE(fs::exists(home() / "repos/demo"));
  }
}

// ---- the IPC wrappers ----

TEST(HostCommands, ArgumentsAreReadBeforeTheBodyRuns) {
  test::CommandHarness h;
  register_host_commands(h.registry());
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"remote_set_github_pat",
       {{"host", "h"}, {"user", "u"}, {"port", 70000}, {"pat", "x"}},
       "invalid args `port` for command `remote_set_github_pat`: invalid value: integer `70000`, "
       "expected u16"},
      {"remote_sync_credentials",
       {{"host", "h"}, {"user", "u"}},
       "invalid args `port` for command `remote_sync_credentials`: missing field `port`"},
      {"remote_set_github_pat",
       {{"host", "h"}, {"user", "u"}, {"port", 22}, {"pat", " "}},
       "PAT is empty"},
      {"remote_clone_project",
       {{"host", "h"},
        {"user", "u"},
        {"port", 22},
        {"githubUrl", "https://github.com/o/r"},
        {"projectName", "a/b"}},
       "Project name must not contain path separators, quotes, or spaces."},
  };
  for (const Case& c : cases) {
    auto outcome = h.call(c.command, c.args);
    ASSERT_TRUE(outcome.handled) << c.command;
    auto reply = outcome.get();
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
  }
}

}  // namespace
}  // namespace velkor::remote
