/*
 * Prepares a host over SSH for work on a project: it stores a GitHub token, copies the local
 * Claude credentials, and clones or refreshes a repository under ~/repos. Pure helpers check the
 * input, build the shell text and read the answers; the coroutines at the end run that text one
 * command at a time. remote_set_github_pat writes the token into env.json, and the credential
 * script run by remote_clone_project reads it there, so a private repository needs the token set
 * first. Secrets travel on standard input, while names and addresses are checked and quoted before
 * they enter a command.
 */
#include "remote/host_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "remote/ssh.h"
#include "util/json/record_io.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::remote {

namespace asio = boost::asio;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The code host.
constexpr std::string_view kHostName = "github.com";
constexpr std::string_view kUserEndpoint = "https://api.github.com/user";
constexpr std::string_view kTokenSettings = "https://github.com/settings/tokens";
constexpr std::string_view kStatusPage = "https://www.githubstatus.com";
// check_pat accepts a token with either prefix, but only one with this classic prefix has its
// scopes checked later.
constexpr std::string_view kClassicPrefix = "ghp_";
constexpr std::string_view kFineGrainedPrefix = "github_pat_";

// The same text is written out in the curl format of token_check_script, and the two must change
// together, or parse_curl_response finds no status.
constexpr std::string_view kStatusMarker = "___VDROM_STATUS___";

// Commands whose length depends on the network and the project.
constexpr std::chrono::seconds kShortLimit{60};
// Half an hour, used for clone, fetch and npm install; the other calls of run keep the one-minute
// default.
constexpr std::chrono::seconds kLongLimit{30 * 60};

constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// Returns a view into the argument, so the text behind it must outlive the result. Text of nothing
// but whitespace gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  auto start = s.find_first_not_of(kAsciiSpace);
  if (start == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kAsciiSpace);
  return s.substr(start, end - start + 1);
}

std::string_view trim_ascii_end(std::string_view s) {
  auto end = s.find_last_not_of(kAsciiSpace);
  if (end == std::string_view::npos) return {};
  return s.substr(0, end + 1);
}

// The first `count` code points of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t count) {
  // Counting whole code points keeps a quoted answer from being cut inside a character. Text
  // shorter than the count comes back complete.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < s.size(); ++n)
    at += next_code_point_lossy(s, at).length;
  return std::string(s.substr(0, at));
}

// Works on ASCII letters alone and does not depend on the locale; other bytes pass through as they
// are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Lines split at line feeds, a carriage return at a line's end dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The comparison includes the end position, so "a\n" gives "a" and an empty line, and empty text
  // gives one empty line. The lines are views into the text, which must outlive them.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<Json> parse_json(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value, which is turned
  // into nullopt. Callers can then treat bad JSON as an ordinary case.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// $HOME/repos/<name> as shell text: $HOME expands, the name is quoted.
std::string clone_dir(std::string_view project_name) {
  // The two quoted pieces stand side by side and the shell joins them into one word: the name demo
  // gives "$HOME/repos/"'demo'. Quoting the whole path in single quotes would stop $HOME from
  // expanding.
  return "\"$HOME/repos/\"" + shell_quote(project_name);
}

// One remote command through the SSH runner.
asio::awaitable<Result<std::string>> run(const std::string& host, const std::string& user,
                                         std::uint16_t port, std::string command,
                                         std::optional<std::string> input = std::nullopt,
                                         std::chrono::seconds limit = kShortLimit) {
  SshExecOptions options;
  options.stdin_data = std::move(input);
  options.limit = limit;
  co_return co_await ssh_exec(host, user, port, std::move(command), std::move(options));
}

}  // namespace

// ---- results ----

OrderedJson to_json(const GithubAuthInfo& info) { return record_json(info); }

OrderedJson to_json(const ClaudeCredsCopyResult& result) { return record_json(result); }

OrderedJson to_json(const CloneResult& result) { return record_json(result); }

// ---- pure helpers ----

