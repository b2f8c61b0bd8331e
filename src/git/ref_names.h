// Branch names from outside, checked before they reach git. `check_branch_name`
// is `check_ref_name` (git_cmd.h) with a fast path: a name made only of ASCII
// letters, digits, "-", "_", "." and "/" that plainly meets git's branch-name
// rules is accepted without running git; every other name (anything with
// other characters, "@", "HEAD", or a doubtful shape) is decided by
// `git check-ref-format --branch` as before. The fast path only ever accepts
// names git accepts too. Any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::git {

// True only for names git's branch-name rules certainly accept: not empty,
// not starting with "-" or "/", not ending with "/" or ".", no "//" or "..",
// no component starting with "." or ending with ".lock", not "HEAD", and
// only the characters above. False says nothing either way.
bool plainly_valid_branch_name(std::string_view name);

// Ok for a plainly valid name; otherwise `check_ref_name(repo, name)`.
boost::asio::awaitable<VoidResult> check_branch_name(std::string repo, std::string name);

}  // namespace velkor::git
