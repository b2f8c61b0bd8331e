// A real listening socket on 127.0.0.1 held by the test process: it stands
// for a foreign program that took a local port. It never accepts on its
// own; `drain()` takes whatever connections reached it and returns the
// bytes they carried so far. Use from the test's thread.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::test {

class PortSquatter {
 public:
  // Listens on `port`, or on a port the kernel picks when it is 0. Throws
  // std::runtime_error when the port cannot be taken.
  explicit PortSquatter(std::uint16_t port = 0);
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts every pending connection and reads what each has sent, without
  // waiting for more; returns all of it.
  std::string drain();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velkor::test