std::string shell_quote(std::string_view value) {
  // Inside single quotes the shell treats no character specially except the closing quote. A quote
  // in the value therefore closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'. An empty value gives '', which is still one argument.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

CurlResponse parse_curl_response(std::string_view output) {
  CurlResponse out;
  // curl prints the marker after the body, so the search runs from the end and the same text
  // inside a body does no harm. Without a marker the whole output becomes the body and the status
  // keeps its default.
  auto marker = output.rfind(kStatusMarker);
  if (marker == std::string_view::npos) {
    out.body = std::string(output);
    return out;
  }
  std::string_view status = trim_ascii(output.substr(marker + kStatusMarker.size()));
  // Five digits at most keep stoul from overflowing, and the comparison below protects the
  // narrowing to 16 bits: 99999 passes this test but is then left out, while 200 passes both.
  if (!status.empty() && status.size() <= 5 &&
      status.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = std::stoul(std::string(status));
    if (value <= 0xFFFF) out.status = static_cast<std::uint16_t>(value);
  }
  std::string_view before = trim_ascii_end(output.substr(0, marker));
  // The first blank line ends the headers. The CRLF form of HTTP is tried first and plain line
  // feeds second, with the gap holding the length of the separator to skip. For "A: b\r\n\r\n{}"
  // the headers are "A: b" and the body is "{}". With no blank line everything counts as body.
  std::size_t split = before.find("\r\n\r\n");
  std::size_t gap = 4;
  if (split == std::string_view::npos) {
    split = before.find("\n\n");
    gap = 2;
  }
  if (split == std::string_view::npos) {
    out.body = std::string(before);
  } else {
    out.headers = std::string(before.substr(0, split));
    out.body = std::string(before.substr(split + gap));
  }
  return out;
}

std::string github_error_message(std::uint16_t status, std::string_view body) {
  std::string detail;
  // GitHub puts its reason in the message field of a JSON object. Any other body, such as a
  // proxy's HTML page, is quoted up to 200 characters instead.
  if (auto parsed = parse_json(body); parsed && parsed->is_object() &&
                                      parsed->contains("message") &&
                                      (*parsed)["message"].is_string()) {
    detail = (*parsed)["message"].get<std::string>();
  } else {
    detail = first_chars(body, 200);
  }
  std::string hint;
  const std::string dash = " \u2014 ";
  // The rate-limit case must be tested before the plain 403, which would otherwise blame the
  // token's scope. A status without a case of its own, such as 422, is reported with its detail
  // and no hint.
  if (status == 401) {
    hint = dash + "PAT is invalid or revoked. Regenerate it at " + std::string(kTokenSettings);
  } else if (status == 403 && lower_ascii(detail).find("rate limit") != std::string::npos) {
    hint = dash + "GitHub rate-limited the validation request. Wait a minute and retry.";
  } else if (status == 403) {
    hint = dash + "PAT was accepted but lacks required scope. Ensure `repo` is checked at " +
           std::string(kTokenSettings);
  } else if (status == 404) {
    hint =
        dash + "The /user endpoint is missing? Network/proxy may be tampering with the response.";
  } else if (status >= 500 && status <= 599) {
    hint = dash + "GitHub is having trouble. Check " + std::string(kStatusPage) + " and retry.";
  }
  return "GitHub PAT validation failed (HTTP " + std::to_string(status) + "): " + detail + hint;
}

// Turns the git@ form of the code host's address into https and keeps the path, so a/b.git stays
// a/b.git. The credentials set up by credential_setup_script apply to https alone, so an address
// left in SSH form would not use the token. Other addresses are returned unchanged, and
// repo_url_error judges them afterwards.
std::string github_url_to_https(std::string_view address) {
  const std::string ssh_form = "git@" + std::string(kHostName) + ":";
  if (!starts_with(address, ssh_form)) return std::string(address);
  return "https://" + std::string(kHostName) + "/" + std::string(address.substr(ssh_form.size()));
}

Result<std::string> check_pat(std::string_view pat) {
  // Spaces and line breaks pasted around the token are dropped, and the trimmed form is what the
  // caller gets back and stores.
  std::string_view token = trim_unicode(pat);
  if (token.empty()) return Err("PAT is empty");
  if (!starts_with(token, kClassicPrefix) && !starts_with(token, kFineGrainedPrefix)) {
    return Err("PAT format looks wrong. Expected to start with `" + std::string(kClassicPrefix) +
               "` (classic) or `" + std::string(kFineGrainedPrefix) + "` (fine-grained).");
  }
  // The narrow alphabet matters beyond the format: the token is placed inside a quoted curl config
  // line and read by the remote scripts as a single line, so a quote, backslash or line break in
  // it would change what those see.
  for (char c : token) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return Err("PAT may only contain letters, digits and underscores.");
  }
  return std::string(token);
}

