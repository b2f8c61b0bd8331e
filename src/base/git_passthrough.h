// `run_git_impl`: runs git with arguments chosen by the user interface,
// after screening them for shell metacharacters and for the options that
// set configuration or name a program or an output file (git's own "-c",
// "--config-env" and "--exec-path"; "--upload-pack", "--receive-pack",
// "--exec", "--output", "--template" and the like anywhere, abbreviated or
// not; clone's "-c" and "-u", grep's "-O") and for the commands that run a
// command they are given (filter-branch, `submodule foreach`, `bisect
// run`). Called from command tasks on the async runtime (desktop)
// and from the daemon's request tasks.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::base {

// The options that put git's output in its plain form, whatever the
// user's configuration says: "--no-pager", "-c color.ui=never",
// "-c core.quotepath=off". They go right after "git", before any other
// argument.
std::vector<std::string> plain_git_options();

// The screening alone: the error for the first refused argument, if any.
VoidResult screen_git_args(const std::vector<std::string>& args);

// git's standard output (credentials in URLs redacted), or "Invalid git
// argument containing '…': …", "Dangerous git argument not allowed: …",
// "Failed to execute git command: …" or "Git command failed: <stderr>".
// git runs with standard input from /dev/null, GIT_TERMINAL_PROMPT=0 and
// the plain-output options (a diff, log or show also without external diff
// programs or text conversions); no time limit applies.
boost::asio::awaitable<Result<std::string>> run_git_impl(boost::asio::any_io_executor executor,
                                                         std::vector<std::string> args,
                                                         std::string cwd);

}  // namespace velkor::base
