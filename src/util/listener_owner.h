// Who holds a listening TCP port on the loopback address, read from /proc.
// Before a secret goes to a local port that one of our children should be
// serving (an SSH port forward), this tells whether that child, and no
// other program, is the one listening there.
//
// Linux only; reads /proc/net/tcp, /proc/net/tcp6 and /proc/<pid>/fd (and
// asks the kernel's socket diagnostics) of the calling process's network
// namespace. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace velkor {

// One listening socket as /proc/net/tcp shows it: its inode and the user
// that owns it.
struct ListeningSocket {
  ino_t inode = 0;
  uid_t owner = 0;
  bool operator==(const ListeningSocket&) const = default;
};

// The listening TCP sockets on `port` that a connection to 127.0.0.1:`port`
// could reach: bound to 127.0.0.1 (also as the IPv4-mapped IPv6 address) or
// to the IPv4 or IPv6 wildcard address. `tcp` and `tcp6` are the texts of
// /proc/net/tcp and /proc/net/tcp6 (their first line is the header).
std::vector<ListeningSocket> loopback_listening_sockets_in(std::string_view tcp,
                                                           std::string_view tcp6,
                                                           std::uint16_t port);

// The listening TCP sockets on `port` that a connection to "localhost"
// could reach: those above and those bound to ::1.
std::vector<ListeningSocket> localhost_listening_sockets_in(std::string_view tcp,
                                                            std::string_view tcp6,
                                                            std::uint16_t port);
// The same, as the kernel lists them now (its socket diagnostics, or
// /proc/net/tcp and /proc/net/tcp6 where those cannot be asked).
std::vector<ListeningSocket> localhost_listening_sockets(std::uint16_t port);

// The inodes of those sockets.
std::vector<ino_t> loopback_listeners_in(std::string_view tcp, std::string_view tcp6,
                                         std::uint16_t port);

// The inode of a socket from the target of a /proc/<pid>/fd link
// ("socket:[12345]"); none for any other target.
std::optional<ino_t> socket_inode_of_link(std::string_view target);

// The socket at the other end of a connected TCP socket whose peer is on
// this machine (a connection over loopback), as the kernel's socket
// diagnostics show it: its user is the one who answered the connection.
// `inode` is 0 while the listening program has not accepted the connection
// yet; only then does the kernel tie it to a process, and some kernels
// report its user only from then on.
struct PeerSocket {
  ino_t inode = 0;
  uid_t owner = 0;
  bool operator==(const PeerSocket&) const = default;
};

// The other end of the connected TCP socket `fd` (IPv4 or IPv6); an
// English message when `fd` is not connected, no socket on this machine is
// that end, or the kernel cannot be asked.
Result<PeerSocket> loopback_peer_socket(int fd);

// Succeeds when something listens on 127.0.0.1:`port` and every such
// listening socket is held by process `pid`; otherwise an English message
// saying which of the two failed.
VoidResult check_loopback_listener_owner(std::uint16_t port, pid_t pid);

}  // namespace velkor