ScopeCheck check_repo_scope(std::string_view headers) {
  ScopeCheck out;
  for (std::string_view line : split_lines(headers)) {
    // Header names are compared without regard to case, since HTTP allows any. The value is cut
    // from the original line, so the scopes keep their spelling for the error message.
    if (starts_with(lower_ascii(line), "x-oauth-scopes:")) {
      out.scopes = std::string(trim_ascii(line.substr(line.find(':') + 1)));
      break;
    }
  }
  std::string_view rest = out.scopes;
  // Each piece between commas must match as a whole: "gist, repo" is accepted, while "repo:status"
  // is not enough. An absent or empty header gives one empty piece, which ends the loop without a
  // match.
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trim_ascii(rest.substr(0, comma));
    if (piece == "repo" || piece == "public_repo") {
      out.ok = true;
      break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> gh_warning_from(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    if (!starts_with(line, "GH_WARN:")) continue;
    // Eight is the length of the GH_WARN: prefix. gh_login_script prints the prefix once, before
    // all of gh's output, so the first line of that output is the one shown to the user. With no
    // such line the result is nullopt: gh is absent or its login worked.
    std::string_view rest = trim_ascii(line.substr(8));
    if (rest.empty()) {
      return std::string(
          "gh auth login failed (unknown error). Re-generate the PAT with `repo` and `read:org` "
          "scopes.");
    }
    return std::string(rest) + ". Tip: re-generate the PAT with `repo` and `read:org` scopes.";
  }
  return std::nullopt;
}

EnvJsonMerge merge_env_json(std::string_view current, std::string_view token) {
  EnvJsonMerge out;
  Json object = Json::object();
  std::string_view text = trim_ascii(current);
  // The user's other keys are kept and only the token's key is set below. Empty text starts a
  // fresh object, whereas broken JSON or another kind of value, such as [], is flagged unreadable
  // and yields no text to write.
  if (auto parsed = parse_json(text); parsed && parsed->is_object()) {
    object = std::move(*parsed);
  } else if (!text.empty()) {
    out.unreadable = true;
    return out;
  }
  object["GITHUB_TOKEN"] = std::string(token);
  // Writes compact JSON on one line, with the keys in sorted order because Json does not keep the
  // file's own order. The replace handler substitutes invalid UTF-8, where the default would
  // throw.
  out.text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

// Looks at the names of top-level keys and not at their values. The oauth names are tried first,
// so a file with both kinds counts as oauth. The answer is only reported to the caller: an unknown
// kind is uploaded all the same.
std::string credential_kind(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return "unknown";
  for (const char* key : {"claudeAiOauth", "oauth_token", "refreshToken"}) {
    if (parsed->contains(key)) return "oauth";
  }
  for (const char* key : {"primaryApiKey", "api_key"}) {
    if (parsed->contains(key)) return "api_key";
  }
  return "unknown";
}

std::optional<std::string> project_name_error(std::string_view name) {
  // This check comes first to give the commoner mistakes a message of their own; the wider rule
  // below would refuse the same characters.
  if (name.find_first_of(" \"'/\\") != std::string_view::npos) {
    return "Project name must not contain path separators, quotes, or spaces.";
  }
  // "." and ".." would name the repos folder itself or the home folder above it instead of a
  // project. A name like my.app-2 passes, while an empty one or -x does not.
  bool plain = !name.empty() && name != "." && name != ".." && name.front() != '-';
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) plain = false;
  }
  if (!plain) {
    return "Project name may only contain letters, digits, '.', '_' and '-', must not start with "
           "'-', and must not be '.' or '..'.";
  }
  return std::nullopt;
}

std::optional<std::string> repo_url_error(std::string_view url) {
  // The host (and user) of an SSH address reach `ssh` as its target: one
  // that starts with "-" would be read as an option.
  auto plain_target = [](std::string_view authority) {
    // The last @ separates the user from the host. With git@host the host part is "host"; "@host"
    // fails for its empty user, and git@-x fails for its leading hyphen. An authority without any
    // @ needs only a usable host.
    auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == '-') return false;
    return at == std::string_view::npos || (at > 0 && authority.front() != '-');
  };
  bool ok = false;
  if (starts_with(url, "https://")) {
    // The scheme is eight characters long, so something must follow it.
    ok = url.size() > 8;
  } else if (starts_with(url, "ssh://")) {
    // ssh://[user@]host[:port]/path
    std::string_view rest = url.substr(6);
    // Both sides of the slash must hold something: a host before it and at least one character of
    // path after it. A port stays part of the host here and is not looked at separately.
    auto slash = rest.find('/');
    ok = slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() &&
         plain_target(rest.substr(0, slash));
  } else if (starts_with(url, "git@")) {
    // The colon must come before any slash, as this form is host:path. In git@host:a/b the colon
    // is at 8 and the slash at 10, so it passes; git@host/a:b does not. A colon beyond position 4
    // leaves room for a host after git@.
    auto colon = url.find(':');
    auto slash = url.find('/');
    ok = colon != std::string_view::npos && colon > 4 && colon + 1 < url.size() &&
         (slash == std::string_view::npos || slash > colon) && plain_target(url.substr(0, colon));
  }
  // Runs last so that it can overrule a form accepted above. The bytes are read as unsigned
  // because those of non-ASCII characters could otherwise be negative and be taken for control
  // characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) {
    return "Repository address must be https://…, ssh://… or git@host:… and contain no spaces or "
           "control characters.";
  }
  return std::nullopt;
}

// ---- remote scripts ----

std::string token_check_script() {
  // The token arrives on standard input and reaches curl as a config line
  // on curl's standard input, never as an argument.
  return std::string(
             "\n"
             "IFS= read -r TOKEN\n"
             "RESP=$(printf 'header = \"Authorization: token %s\"\\n' \"$TOKEN\" | curl -sS -K - "
             "\\\n"
             "    -H 'Accept: application/vnd.github+json' \\\n"
             "    -D - \\\n"
             "    -w '\\n___VDROM_STATUS___%{http_code}\\n' \\\n"
             "    ") +
         shell_quote(kUserEndpoint) +
         ")\n"
         "printf '%s\\n' \"$RESP\"\n";
}

std::string env_read_command() {
  // A missing file reads as an empty object; a file that cannot be read
  // fails the step.
  return "F=\"$HOME/.velkor-drom/env.json\"; if [ -e \"$F\" ]; then cat -- \"$F\"; else printf "
         "'{}'; "
         "fi";
}

