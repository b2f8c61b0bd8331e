// The one way the worktree engine starts git: `git_cmd` builds the child
// process description (the program "git" from the search path, no prompts,
// no pager, none of the user's output settings, standard input from
// /dev/null, both outputs captured) and `run_git` runs one such command to
// its end. Callers append their own arguments, as a rule
// "-C" and a directory first. Runs awaited here are never killed when the
// awaiting task is dropped; the child is reaped in the background.
//
// `check_ref_name` is the gate for branch names, start points and bases that
// come from outside (the UI, a plan file, the wire): they reach git only as
// arguments, and only after this check.
//
// Free functions; safe from any thread. The awaitables run on the caller's
// executor.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/result.h"

namespace velkor::git {

// How long one local git step may take before git and everything it
// started (a hook of the repository, a filter) are ended and reaped.
inline constexpr std::chrono::minutes kLocalGitLimit{10};

// The end of one git run: its limit and the handle that stops it early
// (the stop or pause of the plan it works for; never, by default), and
// how much of its standard output the step reads (a step that reads more,
// a patch, states its own).
struct GitBound {
  std::chrono::milliseconds limit{kLocalGitLimit};
  CancelToken cancel;
  std::size_t stdout_budget = kDefaultStdoutBudget;
};

// A local step that nothing stops before its limit.
inline GitBound local_git() { return GitBound{}; }
// A local step that `cancel` may stop.
inline GitBound local_git(CancelToken cancel) {
  return GitBound{kLocalGitLimit, std::move(cancel)};
}

// A fresh command for "git" with only the plain-output options yet
// (`base::plain_git_options`: no pager, no colour, paths unquoted):
// GIT_TERMINAL_PROMPT=0, standard input from /dev/null, standard output and
// error piped. A diff whose output is read or applied adds `--no-ext-diff
// --no-textconv` itself, after "diff".
ProcessSpec git_cmd();

// Runs git with `args` (appended to `git_cmd()`) and awaits its end, or
// ends it (and its whole process group) when `bound` says so; the output
// then reads as timed_out or cancelled. The error side is the process
// layer's: git could not be started or awaited (the run "does not start").
// Output past its budget (`bound.stdout_budget`, and the process layer's
// for standard error: a hook's flood) is dropped with one logged notice
// naming the step; a run whose standard output was cut reads as failed
// (exit status 128), with the notice as its last words.
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_git(std::vector<std::string> args,
                                                             GitBound bound);

// `run_git` with `input` fed to git's standard input (then closed), for
// plumbing that reads its paths or entries there (`-z --stdin`).
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_git(std::vector<std::string> args,
                                                             GitBound bound, std::string input);

// Runs git -C `dir` `args` (with GIT_INDEX_FILE=`index` when it is not
// empty) and returns its trimmed standard output, or an error naming the
// command ("git <first argument> failed: <git's message>", or the text of
// `ended_git_text` when the run was ended).
boost::asio::awaitable<Result<std::string>> git_output(std::filesystem::path dir,
                                                       std::vector<std::string> args,
                                                       GitBound bound,
                                                       std::filesystem::path index = {});

// `git_output` without decoding: git's standard output exactly as git
// wrote it, for listings of paths and names (`-z`) and paths git answers
// with, which stay bytes; nothing is trimmed.
boost::asio::awaitable<Result<std::string>> git_bytes(std::filesystem::path dir,
                                                      std::vector<std::string> args, GitBound bound,
                                                      std::filesystem::path index = {});

// The arguments of a local fetch of commits by id into the git folder
// `store` from the repository at `source` (the commits or refspecs
// follow): no tags, no submodules, no FETCH_HEAD, quiet, and protocol
// version 2 whatever the user set, since version 0 refuses a commit that
// no ref of `source` advertises.
std::vector<std::string> local_commit_fetch(const std::filesystem::path& store,
                                            const std::filesystem::path& source);

// The lines of a git answer as bytes (one value a line: `rev-parse` of
// several paths), the newline that ends the last one not counted.
std::vector<std::string> answer_lines(std::string_view bytes);

// The text of a git step `step` ("git worktree add …") that `bound` ended:
// "git worktree add … was stopped (…)" or "git worktree add … passed its
// limit of 600 s (…)", naming the hooks of the repository the step runs,
// which are what hangs in a local step. Only for a run that ended early.
std::string ended_git_text(std::string_view step, const ProcessOutput& run, const GitBound& bound);

// How long one network git step (fetch, pull, push, clone) may take before
// git and everything it started are killed and reaped.
inline constexpr std::chrono::seconds kNetworkGitLimit{120};
// How long ssh may take to connect and finish its handshake.
inline constexpr int kNetworkGitConnectSeconds = 10;

// Runs a git step that talks to a remote in `dir` ("-C dir" is put first):
// ssh runs in batch mode with a connect time-out (unless the user's
// environment or the repository's core.sshCommand chose an ssh command of
// their own), and the whole run is killed and reaped after `limit`, which
// then reads as timed_out in the output. Nothing but the limit ends it.
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_network_git(
    std::string dir, std::vector<std::string> args,
    std::chrono::milliseconds limit = kNetworkGitLimit);

// The error text of a network git step `step` ("git push main") that ran
// but did not succeed: one that passed its limit says so; otherwise git's
// own message.
std::string network_git_failure(std::string_view step, const ProcessOutput& run);

// The text of a failure to start git, for messages: the system's reason
// ("No such file or directory"), with any credentials in it redacted.
std::string start_error_text(const ProcessError& error);

// Git's output as text for messages and logs: decoded as UTF-8 with invalid
// bytes replaced, and credentials in URLs redacted.
std::string git_text(std::string_view bytes);

// Git's output as text, trimmed of surrounding white space.
std::string trimmed_git_text(std::string_view bytes);

// What a failed git run said, as bytes: its standard error, or its
// standard output when it wrote nothing else (`git commit` with nothing
// staged, for one, says why there).
std::string_view failure_words(const ProcessOutput& run);

// The "[Git]" logger of the engine's git work.
const log::Logger& git_log();

// Refuses a ref name from outside before it reaches git: empty, holding a
// NUL, starting with "-", or refused by `git check-ref-format --branch`
// (run in `repo`). The error names the ref: "Invalid branch name '<ref>'".
boost::asio::awaitable<VoidResult> check_ref_name(std::string repo, std::string ref);

}  // namespace velkor::git
