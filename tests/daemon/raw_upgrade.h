// A WebSocket upgrade sent by hand over a plain blocking TCP socket, then raw
// frames read without ever answering: for the keep-alive rule, refused
// upgrades and connections the server closes at once. Every read gives up
// after `kReadLimit`, so a fault ends the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor::test {

inline constexpr std::chrono::seconds kReadLimit{60};

inline void limit_reads(int fd, std::chrono::seconds limit = kReadLimit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads exactly `n` bytes from `fd`; false when it ended (or failed) first.
inline bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One frame as it came, its mask bit and FIN bit included.
struct RawFrame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

// The next frame read from `fd`; nullopt once the connection has ended (or
// when what comes cannot be a frame of a test's size).
inline std::optional<RawFrame> read_raw_frame(int fd) {
  unsigned char head[2];
  if (!read_all(fd, head, 2)) return std::nullopt;
  RawFrame frame;
  frame.opcode = head[0] & 0x0F;
  frame.fin = (head[0] & 0x80) != 0;
  frame.masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    std::size_t n = length == 126 ? 2 : 8;
    if (!read_all(fd, ext, n)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  if (length > (std::uint64_t{64} << 20)) return std::nullopt;
  unsigned char key[4];
  if (frame.masked && !read_all(fd, key, 4)) return std::nullopt;
  frame.payload.resize(length);
  if (length && !read_all(fd, frame.payload.data(), length)) return std::nullopt;
  if (frame.masked) {
    for (std::size_t i = 0; i < length; ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i & 3]);
  }
  return frame;
}

// The upgrade by hand, then raw frames; answers nothing by itself.
class RawUpgrade {
 public:
  ~RawUpgrade() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The HTTP status line's code of the answer to the upgrade; 0 when the
  // connection closed (or failed) before any answer.
  int open(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    limit_reads(fd_);
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return 0;
      head += c;
    }
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

  // Sends `bytes` as they are, in one call.
  bool send_raw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  using Frame = RawFrame;
  // The next frame; nullopt once the connection has ended.
  std::optional<Frame> read_frame() { return read_raw_frame(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace velkor::test