// The new content arrives on standard input and goes to a temporary file in the same folder, which
// is then renamed over env.json. A reader thus sees the old file or the new one, not half of it,
// and a failed write removes the temporary file and leaves the old one in place. The umask and
// chmod keep the token readable by its owner alone.
std::string env_write_command() {
  return "umask 077 && D=\"$HOME/.velkor-drom\" && F=\"$D/env.json\" && mkdir -p \"$D\" && "
         "T=$(mktemp \"$D/.env.json.XXXXXX\") && "
         "{ cat > \"$T\" && chmod 600 \"$T\" && mv -f -- \"$T\" \"$F\" || "
         "{ rm -f -- \"$T\"; exit 1; }; }";
}

// The names tried are env.json.unreadable and then the same with .1 up to .1000, after which the
// command fails. The chosen path is printed at the end, and the caller quotes it to the user.
std::string env_keep_copy_command() {
  // Each copy claims a name of its own ("set -C" refuses a name that is
  // taken), so an earlier copy is never overwritten.
  return "umask 077 && F=\"$HOME/.velkor-drom/env.json\" && B=\"$F.unreadable\" && N=0 && "
         "while ! (set -C; : > \"$B\") 2>/dev/null; do N=$((N+1)); "
         "[ \"$N\" -le 1000 ] || exit 1; B=\"$F.unreadable.$N\"; done && "
         "cat -- \"$F\" > \"$B\" && printf '%s\\n' \"$B\"";
}

// A failed gh login is reported by a GH_WARN: line and not by the exit status, so it does not undo
// the storing of the token. The token is piped into gh, and gh's own output is captured so that it
// appears after the prefix or not at all. A host without gh prints nothing.
std::string gh_login_script() {
  return "IFS= read -r TOKEN\n"
         "if command -v gh >/dev/null 2>&1; then\n"
         "  mkdir -p \"$HOME/.config/gh\"\n"
         "  GH_OUT=$(printf '%s' \"$TOKEN\" | gh auth login --with-token --hostname " +
         std::string(kHostName) +
         " 2>&1)\n"
         "  if [ $? -ne 0 ]; then\n"
         "    printf 'GH_WARN:%s' \"$GH_OUT\"\n"
         "  fi\n"
         "fi";
}

std::string credential_setup_script() {
  // The token is stored first, and git is pointed at the store only once it
  // holds it. The user's own helpers stay as they are: git asks each helper
  // in the order its settings are read, and an empty value clears the ones
  // before it, so `store` is added after them (only when git would not ask
  // it already) and must then be one that git asks. When a later part
  // fails, what this step changed is put back: the helper it added (that
  // one value) and the stored credential (the one it replaced, or none).
  const std::string host(kHostName);
  // The key ties the helper to https on the code host, so git keeps asking the user's other
  // helpers for other hosts as before.
  const std::string key = "credential.https://" + host + ".helper";
  // Without an env.json, or without a token in it, the script ends with success, as a public
  // repository can be cloned without one. asks_store answers 0 when git would ask store, 1 when it
  // would not and 2 when the settings cannot be read. An empty helper resets that answer: store
  // followed by an empty value gives 1, the reverse order gives 0. An answer of 2 before the
  // helper is added puts the old credential back and fails.
  return "F=\"$HOME/.velkor-drom/env.json\"\n"
         "[ -f \"$F\" ] || F=\"$HOME/.velkor_drom/env.json\"\n"
         "[ -f \"$F\" ] || exit 0\n"
         "TOKEN=$(F=\"$F\" node -e \"try{process.stdout.write(JSON.parse(require('fs')"
         ".readFileSync(process.env.F)).GITHUB_TOKEN||'')}catch(e){}\" 2>/dev/null)\n"
         "[ -n \"$TOKEN\" ] || exit 0\n"
         "KEY=" +
         shell_quote(key) +
         "\n"
         "cd / || exit 1\n"
         "umask 077\n"
         "cred() { printf 'protocol=https\\nhost=" +
         host +
         "\\nusername=x\\n%s\\n' \"$1\"; }\n"
         // Whether git asks `store` for the code host: the helpers of every
         // setting that applies there, in git's order, after the last empty one.
         // Whether a setting's address applies is git's own call (host case,
         // wildcards, default port), asked of a one-line copy of it.
         "asks_store() {\n"
         "  L=$(git config --get-regexp '^credential\\.(.*\\.)?helper$')\n"
         "  case $? in 0|1) ;; *) return 2 ;; esac\n"
         "  printf '%s\\n' \"$L\" | {\n"
         "    U=1\n"
         "    while IFS= read -r E; do\n"
         "      [ -n \"$E\" ] || continue\n"
         "      K=${E%% *}\n"
         "      if [ \"$K\" != credential.helper ]; then\n"
         "        S=${K#credential.}; S=$(printf '%s' \"${S%.helper}\" | sed "
         "'s/[\\\\\"]/\\\\&/g')\n"
         "        printf '[credential \"%s\"]\\n\\thelper = m\\n' \"$S\" |\n"
         "          git config -f - --get-urlmatch credential.helper https://" +
         host +
         " >/dev/null || continue\n"
         "      fi\n"
         "      case $E in *' '*) V=${E#* } ;; *) V= ;; esac\n"
         "      if [ -z \"$V\" ]; then U=1; elif [ \"$V\" = store ]; then U=0; fi\n"
         "    done\n"
         "    exit \"$U\"\n"
         "  }\n"
         "}\n"
         "OLD=$(cred '' | git credential-store get 2>/dev/null | sed -n 's/^password=//p')\n"
         "take_back() {\n"
         "  if [ -z \"$OLD\" ]; then cred \"password=$TOKEN\" | git credential-store erase\n"
         "  elif [ \"$OLD\" != \"$TOKEN\" ]; then cred \"password=$OLD\" | git credential-store "
         "store; fi\n"
         "}\n"
         "unused() {\n"
         "  echo \"git on this host would not use the stored token: an empty $KEY or "
         "credential.helper value in its git settings comes after 'store' and clears it (see: git "
         "config --show-origin --get-regexp 'credential.*helper'). The settings were left as "
         "they were.\" >&2\n"
         "}\n"
         "cred \"password=$TOKEN\" | git credential-store store || exit 1\n"
         "asks_store; R=$?\n"
         "[ \"$R\" -eq 0 ] && exit 0\n"
         "[ \"$R\" -eq 1 ] || { take_back; exit 1; }\n"
         // A `store` of the user's own that git does not ask is not added twice.
         "git config --global --get-all \"$KEY\" '^store$' >/dev/null; R=$?\n"
         "[ \"$R\" -eq 0 ] && { unused; take_back; exit 1; }\n"
         "[ \"$R\" -eq 1 ] || { take_back; exit 1; }\n"
         "git config --global --add \"$KEY\" store || { take_back; exit 1; }\n"
         "asks_store && exit 0\n"
         "git config --global --unset \"$KEY\" '^store$'\n"
         "unused; take_back; exit 1";
}

