/*
 * Reads a folder's repository state, makes a folder a repository, and clones into one. Each
 * operation is a coroutine that checks its input before git is started and returns its first
 * refusal as an error text; blocking folder reads are handed to run_blocking and awaited. The
 * handlers near the end move an operation's fields into these coroutines, and the registration
 * function adds the three operations to the registry.
 */
#include "workflow/commands/repo_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/command_registry.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/blocking.h"
#include "util/json/fields.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/utf8.h"
#include "workflow/plan_validation.h"

namespace velkor::workflow::commands {

namespace fs = std::filesystem;

// ---- JSON form ----

nlohmann::ordered_json git_repo_state_json(const GitRepoState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["isRepo"] = state.is_repo;
  // Wrapping the name as JSON makes the other arm a JSON null; a bare std::string there would pull
  // nullptr toward a string instead.
  out["currentBranch"] =
      state.current_branch ? nlohmann::ordered_json(*state.current_branch) : nullptr;
  out["hasCommits"] = state.has_commits;
  out["isEmpty"] = state.is_empty;
  return out;
}

Result<GitRepoState> read_git_repo_state(JsonValue value) {
  GitRepoState state;
  // The fields are written straight into `state`, which is returned only after a read without
  // error, so no half-filled state gets out.
  auto done =
      read_record(value, {.expecting = "struct GitRepoState"},
                  {field("isRepo", state.is_repo), field("currentBranch", state.current_branch),
                   field("hasCommits", state.has_commits), field("isEmpty", state.is_empty)});
  if (!done) return Err(done.error());
  return state;
}

std::string hide_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    // The authority ends at the path, a blank or a quote.
    std::size_t end = start;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative, compare
    // below the blank and end the authority too early.
    while (end < text.size() && text[end] != '/' && text[end] != '\'' && text[end] != '"' &&
           static_cast<unsigned char>(text[end]) > ' ') {
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    // The last "@" counts, so a password that contains one is hidden whole: "a@b@host" becomes
    // "***@host". An "@" in the path lies past `end` and is not considered.
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(text.substr(start + at, end - start - at));
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  // What follows the last URL, or the whole text when it holds no "://".
  out.append(text.substr(pos));
  return out;
}

namespace {

// Whether the folder holds no entry but `skipped`; a reading error ends
// the scan with what was found so far. Blocking.
Result<bool> folder_empty_but(const std::string& folder, const char* skipped) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Err("Cannot read folder: " + errno_text(errno));
  bool empty = true;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    // readdir lists "." and ".." even in an empty folder. Other hidden files count as content.
    if (name == "." || name == ".." || name == skipped) continue;
    empty = false;
    // One entry settles the answer; leaving by break still reaches closedir, which a return here
    // would skip.
    break;
  }
  ::closedir(dir);
  return empty;
}

// Git's standard error for a message: credentials hidden.
std::string git_error_text(std::string_view bytes) {
  return hide_url_credentials(git::git_text(bytes));
}

}  // namespace

// ---- state ----

