/*
 * Opens and accepts TCP sockets on the loopback address, either as the test process itself or as
 * another user. For another user, a forked child changes its ids, opens or accepts the socket and
 * passes the descriptor back over a Unix socket pair. The parent closes its copy of the child's
 * end before it reads; otherwise a child that died without sending would never show as end of
 * stream. Listening sockets opened here are non-blocking, which draining relies on, until they are
 * released.
 */
#include "support/port_squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velkor::test {

namespace {

// A listening socket on 127.0.0.1:`port` (::1 with `v6`), or -1 with
// errno set.
int listen_on(std::uint16_t port, bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A port whose earlier connections linger (TIME_WAIT) can be taken; one
  // that is listened on still cannot.
  int one = 1;
  // A failed socket() is carried on to the check below, which handles it together with failures of
  // bind and listen.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    length = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof addr;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, 16) != 0) {
    // close may overwrite errno, and the caller builds its message from the first failure.
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The port is at the same place in both families' addresses.
std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

[[noreturn]] void cannot_listen(std::uint16_t port, bool v6, const std::string& reason) {
  throw std::runtime_error(std::string("cannot listen on ") + (v6 ? "[::1]:" : "127.0.0.1:") +
                           std::to_string(port) + ": " + reason);
}

// One byte with room for one descriptor beside it, for sendmsg and recvmsg.
struct FdMessage {
  char byte = 0;
  iovec data{&byte, 1};
  // Room for the control header, one descriptor and the padding, aligned so that it can be
  // accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  FdMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  // The header points at this object's own members, so a copy would still use the buffers of the
  // original.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Sends `fd` over `channel`; true when it went.
bool send_fd(int channel, int fd) {
  FdMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // The byte must go along, as a stream socket does not carry a descriptor without data; 1 is the
  // count of that byte.
  return ::sendmsg(channel, &message.header, 0) == 1;
}

// The descriptor that came over `channel`, or -1.
int receive_fd(int channel) {
  FdMessage message;
  // Close-on-exec does not travel with a descriptor, so it is asked for again on this side.
  ssize_t got = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC);
  // When the sender ended without a message, recvmsg gives 0 and there is no control header to
  // look at.
  cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message.header) : nullptr;
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// In a forked child: takes `owner`'s ids, opens the socket and sends it
// back over `channel`; only system calls from here on.
[[noreturn]] void open_as(uid_t owner, std::uint16_t port, bool v6, int channel) {
  // The group goes first: once the user id is no longer root's, setgid would be refused. Exit code
  // 2 stands for the ids, 3 for the socket and 4 for sending.
  if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
  int fd = listen_on(port, v6);
  if (fd < 0) ::_exit(3);
  ::_exit(send_fd(channel, fd) ? 0 : 4);
}

}  // namespace

PortSquatter::PortSquatter(std::uint16_t port) {
  fd_ = listen_on(port, false);
  if (fd_ < 0) cannot_listen(port, false, std::strerror(errno));
  // With port 0 the kernel made the choice, so the number is read back from the socket.
  port_ = bound_port(fd_);
}

PortSquatter::PortSquatter(uid_t owner, std::uint16_t port, bool v6) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    cannot_listen(port, v6, std::strerror(errno));
  pid_t child = ::fork();
  // open_as does not return, so everything after this line runs in the parent.
  if (child == 0) open_as(owner, port, v6, channel[1]);
  ::close(channel[1]);
  fd_ = child > 0 ? receive_fd(channel[0]) : -1;
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  // The status shown is the raw wait status, not the exit code: a child that left with 3 appears
  // as 768 (3 * 256).
  if (fd_ < 0)
    cannot_listen(port, v6,
                  "the child running as uid " + std::to_string(owner) + " failed (status " +
                      std::to_string(status) + ")");
  port_ = bound_port(fd_);
}

PortSquatter::~PortSquatter() {
  if (fd_ >= 0) ::close(fd_);
}

int accept_as(int listening, uid_t owner, std::chrono::milliseconds limit) {
  int channel[2];
  if (listening < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return -1;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
    pollfd ready{listening, POLLIN, 0};
    // Any negative limit becomes -1, which poll takes as no limit.
    const int wait_ms = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
    if (::poll(&ready, 1, wait_ms) != 1) ::_exit(3);
    // The flags ask only for close-on-exec, so the accepted connection is blocking even when the
    // listening socket is not.
    int conn = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::_exit(conn >= 0 && send_fd(channel[1], conn) ? 0 : 4);
  }
  ::close(channel[1]);
  int conn = child > 0 ? receive_fd(channel[0]) : -1;
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  // Exit code 3 comes from the poll step and becomes ETIMEDOUT. A failed fork leaves status at 0
  // and so counts as ECONNABORTED, like the other failures.
  if (conn < 0) errno = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? ETIMEDOUT : ECONNABORTED;
  return conn;
}

AcceptorAs::AcceptorAs(int listening, uid_t owner) {
  int channel[2];
  if (listening < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    throw std::runtime_error(std::string("cannot accept as another user: ") + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(channel[0]);
    if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
    for (;;) {
      // The listening socket should be a blocking one: otherwise an accept with nothing pending
      // fails with EAGAIN, and the child ends.
      int conn = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        ::_exit(0);  // shut down
      }
      const bool sent = send_fd(channel[1], conn);
      ::close(conn);
      // Sending fails when the parent's end is gone, and then nobody is left to serve.
      if (!sent) ::_exit(0);
    }
  }
  ::close(channel[1]);
  channel_ = channel[0];
  if (pid_ < 0) {
    ::close(channel_);
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  }
}

AcceptorAs::~AcceptorAs() {
  stop();
  ::close(channel_);
}

int AcceptorAs::next() { return receive_fd(channel_); }

void AcceptorAs::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop, and keeps kill
  // away from pid -1, which would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int PortSquatter::release() {
  // Ownership moves to the caller: with fd_ at -1 the destructor closes nothing, and a second
  // release returns -1.
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string PortSquatter::drain() {
  std::string received;
  for (;;) {
    // The connection needs its own non-blocking flag, since on Linux it does not inherit the
    // listener's; without it the read below would wait for a silent peer.
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: none left
    }
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of stream, or nothing more yet
    }
    ::close(conn);
  }
  return received;
}

}  // namespace velkor::test
