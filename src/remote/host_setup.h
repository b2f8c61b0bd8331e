// Preparing a remote host for a project, over ssh: storing the user's
// GitHub token there (checked from the host with curl, merged into the
// host's env.json, handed to gh), copying the agent credential file, and
// cloning or refreshing the project under "$HOME/repos/".
//
// The commands are addressed by SSH coordinates, keep no state and run their
// remote steps one after another through the SSH runner (remote/ssh.h), on
// the async runtime. Secrets never appear on a command line: they travel on
// ssh's standard input and are read on the host with `IFS= read -r` or
// `cat`. Every value put into a remote shell command is single-quoted.
//
// The pure helpers (script builders, parsers, checks) are declared here too
// so that they can be tested without a host; they never fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/json/field_list.h"
#include "util/result.h"

namespace velkor::remote {

// ---- results ----

// Each written with its listed keys in order, an absent optional as null.
#define VELKOR_GITHUB_AUTH_INFO_FIELDS(X) \
  X(std::string, login)                   \
  X(std::optional<std::string>, gh_auth_warning)

struct GithubAuthInfo {
  VELKOR_FIELDS(VELKOR_GITHUB_AUTH_INFO_FIELDS)
};
nlohmann::ordered_json to_json(const GithubAuthInfo& info);

#define VELKOR_CLAUDE_CREDS_COPY_RESULT_FIELDS(X)                               \
  X(std::string, token_kind) /* "oauth", "api_key", "unknown" or "not_found" */ \
  X(std::uint64_t, bytes_copied)

struct ClaudeCredsCopyResult {
  VELKOR_FIELDS(VELKOR_CLAUDE_CREDS_COPY_RESULT_FIELDS)
};
nlohmann::ordered_json to_json(const ClaudeCredsCopyResult& result);

// `message` says why an existing clone was left as it was (null when it
// was cloned or brought up to date).
#define VELKOR_CLONE_RESULT_FIELDS(X) \
  X(std::string, remote_project_path) \
  X(bool, freshly_cloned)             \
  X(std::optional<std::string>, message)

struct CloneResult {
  VELKOR_FIELDS(VELKOR_CLONE_RESULT_FIELDS)
};
nlohmann::ordered_json to_json(const CloneResult& result);

// ---- the commands ----

// Checks `pat` from the host, stores it in $HOME/.velkor-drom/env.json
// there and logs gh in with it.
boost::asio::awaitable<Result<GithubAuthInfo>> remote_set_github_pat(std::string host,
                                                                     std::string user,
                                                                     std::uint16_t port,
                                                                     std::string pat);

// Copies ~/.claude/.credentials.json (home from USERPROFILE, else HOME) to
// the same place on the host, mode 0600.
boost::asio::awaitable<Result<ClaudeCredsCopyResult>> remote_sync_credentials(std::string host,
                                                                              std::string user,
                                                                              std::uint16_t port);

// Clones `github_url` into $HOME/repos/<project_name> on the host, or
// fast-forwards the clone that is there when it holds no work of its own
// (no local commit, no change in the tree; otherwise it is left as it is
// and the result's message says why), then runs npm install when needed.
boost::asio::awaitable<Result<CloneResult>> remote_clone_project(std::string host, std::string user,
                                                                 std::uint16_t port,
                                                                 std::string github_url,
                                                                 std::string project_name);

// Writes `bytes` to the file at `home_relative_path` (a path below the
// remote $HOME, e.g. ".claude/.credentials.json"): umask 077, a temp file
// beside it, chmod 600, mv, in one remote command; the bytes go over ssh's
// standard input. Limited to `limit`.
boost::asio::awaitable<Result<void>> ssh_pipe_bytes_to_remote(
    std::string host, std::string user, std::uint16_t port, std::string home_relative_path,
    std::string bytes, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs npm install in the clone directory when it has a package.json and
// no node_modules. A failure is only logged.
boost::asio::awaitable<void> npm_install_if_needed(std::string host, std::string user,
                                                   std::uint16_t port, std::string project_name);

// ---- pure helpers ----

// The parsed output of the token check script.
struct CurlResponse {
  std::string body;
  std::uint16_t status = 0;  // 0 when no status was found
  std::string headers;
};
CurlResponse parse_curl_response(std::string_view output);

// The message for a token check that did not answer 200.
std::string github_error_message(std::uint16_t status, std::string_view body);

// "git@github.com:owner/repo" → "https://github.com/owner/repo"; any other
// address unchanged.
std::string github_url_to_https(std::string_view address);

// `'…'` for a POSIX shell: every ' becomes '\''.
std::string shell_quote(std::string_view value);

// The first check of a token: "PAT is empty", the prefix message, or the
// refusal of characters outside [A-Za-z0-9_]. Yields the trimmed token.
Result<std::string> check_pat(std::string_view pat);

// Whether a classic token's scopes (from the header block of the check)
// allow pushing; the scope text found, possibly empty.
struct ScopeCheck {
  bool ok = false;
  std::string scopes;
};
ScopeCheck check_repo_scope(std::string_view headers);

// The warning of the gh login step from the script's output, if any.
std::optional<std::string> gh_warning_from(std::string_view output);

// The env.json text to write: `current` (the file's content) with
// GITHUB_TOKEN set, compact, keys in byte order. `unreadable` when
// `current` holds something other than a JSON object (an empty file counts
// as none): then there is no text, as the file must not be replaced.
struct EnvJsonMerge {
  std::string text;
  bool unreadable = false;
};
EnvJsonMerge merge_env_json(std::string_view current, std::string_view token);

// "oauth", "api_key" or "unknown" for the bytes of a credential file.
std::string credential_kind(std::string_view bytes);

// Refusals of a project name and a repository address, before any host is
// contacted: the error text, or nothing when the value is acceptable.
std::optional<std::string> project_name_error(std::string_view name);
std::optional<std::string> repo_url_error(std::string_view url);

// The remote scripts.
std::string token_check_script();
std::string env_read_command();
std::string env_write_command();
// Copies env.json to a fresh "env.json.unreadable" (".1", ".2", … when
// taken) beside it and prints the copy's path.
std::string env_keep_copy_command();
std::string gh_login_script();
std::string credential_setup_script();
std::string directory_probe_command(std::string_view project_name);
std::string clone_command(std::string_view url, std::string_view project_name);
std::string refresh_command(std::string_view url, std::string_view project_name);
// The result's message for the refresh's answer: none when the clone was
// brought up to date, why it was left alone otherwise; an error for an
// answer without a known state.
Result<std::optional<std::string>> refresh_outcome(std::string_view answer,
                                                   std::string_view project_name);
std::string npm_install_command(std::string_view project_name);
std::string project_path_command(std::string_view project_name);

}  // namespace velkor::remote