// Answers with one word: GITREPO when there is a .git directory, GARBAGE when a directory holds
// anything else, hidden files included, and EMPTY when it holds nothing or does not exist.
// remote_clone_project compares these words exactly, so both sides must change together.
std::string directory_probe_command(std::string_view project_name) {
  // A directory whose listing fails is an error, never "empty".
  return "D=" + clone_dir(project_name) +
         "; if [ -d \"$D/.git\" ]; then echo GITREPO; "
         "elif [ -d \"$D\" ]; then L=$(ls -A -- \"$D\") || exit 1; "
         "if [ -n \"$L\" ]; then echo GARBAGE; else echo EMPTY; fi; "
         "else echo EMPTY; fi";
}

// With the terminal prompt off, git fails at once where it would otherwise wait for a password
// nobody can type. The -- ends the options, so the address cannot be taken for one, and git's
// messages join the output.
std::string clone_command(std::string_view url, std::string_view project_name) {
  return "export GIT_TERMINAL_PROMPT=0; mkdir -p \"$HOME/repos\" && git clone -- " +
         shell_quote(url) + " " + clone_dir(project_name) + " 2>&1";
}

// The first chain ends in exit 1, so a failure to enter the folder, set the address, fetch or read
// the status stops the script before any STATE line. merge-base then answers 0 when origin already
// contains HEAD, which allows the fast-forward, and 1 when local commits are missing there; a
// branch that has diverged also counts as ahead. Any other answer is an error. When origin names
// no default branch, main is assumed.
std::string refresh_command(std::string_view url, std::string_view project_name) {
  // Only a clean tree on the default branch, holding no commit that origin
  // lacks, is moved, and only forward: anything else is left as it is.
  // Untracked files do not count (a fast-forward never overwrites one: git
  // refuses, and the step fails).
  // git's own output goes to standard error; the answer is the lines
  // DEFAULT=, BRANCH=, STATE= (and AHEAD= with the count of local commits).
  return "export GIT_TERMINAL_PROMPT=0; cd " + clone_dir(project_name) +
         " && git remote set-url origin " + shell_quote(url) +
         " && git fetch origin >&2"
         // git's words are read here: in the host's language they would
         // never match.
         " && DEFAULT=$(LC_ALL=C git remote show origin 2>/dev/null | grep 'HEAD branch' | "
         "awk '{print $NF}')"
         " && DEFAULT=${DEFAULT:-main}"
         " && CHANGES=$(git status --porcelain --untracked-files=no) || exit 1\n"
         "BRANCH=$(git symbolic-ref -q --short HEAD)\n"
         "printf 'DEFAULT=%s\\nBRANCH=%s\\n' \"$DEFAULT\" \"$BRANCH\"\n"
         "if [ -n \"$CHANGES\" ]; then echo STATE=dirty\n"
         "elif [ -z \"$BRANCH\" ]; then echo STATE=detached\n"
         "elif [ \"$BRANCH\" != \"$DEFAULT\" ]; then echo STATE=other-branch\n"
         "else\n"
         "  git merge-base --is-ancestor HEAD \"refs/remotes/origin/$DEFAULT\"; R=$?\n"
         "  if [ \"$R\" -eq 1 ]; then\n"
         "    AHEAD=$(git rev-list --count \"refs/remotes/origin/$DEFAULT..HEAD\") || exit 1\n"
         "    printf 'STATE=ahead\\nAHEAD=%s\\n' \"$AHEAD\"\n"
         "  elif [ \"$R\" -eq 0 ]; then\n"
         "    git merge --ff-only \"refs/remotes/origin/$DEFAULT\" >&2 || exit 1\n"
         "    echo STATE=updated\n"
         "  else exit 1; fi\n"
         "fi";
}