boost::asio::awaitable<Result<GitRepoState>> git_repo_state_impl(std::string cwd) {
  // c_str() ends at the first NUL, so the scan would look at a shorter path than the one given.
  if (auto clean = refuse_nul(cwd, "folder"); !clean) co_return Err(clean.error());
  auto scan = [cwd]() -> Result<bool> {
    struct stat st;
    if (::stat(cwd.c_str(), &st) != 0) return Err("Folder does not exist: " + cwd);
    // A path that names a file passes stat and is refused here, when opendir fails.
    return folder_empty_but(cwd, ".git");
  };
  Result<bool> empty = co_await run_blocking(std::move(scan));
  if (!empty) co_return Err(empty.error());

  GitRepoState state;
  state.is_empty = *empty;
  // "No repository" only when git says so: a git that did not run, was
  // ended or refused what it found cannot tell.
  auto finding = git::find_repository(cwd);
  Result<bool> found = co_await std::move(finding);
  if (!found) co_return Err(found.error());
  state.is_repo = *found;
  // The remaining fields keep their defaults: no branch and no commits.
  if (!state.is_repo) co_return state;

  // In a repository without commits HEAD names a branch that does not exist yet, so --verify
  // fails. That failure chooses the symbolic-ref path below.
  auto head_args = git::in_dir(cwd, {"rev-parse", "--verify", "HEAD"});
  auto head = co_await git::run_git(std::move(head_args), git::local_git());
  state.has_commits = head && head->status.success();
  if (state.has_commits) {
    auto current = co_await git::get_current_branch(cwd);
    if (current) state.current_branch = std::move(*current);
  } else {
    // symbolic-ref reads the name HEAD points to without needing a commit. Its output "main" plus
    // a line break is trimmed to "main".
    auto symbolic_args = git::in_dir(cwd, {"symbolic-ref", "--short", "HEAD"});
    auto symbolic = co_await git::run_git(std::move(symbolic_args), git::local_git());
    if (symbolic && symbolic->status.success()) {
      std::string name(trim_unicode(lossy_utf8(symbolic->out)));
      if (!name.empty()) state.current_branch = std::move(name);
    }
  }
  co_return state;
}

// ---- init ----

boost::asio::awaitable<Result<std::string>> git_init_impl(
    std::string cwd, std::optional<std::string> initial_branch) {
  if (auto valid = validate_cwd(cwd); !valid) co_return Err(valid.error());
  // Where git cannot tell whether a repository is there, none is made.
  auto finding = git::find_repository(cwd);
  Result<bool> found = co_await std::move(finding);
  if (!found) co_return Err(found.error());
  if (*found) co_return Err("Folder is already a git repository");
  std::string branch = "main";
  // Trimming only decides whether a name was given: "  " falls back to "main", while " dev" is
  // kept with its blank and left to the name check.
  if (initial_branch && !trim_unicode(*initial_branch).empty()) branch = *initial_branch;
  // A name from outside: never an option, always one git accepts.
  auto valid_branch = co_await git::check_branch_name(cwd, branch);
  if (!valid_branch) co_return Err(valid_branch.error());

  // Passing -b fixes the first branch whatever the user's init.defaultBranch says, so the name
  // returned at the end is the one in use.
  auto init_args = git::in_dir(cwd, {"init", "-b", branch});
  auto init = co_await git::run_git(std::move(init_args), git::local_git());
  if (!init) co_return Err("git init spawn failed: " + git::start_error_text(init.error()));
  if (!init->status.success()) co_return Err("git init failed: " + git::git_text(init->err));

  // Nothing is staged, and without --allow-empty git would refuse the commit. Files already in the
  // folder stay untracked; HEAD now resolves, so the state reads as having commits.
  auto commit_args = git::in_dir(cwd, {"commit", "--allow-empty", "-m", "Initial commit"});
  auto commit = co_await git::run_git(std::move(commit_args), git::local_git());
  if (!commit) co_return Err("git commit spawn failed: " + git::start_error_text(commit.error()));
  // The repository stays in place after this failure, so a second call ends with "Folder is
  // already a git repository".
  if (!commit->status.success()) {
    co_return Err(
        "Repo initialized but initial commit failed (often missing user.name/user.email): " +
        git::git_text(commit->err));
  }
  co_return branch;
}

// ---- clone ----

