// Whether the listener on the daemon's port on a host is the user's own
// daemon, checked on the host before the daemon token is sent through the
// tunnel: on a shared host another user can take the port while the daemon
// is down, and would be handed the token otherwise.
//
// One remote command does both the check and the token read (one login):
// it prints the user's uid, the listening sockets of the host, the sockets
// held by the process that the daemon's pid file names (when it is one of
// the user's) and the token. The desktop decides: every listener that
// 127.0.0.1:port reaches must be owned by the user and, when the pid file
// names a running process of the user, held by that process. Only then is
// the token used.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::remote {

// The remote command (a POSIX shell script for `ssh_exec`).
std::string daemon_check_command();

// The token from the command's output when the listener on 127.0.0.1:`port`
// of the host is the user's daemon; otherwise the message for the user
// (nothing listens there, or a foreign process holds the port).
Result<std::string> token_after_daemon_check(std::string_view output, std::uint16_t port);

}  // namespace velkor::remote
