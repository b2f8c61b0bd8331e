// How the desktop reaches the user's daemon on a host: the daemon serves its
// user on a Unix socket in the user's private state directory
// (~/.velkor-drom/daemon.sock, in a 0700 directory), which the desktop's ssh
// forwards to; no other user can connect there or put a socket in its place,
// so the token is never offered to anyone else.
//
// One remote command (one login) prints the socket's absolute path and the
// token, read before each tunneled connect.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::remote {

// The remote command (a POSIX shell script for `ssh_exec`).
std::string daemon_check_command();

struct DaemonAccess {
  std::string socket;  // absolute path of the daemon's socket on the host
  std::string token;
  // The host's kernel was seen listing a listening socket at `socket`.
  bool listening = false;
};

// The socket and token from the command's output; otherwise the message for
// the user (the daemon is not running there, or the answer is unreadable).
Result<DaemonAccess> daemon_access_from(std::string_view output);

}  // namespace velkor::remote
