// A real listening socket on 127.0.0.1 (or ::1) held by the test process: it stands
// for a foreign program that took a local port. It never accepts on its
// own; `drain()` takes whatever connections reached it and returns the
// bytes they carried so far. `owned_by` makes the socket another user's (a
// forked child takes that user's id, opens it and hands it over), which
// needs root. Use from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velkor::test {

// Waits up to `limit` (forever when negative) for a connection to the
// listening socket `listening` and has user `owner` take it, as another
// user's program would: a forked child with that user's ids accepts it and
// hands it over. The accepted connection, or -1 (errno ETIMEDOUT when none
// came in time). Needs root.
int accept_as(int listening, uid_t owner, std::chrono::milliseconds limit);

// User `owner` takes every connection to the listening socket `listening`,
// as another user's server would: one forked child with that user's ids
// accepts each and hands it over, for as long as this lives. It is one
// process from start to end, so that it can be told from what a program
// under test leaves behind. Needs root.
class AcceptorAs {
 public:
  AcceptorAs(int listening, uid_t owner);
  ~AcceptorAs();
  AcceptorAs(const AcceptorAs&) = delete;
  AcceptorAs& operator=(const AcceptorAs&) = delete;

  // The next connection, or -1 once the child has ended (the listening
  // socket was shut down, or `stop` was called).
  int next();
  // Ends the child and reaps it; `next` then returns -1.
  void stop();

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

class PortSquatter {
 public:
  // Listens on `port`, or on a port the kernel picks when it is 0. Throws
  // std::runtime_error when the port cannot be taken.
  explicit PortSquatter(std::uint16_t port = 0);
  // The same with a socket that user `owner` opened, on ::1 with `v6`.
  PortSquatter(uid_t owner, std::uint16_t port, bool v6 = false);
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts every pending connection and reads what each has sent, without
  // waiting for more; returns all of it.
  std::string drain();
  // `accept_as` on this socket.
  int accept_as(uid_t owner, std::chrono::milliseconds limit) {
    return test::accept_as(fd_, owner, limit);
  }
  // Hands the listening socket over (blocking again) to a caller that
  // serves it; the squatter then holds nothing.
  int release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velkor::test
