// An origin that never answers, for the tests of network steps: a
// loopback listener that accepts connections and keeps them open without
// writing a byte, until it is dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkor::workflow::test_support {

// A loopback listener that accepts connections and never writes a byte: an
// origin that leaves every network step waiting until it gives up.
class SilentOrigin {
 public:
  SilentOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::lock_guard guard(mutex_);
        clients_.push_back(client);
      }
    });
  }
  ~SilentOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int client : clients_) ::close(client);
  }

  std::string url() const { return "ssh://git@127.0.0.1:" + std::to_string(port_) + "/x.git"; }
  std::size_t accepted() {
    std::lock_guard guard(mutex_);
    return clients_.size();
  }
  // Whether the peer of connection `index` is still there: what it sent is
  // read and dropped; end of stream means it went away.
  bool still_connected(std::size_t index) {
    int client = -1;
    {
      std::lock_guard guard(mutex_);
      client = clients_.at(index);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got > 0) continue;
      if (got == 0) return false;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

}  // namespace velkor::workflow::test_support