// Has three outcomes: an empty optional when the tree was updated, a sentence for the user when it
// was left alone on purpose, and an error when the answer holds no known STATE. The middle case is
// not a failure, and remote_clone_project carries on with the tree as it is.
Result<std::optional<std::string>> refresh_outcome(std::string_view answer,
                                                   std::string_view project_name) {
  std::map<std::string_view, std::string_view, std::less<>> values;
  for (std::string_view line : split_lines(answer)) {
    auto equals = line.find('=');
    // Keys and values are views into the answer, so nothing is copied until value() is called. A
    // key printed twice keeps its last value.
    if (equals != std::string_view::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  auto value = [&](std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(found->second);
  };
  const std::string where = "~/repos/" + std::string(project_name);
  const std::string branch = value("BRANCH");
  const std::string upstream = "origin/" + value("DEFAULT");
  const std::string state = value("STATE");
  const std::string left = " so it was left as it is and not updated to " + upstream + ".";
  if (state == "updated") return std::optional<std::string>();
  if (state == "dirty") {
    return where + " has uncommitted changes," + left +
           " Commit or stash them on the host, then run the set-up again.";
  }
  if (state == "ahead") {
    // With AHEAD=1, BRANCH=main and DEFAULT=main the text begins "has 1 commit on main that
    // origin/main does not have"; other counts take the plural.
    const std::string count = value("AHEAD");
    return where + " has " + count + (count == "1" ? " commit" : " commits") + " on " + branch +
           " that " + upstream + " does not have," + left +
           " Push them (or move them to a branch of their own) on the host, then run the set-up "
           "again.";
  }
  if (state == "other-branch") {
    return where + " is on branch " + branch + ", not " + value("DEFAULT") + "," + left;
  }
  if (state == "detached") return where + " has no branch checked out (a detached HEAD)," + left;
  return Err("the host gave no usable answer: " + first_chars(answer, 200));
}

// npm runs only when there is a package.json and no node_modules folder. The closing true makes
// the command succeed whichever part stops it, so a project that is not a Node project is no
// error.
std::string npm_install_command(std::string_view project_name) {
  return "cd " + clone_dir(project_name) +
         " && [ -f package.json ] && [ ! -d node_modules ] && npm install 2>&1 || true";
}

// pwd -P prints the absolute path with symbolic links resolved, and the command fails when the
// folder cannot be entered.
std::string project_path_command(std::string_view project_name) {
  return "cd " + clone_dir(project_name) + " && pwd -P";
}

// ---- the commands ----

asio::awaitable<Result<GithubAuthInfo>> remote_set_github_pat(std::string host, std::string user,
                                                              std::uint16_t port, std::string pat) {
  // The format is checked before the first connection, so a mistyped token costs no login.
  auto checked = check_pat(pat);
  if (!checked) co_return Err(checked.error());
  const std::string token = std::move(*checked);
  // The remote scripts take the token with read, which needs the line feed to see a complete line.
  // The line is copied for each script because both the check and the gh login use it.
  const std::string token_line = token + "\n";

  std::string check_script = token_check_script();
  std::optional<std::string> check_input = token_line;
  auto check = co_await run(host, user, port, std::move(check_script), std::move(check_input));
  if (!check) co_return Err("PAT validation failed: " + check.error());
  CurlResponse response = parse_curl_response(*check);
  // Only 200 is accepted. An answer without a readable status ends here as well, with whatever the
  // body says as the detail.
  if (response.status != 200) co_return Err(github_error_message(response.status, response.body));

  GithubAuthInfo info;
  auto body = parse_json(response.body);
  // A 200 alone does not prove that GitHub answered, since a proxy can send one too; the login
  // field shows that the token belongs to an account.
  if (!body || !body->is_object() || !body->contains("login") || !(*body)["login"].is_string()) {
    co_return Err(
        "PAT looked valid but the response from GitHub didn't include a `login` field. Raw "
        "response: " +
        first_chars(response.body, 200));
  }
  info.login = (*body)["login"].get<std::string>();

  // GitHub lists the scopes of classic tokens in a response header. Fine-grained tokens have no
  // such scopes, so applying the test to them would refuse every one.
  if (starts_with(token, kClassicPrefix)) {
    ScopeCheck scopes = check_repo_scope(response.headers);
    if (!scopes.ok) {
      co_return Err("PAT authenticated as @" + info.login +
                    " but doesn't carry the `repo` scope. Without it, the daemon won't be able to "
                    "push plan branches back to GitHub. Regenerate the PAT at " +
                    std::string(kTokenSettings) + " with `repo` checked. (current scopes: " +
                    (scopes.scopes.empty() ? std::string("<none>") : scopes.scopes) + ")");
    }
  }

  // A file that is there but cannot be read must not be replaced by a
  // fresh object holding only the token.
  std::string read_command = env_read_command();
  // Nothing on the host has been changed up to here, so a token refused by the checks above leaves
  // the earlier one in use.
  auto current = co_await run(host, user, port, std::move(read_command));
  if (!current) co_return Err("Failed to read remote env.json: " + current.error());
  EnvJsonMerge merged = merge_env_json(*current, token);
  if (merged.unreadable) {
    // Never replaced: a copy of it is kept under a name of its own, and the
    // user decides what becomes of it.
    std::string keep_command = env_keep_copy_command();
    auto kept = co_await run(host, user, port, std::move(keep_command));
    if (!kept) {
      co_return Err(
          "The remote env.json holds no JSON object, so the token was not stored, and a copy of "
          "the file could not be kept: " +
          kept.error());
    }
    // The printed path ends in a line feed, which would otherwise break the log line and the
    // message.
    const std::string copy(trim_ascii(*kept));
    log::logger("remote").warn("env.json on {} holds no JSON object; left it as it is, copy at {}",
                               host, copy);
    co_return Err(
        "The remote env.json ($HOME/.velkor-drom/env.json) holds no JSON object, so "
        "the token was not stored; the file was left as it is and a copy kept at " +
        copy + ". Fix or remove the file on the host, then set the token again.");
  }
  std::string write_command = env_write_command();
  std::optional<std::string> write_input = merged.text;
  auto written = co_await run(host, user, port, std::move(write_command), std::move(write_input));
  if (!written) co_return Err("Failed to write PAT to remote env.json: " + written.error());

  std::string gh_script = gh_login_script();
  std::optional<std::string> gh_input = token_line;
  auto gh = co_await run(host, user, port, std::move(gh_script), std::move(gh_input));
  // By now the token is stored, so the gh login is an extra: an SSH error in this step is dropped,
  // and gh's own complaint is returned as a warning in a successful result.
  if (gh) info.gh_auth_warning = gh_warning_from(*gh);
  co_return info;
}

// Writes the bytes to a temporary file beside the target and renames it, so an interrupted upload
// does not leave half a file under the final name. The path must be relative to the remote home:
// .claude/.credentials.json makes the folder "$HOME"/'.claude' first. The limit covers the whole
// remote run.
asio::awaitable<Result<void>> ssh_pipe_bytes_to_remote(std::string host, std::string user,
                                                       std::uint16_t port,
                                                       std::string home_relative_path,
                                                       std::string bytes,
                                                       std::chrono::seconds limit) {
  std::filesystem::path relative(home_relative_path);
  std::string dir = "\"$HOME\"/" + shell_quote(relative.parent_path().string());
  std::string file = "\"$HOME\"/" + shell_quote(home_relative_path);
  std::string command = "umask 077 && mkdir -p " + dir + " && T=$(mktemp " + file +
                        ".XXXXXX) && { cat > \"$T\" && chmod 600 \"$T\" && mv -f -- \"$T\" " +
                        file + " || { rm -f -- \"$T\"; exit 1; }; }";
  SshExecOptions options;
  options.stdin_data = std::move(bytes);
  options.limit = limit;
  auto upload = co_await run_remote_script(std::move(host), std::move(user), port,
                                           std::move(command), std::move(options));
  if (!upload) {
    // A failure to start the local ssh process is told apart from one that came while it ran,
    // because the first points to this machine and not to the host.
    if (upload.error().stage == ProcessError::Stage::start) {
      co_return Err("ssh upload spawn: " + upload.error().reason);
    }
    co_return Err("ssh wait: " + upload.error().reason);
  }
  // The output cap and the time limit are tested before the exit status, since the status of a run
  // that was cut off would hide the real reason.
  if (upload->over_limit) co_return Err(output_cap_error(kRemoteOutputCap));
  if (upload->timed_out) {
    co_return Err("ssh upload timed out after " + std::to_string(limit.count()) + "s");
  }
  if (!upload->status.success()) {
    co_return Err("ssh upload exited with " + upload->status.describe() + ": " +
                  std::string(trim_ascii(lossy_utf8(upload->err))));
  }
  // Success only from `sh` on the host, never from whatever else answered.
  if (!upload->answer) {
    co_return Err(
        "ssh upload: the host's answer did not begin with the line that marks it; `sh` on the "
        "host may not have run the command");
  }
  co_return Result<void>();
}

// Copies the local credentials file to the same place under the remote home. The whole file is
// read into memory first, so a local read error is found before anything is sent to the host.
asio::awaitable<Result<ClaudeCredsCopyResult>> remote_sync_credentials(std::string host,
                                                                       std::string user,
                                                                       std::uint16_t port) {
  std::string home;
  // USERPROFILE comes first, as Windows sets it. A value that is not valid UTF-8 is passed over in
  // favour of HOME.
  if (const char* profile = std::getenv("USERPROFILE"); profile && is_valid_utf8(profile)) {
    home = profile;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  } else {
    co_return Err("Could not determine home directory");
  }
  std::filesystem::path file = std::filesystem::path(home) / ".claude" / ".credentials.json";
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // A missing file is an ordinary answer, not an error: the caller gets not_found with zero bytes
  // and the host is not contacted. A status that cannot be determined is treated in the same way.
  if (ec || !std::filesystem::exists(status)) {
    co_return ClaudeCredsCopyResult{"not_found", 0};
  }

  std::string bytes;
  {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
      co_return Err(std::string("Could not read local credentials: ") + std::strerror(errno));
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
    // errno is saved before fclose, which may overwrite it.
    bool failed = std::ferror(in) != 0;
    int error = errno;
    std::fclose(in);
    if (failed)
      co_return Err(std::string("Could not read local credentials: ") + std::strerror(error));
  }

  // The kind and size must be taken here, because the bytes are moved into the upload below.
  ClaudeCredsCopyResult result{credential_kind(bytes), bytes.size()};
  std::string remote_file = ".claude/.credentials.json";
  auto uploaded =
      co_await ssh_pipe_bytes_to_remote(host, user, port, std::move(remote_file), std::move(bytes));
  if (!uploaded) co_return Err("Could not upload credentials: " + uploaded.error());
  // The upload has already set this mode on the temporary file before renaming it; this step
  // confirms it under the final name, and its failure fails the whole sync.
  std::string chmod_command = "chmod 600 \"$HOME/.claude/.credentials.json\"";
  auto chmod = co_await run(host, user, port, std::move(chmod_command));
  if (!chmod) co_return Err("Could not chmod credentials: " + chmod.error());
  co_return result;
}

// Returns nothing on purpose: a failure is logged and the clone still counts as done, as the user
// can install the packages later.
asio::awaitable<void> npm_install_if_needed(std::string host, std::string user, std::uint16_t port,
                                            std::string project_name) {
  std::string command = npm_install_command(project_name);
  std::optional<std::string> no_input;
  auto done = co_await run(host, user, port, std::move(command), std::move(no_input), kLongLimit);
  if (!done) {
    log::warn("[remote_clone] npm install in $HOME/repos/{} failed: {}", project_name,
              done.error());
  }
}

asio::awaitable<Result<CloneResult>> remote_clone_project(std::string host, std::string user,
                                                          std::uint16_t port,
                                                          std::string github_url,
                                                          std::string project_name) {
  // Both the name and the address are checked before the first remote command. The address is
  // converted first, so the form that is checked is the one later given to git.
  if (auto error = project_name_error(project_name)) co_return Err(*error);
  const std::string url = github_url_to_https(github_url);
  if (auto error = repo_url_error(url)) co_return Err(*error);

  // This must come before the clone or fetch, which cannot prompt and would fail on a private
  // repository without the stored token.
  std::string creds_script = credential_setup_script();
  auto creds = co_await run(host, user, port, std::move(creds_script));
  if (!creds) co_return Err("Failed to configure git credentials: " + creds.error());

  std::string probe_command = directory_probe_command(project_name);
  auto probe = co_await run(host, user, port, std::move(probe_command));
  if (!probe) co_return Err(probe.error());

  // The probe's answer is one word; anything else is no answer.
  const std::string_view kind = trim_ascii(*probe);
  if (kind != "GITREPO" && kind != "GARBAGE" && kind != "EMPTY") {
    co_return Err("The check of ~/repos/" + project_name +
                  " on the host gave no usable answer: " + first_chars(kind, 200));
  }
  // git clone refuses a folder that has content, and deleting it could destroy the user's work, so
  // the choice is left to the user.
  if (kind == "GARBAGE") {
    co_return Err(
        "Remote ~/repos/" + project_name +
        " already exists and has files but no .git directory \u2014 probably leftover "
        "from a previous aborted clone. Either delete it on the remote ('rm -rf ~/repos/" +
        project_name + "') or pick a different project name.");
  }
  CloneResult result;
  // A repository there already is brought up to date when that loses
  // nothing; otherwise it is cloned.
  const bool refresh = kind == "GITREPO";
  std::string command =
      refresh ? refresh_command(url, project_name) : clone_command(url, project_name);
  std::optional<std::string> no_input;
  auto fetched =
      co_await run(host, user, port, std::move(command), std::move(no_input), kLongLimit);
  if (!fetched) {
    co_return Err(std::string(refresh ? "git pull failed: " : "git clone failed: ") +
                  fetched.error());
  }
  result.freshly_cloned = !refresh;
  // Only the refresh script prints STATE lines; the output of a clone is git's own text and is not
  // parsed. A message here means the tree was left alone, which still counts as success.
  if (refresh) {
    auto outcome = refresh_outcome(*fetched, project_name);
    if (!outcome) co_return Err("git pull failed: " + outcome.error());
    result.message = std::move(*outcome);
    if (result.message) log::info("[remote_clone] {}: {}", host, *result.message);
  }

  // Runs after a refresh too, even one that left the tree alone, since a repository there may not
  // have had its packages installed yet.
  co_await npm_install_if_needed(host, user, port, project_name);

  std::string path_command = project_path_command(project_name);
  auto path = co_await run(host, user, port, std::move(path_command));
  if (!path) co_return Err("Could not resolve the project path on the host: " + path.error());
  std::string_view resolved = trim_ascii_end(*path);
  // A command that succeeds but prints nothing must not pass as a path, because the caller would
  // receive an empty project folder.
  if (resolved.empty())
    co_return Err("Could not resolve the project path on the host: empty answer");
  result.remote_project_path = std::string(resolved);
  co_return result;
}

}  // namespace velkor::remote
