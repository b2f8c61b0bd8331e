#include "support/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velkor::test {

FifoWithWriter::FifoWithWriter(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
  }
  writer_ = std::thread([p = path_] {
    int fd;
    while ((fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd >= 0) ::close(fd);
  });
}

FifoWithWriter::~FifoWithWriter() {
  // Our own reader lets a writer still waiting in open() go; it stays open
  // until the writer is done, so the writer cannot miss it.
  int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (reader >= 0) ::close(reader);
}

}  // namespace velkor::test
