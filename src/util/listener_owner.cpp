#include "util/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include "util/unique_fd.h"

namespace velkor {

namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the state column

// The hex number that fills `text`, or none.
bool parse_hex(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return err == std::errc() && end == text.data() + text.size();
}

template <typename Number>
bool parse_decimal(std::string_view text, Number& out) {
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the hex value of
// that word in host byte order; copying the parsed words back into memory
// restores the address bytes.
bool reachable_from_loopback(const in_addr& addr) {
  return addr.s_addr == htonl(INADDR_LOOPBACK) || addr.s_addr == htonl(INADDR_ANY);
}

bool reachable_from_loopback(const in6_addr& addr, bool ipv6_loopback) {
  in6_addr mapped_loopback{};
  mapped_loopback.s6_addr[10] = mapped_loopback.s6_addr[11] = 0xff;
  mapped_loopback.s6_addr[12] = 127;
  mapped_loopback.s6_addr[15] = 1;
  return IN6_ARE_ADDR_EQUAL(&addr, &in6addr_any) || IN6_ARE_ADDR_EQUAL(&addr, &mapped_loopback) ||
         (ipv6_loopback && IN6_ARE_ADDR_EQUAL(&addr, &in6addr_loopback));
}

bool reachable_from_loopback_v4(std::string_view hex) {
  std::uint32_t word = 0;
  if (hex.size() != 8 || !parse_hex(hex, word)) return false;
  in_addr addr{};
  std::memcpy(&addr, &word, sizeof word);
  return reachable_from_loopback(addr);
}

bool reachable_from_loopback_v6(std::string_view hex, bool ipv6_loopback) {
  if (hex.size() != 32) return false;
  in6_addr addr{};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(static_cast<std::size_t>(i) * 8, 8), word)) return false;
    std::memcpy(addr.s6_addr + i * 4, &word, sizeof word);
  }
  return reachable_from_loopback(addr, ipv6_loopback);
}

// The first ten fields of a row of /proc/net/tcp or tcp6 ("sl local_address
// rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."); how many
// the row has, up to ten.
std::size_t table_row_fields(std::string_view line, std::string_view (&fields)[10]) {
  std::size_t count = 0;
  while (count < 10) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return count;
}

// `ipv6_loopback`: ::1 counts too (a connection to "localhost").
void collect(std::string_view table, bool v6, std::uint16_t port, bool ipv6_loopback,
             std::vector<ListeningSocket>& out) {
  bool header = true;
  while (!table.empty()) {
    auto lf = table.find('\n');
    std::string_view line = table.substr(0, lf);
    table = lf == std::string_view::npos ? std::string_view() : table.substr(lf + 1);
    if (header) {
      header = false;
      continue;
    }
    std::string_view fields[10];
    const std::size_t count = table_row_fields(line, fields);
    if (count < 10 || fields[3] != kListen) continue;
    std::string_view local = fields[1];
    auto colon = local.find(':');
    std::uint32_t local_port = 0;
    if (colon == std::string_view::npos || !parse_hex(local.substr(colon + 1), local_port) ||
        local_port != port) {
      continue;
    }
    std::string_view address = local.substr(0, colon);
    if (!(v6 ? reachable_from_loopback_v6(address, ipv6_loopback)
             : reachable_from_loopback_v4(address))) {
      continue;
    }
    unsigned long long inode = 0;
    unsigned long owner = 0;
    if (parse_decimal(fields[9], inode) && inode != 0 && parse_decimal(fields[7], owner)) {
      out.push_back({static_cast<ino_t>(inode), static_cast<uid_t>(owner)});
    }
  }
}

// The listeners of both tables, IPv4's first.
std::vector<ListeningSocket> collect_both(std::string_view tcp, std::string_view tcp6,
                                          std::uint16_t port, bool ipv6_loopback) {
  std::vector<ListeningSocket> out;
  collect(tcp, false, port, ipv6_loopback, out);
  collect(tcp6, true, port, ipv6_loopback, out);
  return out;
}

std::string read_proc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<ListeningSocket> loopback_listening_sockets_in(std::string_view tcp,
                                                           std::string_view tcp6,
                                                           std::uint16_t port) {
  return collect_both(tcp, tcp6, port, false);
}

