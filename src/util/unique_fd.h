// An owned file descriptor, closed when its holder goes. Movable, not
// copyable. Any thread (one holder per descriptor).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkor {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes now and reports close's error (0 when none), which can carry a
  // deferred write error on some file systems.
  int close() {
    if (fd_ < 0) return 0;
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

}  // namespace velkor