boost::asio::awaitable<Result<std::string>> git_clone_impl(std::string url, std::string cwd) {
  if (url.empty()) co_return Err("Repository URL cannot be empty");
  if (has_nul(url)) co_return Err("Repository URL contains a NUL byte");
  // It would reach git as an option (--upload-pack=… runs a program).
  if (url.starts_with('-')) co_return Err("Repository URL cannot start with '-'");
  // Either mark is enough: "git@host:repo" passes by its "@", while a plain "/srv/repo" has
  // neither and is refused.
  if (url.find("://") == std::string::npos && url.find('@') == std::string::npos) {
    co_return Err("Invalid repository URL format");
  }
  if (cwd.empty()) co_return Err("Working directory cannot be empty");
  // The test looks at the text, not at path components, so "/work/a..b" is refused as well.
  if (cwd.find("..") != std::string::npos) {
    co_return Err("Working directory cannot contain '..' (path traversal)");
  }
  if (has_nul(cwd)) co_return Err("Working directory contains a NUL byte");
  // A relative folder would be taken from wherever this process happens to
  // run, not from anything the user chose.
  if (!fs::path(cwd).is_absolute()) co_return Err("Working directory must be an absolute path");

  // An existing folder is no error for create_directories, and failures arrive in `ec` instead of
  // as exceptions. Unlike in the state scan, ".git" counts as content here.
  auto prepare = [cwd]() -> Result<bool> {
    std::error_code ec;
    fs::create_directories(cwd, ec);
    if (ec) return Err("Could not create folder: " + ec.message());
    return folder_empty_but(cwd, ".velkordrom");
  };
  Result<bool> empty = co_await run_blocking(std::move(prepare));
  if (!empty) co_return Err(empty.error());
  if (!*empty) {
    co_return Err(
        "Folder is not empty. Pick an empty folder, or use the terminal to clone manually.");
  }

  // The "ext" transport runs a command named in the URL: forbidden for the
  // clone and in the new repository's configuration. The clone talks to the
  // network: it runs with the time limit of network steps.
  std::vector<std::string> args;
  // The first -c governs this git run; the second, after `clone`, is clone's own option and is
  // stored in the new repository. --end-of-options has to come last, so that the URL and "." are
  // read as operands.
  for (const char* arg : {"-c", "protocol.ext.allow=never", "clone", "-c",
                          "protocol.ext.allow=never", "--end-of-options"}) {
    args.emplace_back(arg);
  }
  args.push_back(url);
  // Git runs in `cwd`, so "." puts the files there and not in a subfolder named after the
  // repository.
  args.emplace_back(".");
  auto cloning = git::run_network_git(cwd, std::move(args));
  auto clone = co_await std::move(cloning);
  if (!clone) co_return Err("git clone spawn failed: " + git::start_error_text(clone.error()));
  // Tested before the exit status, so that a run ended by the limit is reported as such.
  if (clone->timed_out) {
    co_return Err("git clone failed: timed out after " +
                  std::to_string(git::kNetworkGitLimit.count()) + " seconds");
  }
  // Git may repeat the URL in its messages, so its text goes through the credential filter.
  if (!clone->status.success()) co_return Err("git clone failed: " + git_error_text(clone->err));
  co_return "Cloned " + hide_url_credentials(url) + " into " + cwd;
}

}  // namespace velkor::workflow::commands

namespace velkor::handler {

template <>
struct ReplyCodec<workflow::commands::GitRepoState>
    : RecordCodec<workflow::commands::GitRepoState, workflow::commands::git_repo_state_json,
                  workflow::commands::read_git_repo_state> {};

// Not a coroutine itself: the string is moved into the parameter of the one it returns, so nothing
// refers to `op` after the return.
boost::asio::awaitable<Result<workflow::commands::GitRepoState>> handle(
    const Services&, proto::ops::GitRepoState op) {
  return workflow::commands::git_repo_state_impl(std::move(op.cwd));
}

boost::asio::awaitable<Result<std::string>> handle(const Services&, proto::ops::GitInit op) {
  return workflow::commands::git_init_impl(std::move(op.cwd), std::move(op.initial_branch));
}

boost::asio::awaitable<Result<std::string>> handle(const Services&, proto::ops::GitClone op) {
  return workflow::commands::git_clone_impl(std::move(op.url), std::move(op.cwd));
}

}  // namespace velkor::handler

namespace velkor::workflow::commands {

void register_repo_setup_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::GitRepoState>(registry);
  handler::add_op<proto::ops::GitInit>(registry);
  handler::add_op<proto::ops::GitClone>(registry);
}

}  // namespace velkor::workflow::commands