std::vector<ListeningSocket> localhost_listening_sockets_in(std::string_view tcp,
                                                            std::string_view tcp6,
                                                            std::uint16_t port) {
  return collect_both(tcp, tcp6, port, true);
}

namespace {

constexpr std::uint32_t kTcpListen = 10;

// What a reply to a socket diagnostics request tells its reader: read on,
// the answer is complete, or the request failed.
enum class DiagStep { next, stop, failed };

// Sends `request` to the kernel's socket diagnostics (a dump of every
// socket it matches, or one exact lookup) and calls `each` with every reply
// message, errors included, until `each` stops, the dump is done or the
// lookup's one reply is read. False when they cannot be asked, a reply
// cannot be read or `each` says the request failed.
bool ask_sock_diag(const inet_diag_req_v2& request, bool dump,
                   const std::function<DiagStep(const nlmsghdr&)>& each) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (dump && h->nlmsg_type == NLMSG_DONE) return true;
      switch (each(*h)) {
        case DiagStep::next:
          break;
        case DiagStep::stop:
          return true;
        case DiagStep::failed:
          return false;
      }
    }
    if (!dump) return true;
  }
}

// Adds the listening TCP sockets of `family` on `port` that a connection to
// "localhost" could reach, as the kernel's socket diagnostics list them: the
// kernel picks them out of its table of listeners in one pass under its own
// locks, where a read of /proc/net/tcp in pieces can miss a socket when
// others come and go meanwhile. False when that interface cannot be used.
bool diag_listeners(int family, std::uint16_t port, std::vector<ListeningSocket>& out) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << kTcpListen;
  request.id.idiag_sport = htons(port);
  std::vector<ListeningSocket> found;
  const bool asked = ask_sock_diag(request, true, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR || (h.nlmsg_flags & NLM_F_DUMP_INTR) ||
        h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return DiagStep::failed;
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    if (socket->idiag_state != kTcpListen || socket->id.idiag_sport != htons(port))
      return DiagStep::next;
    bool reachable = false;
    if (socket->idiag_family == AF_INET) {
      in_addr addr{};
      std::memcpy(&addr, socket->id.idiag_src, sizeof addr);
      reachable = reachable_from_loopback(addr);
    } else if (socket->idiag_family == AF_INET6) {
      in6_addr addr{};
      std::memcpy(&addr, socket->id.idiag_src, sizeof addr);
      reachable = reachable_from_loopback(addr, true);
    }
    if (reachable) found.push_back({static_cast<ino_t>(socket->idiag_inode), socket->idiag_uid});
    return DiagStep::next;
  });
  if (!asked) return false;
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace

std::vector<ListeningSocket> localhost_listening_sockets(std::uint16_t port) {
  std::vector<ListeningSocket> out;
  if (diag_listeners(AF_INET, port, out) && diag_listeners(AF_INET6, port, out)) return out;
  return localhost_listening_sockets_in(read_proc("/proc/net/tcp"), read_proc("/proc/net/tcp6"),
                                        port);
}

namespace {

// The socket that the kernel finds at the 4-tuple in `id`, asked of its
// socket diagnostics in one exact lookup; none when they cannot be asked.
std::optional<Result<PeerSocket>> diag_socket_at(int family, const inet_diag_sockid& id) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id = id;
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<Result<PeerSocket>> found;
  ask_sock_diag(request, false, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&h));
      // ENOENT: nothing is there; any other error leaves the question open.
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
        found = Err("no socket on this machine is the other end of the connection");
      return DiagStep::stop;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return DiagStep::next;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    // The lookup falls back to a listener on the address when no
    // connection matches: only the connection itself answers.
    if (socket->idiag_state == kTcpListen || socket->id.idiag_dport != id.idiag_dport ||
        socket->id.idiag_sport != id.idiag_sport) {
      found = Err("no socket on this machine is the other end of the connection");
    } else {
      found = PeerSocket{static_cast<ino_t>(socket->idiag_inode), socket->idiag_uid};
    }
    return DiagStep::stop;
  });
  return found;
}

