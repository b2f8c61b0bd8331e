/*
 * Repeats write(2) over a shrinking view until it is empty.
 */
#include "util/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velkor {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // With 3 of 10 bytes written, 7 stay for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace velkor
