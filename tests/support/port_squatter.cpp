#include "support/port_squatter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

// A listening socket on 127.0.0.1:`port`, or -1 with errno set.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A port whose earlier connections linger (TIME_WAIT) can be taken; one
  // that is listened on still cannot.
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

[[noreturn]] void cannot_listen(std::uint16_t port, const std::string& reason) {
  throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
}

// One byte with room for one descriptor beside it, for sendmsg and recvmsg.
struct FdMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  FdMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// In a forked child: takes `owner`'s ids, opens the socket and sends it
// back over `channel`; only system calls from here on.
[[noreturn]] void open_as(uid_t owner, std::uint16_t port, int channel) {
  if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(2);
  int fd = listen_on(port);
  if (fd < 0) ::_exit(3);
  FdMessage message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ::_exit(::sendmsg(channel, &message.header, 0) == 1 ? 0 : 4);
}

}  // namespace

PortSquatter::PortSquatter(std::uint16_t port) {
  fd_ = listen_on(port);
  if (fd_ < 0) cannot_listen(port, std::strerror(errno));
  port_ = bound_port(fd_);
}

PortSquatter::PortSquatter(uid_t owner, std::uint16_t port) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    cannot_listen(port, std::strerror(errno));
  pid_t child = ::fork();
  if (child == 0) open_as(owner, port, channel[1]);
  ::close(channel[1]);
  FdMessage message;
  ssize_t got = child > 0 ? ::recvmsg(channel[0], &message.header, MSG_CMSG_CLOEXEC) : -1;
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message.header) : nullptr;
  if (!header || header->cmsg_type != SCM_RIGHTS)
    cannot_listen(port, "the child running as uid " + std::to_string(owner) + " failed (status " +
                            std::to_string(status) + ")");
  std::memcpy(&fd_, CMSG_DATA(header), sizeof fd_);
  port_ = bound_port(fd_);
}

PortSquatter::~PortSquatter() {
  if (fd_ >= 0) ::close(fd_);
}

int PortSquatter::release() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string PortSquatter::drain() {
  std::string received;
  for (;;) {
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