// An address and port as /proc/net/tcp and tcp6 print them: each 32-bit
// word of the address as the hex value it has in host byte order.
std::string table_end(const std::uint32_t* words, int count, std::uint16_t port_be) {
  std::string text;
  char hex[9];
  for (int i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%08X", words[i]);
    text += hex;
  }
  std::snprintf(hex, sizeof hex, "%04X", ntohs(port_be));
  return text + ":" + hex;
}

// The same socket found in /proc/net/tcp or tcp6.
Result<PeerSocket> table_socket_at(int family, const inet_diag_sockid& id) {
  const int words = family == AF_INET ? 1 : 4;
  const std::string local = table_end(id.idiag_src, words, id.idiag_sport);
  const std::string remote = table_end(id.idiag_dst, words, id.idiag_dport);
  const std::string table = read_proc(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string_view rest = table;
  for (bool header = true; !rest.empty(); header = false) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (header) continue;
    std::string_view fields[10];
    const std::size_t count = table_row_fields(line, fields);
    if (count < 10 || fields[1] != local || fields[2] != remote || fields[3] == kListen) continue;
    unsigned long long inode = 0;
    unsigned long owner = 0;
    if (parse_decimal(fields[9], inode) && parse_decimal(fields[7], owner))
      return PeerSocket{static_cast<ino_t>(inode), static_cast<uid_t>(owner)};
  }
  return Err("no socket on this machine is the other end of the connection");
}

}  // namespace

namespace {

// The ends of the connection `local`–`peer` (both of family `Address`) as
// the peer's socket has them: its source is the peer.
template <typename Address, typename Port, typename Host>
void set_peer_ends(inet_diag_sockid& id, const sockaddr_storage& local,
                   const sockaddr_storage& peer, Port Address::*port, Host Address::*host) {
  const auto& near = reinterpret_cast<const Address&>(local);
  const auto& far = reinterpret_cast<const Address&>(peer);
  id.idiag_sport = far.*port;
  id.idiag_dport = near.*port;
  std::memcpy(id.idiag_src, &(far.*host), sizeof(Host));
  std::memcpy(id.idiag_dst, &(near.*host), sizeof(Host));
}

}  // namespace

Result<PeerSocket> loopback_peer_socket(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return Err(std::string("the connection has no peer: ") + std::strerror(errno));
  }
  if (local.ss_family != peer.ss_family) return Err("the connection has no peer of its family");
  // The peer's socket has the connection's two ends the other way round.
  inet_diag_sockid id{};
  if (peer.ss_family == AF_INET) {
    set_peer_ends(id, local, peer, &sockaddr_in::sin_port, &sockaddr_in::sin_addr);
  } else if (peer.ss_family == AF_INET6) {
    set_peer_ends(id, local, peer, &sockaddr_in6::sin6_port, &sockaddr_in6::sin6_addr);
  } else {
    return Err("the connection is not a TCP connection");
  }
  if (auto found = diag_socket_at(peer.ss_family, id)) return *found;
  return table_socket_at(peer.ss_family, id);
}

std::vector<ino_t> loopback_listeners_in(std::string_view tcp, std::string_view tcp6,
                                         std::uint16_t port) {
  std::vector<ino_t> out;
  for (const ListeningSocket& socket : loopback_listening_sockets_in(tcp, tcp6, port))
    out.push_back(socket.inode);
  return out;
}

std::optional<ino_t> socket_inode_of_link(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with("]")) return std::nullopt;
  unsigned long long inode = 0;
  if (!parse_decimal(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), inode))
    return std::nullopt;
  return static_cast<ino_t>(inode);
}

VoidResult check_loopback_listener_owner(std::uint16_t port, pid_t pid) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::vector<ino_t> listeners =
      loopback_listeners_in(read_proc("/proc/net/tcp"), read_proc("/proc/net/tcp6"), port);
  if (listeners.empty()) return Err("nothing listens on " + where);

  std::vector<ino_t> held;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (link_error) continue;
    if (auto inode = socket_inode_of_link(target)) held.push_back(*inode);
  }
  if (ec)
    return Err("cannot read the descriptors of process " + std::to_string(pid) + ": " +
               ec.message());
  for (ino_t inode : listeners) {
    if (std::find(held.begin(), held.end(), inode) == held.end()) {
      return Err(where + " is held by another program");
    }
  }
  return {};
}

}  // namespace velkor
