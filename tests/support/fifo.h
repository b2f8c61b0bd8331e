// A FIFO for tests of readers that must not block on one. A writer thread
// waits to open it: a reader that opens the FIFO the blocking way pairs with
// that writer, which closes at once, so such a reader sees an empty file
// (and its test fails on what it got) instead of hanging. A reader that
// refuses FIFOs leaves the writer waiting until the destructor releases it.
#pragma once

#include <filesystem>
#include <thread>

namespace velkor::test {

class FifoWithWriter {
 public:
  // Creates the FIFO at `path` (mkfifo); throws when it cannot.
  explicit FifoWithWriter(std::filesystem::path path);
  ~FifoWithWriter();
  FifoWithWriter(const FifoWithWriter&) = delete;
  FifoWithWriter& operator=(const FifoWithWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::thread writer_;
};

}  // namespace velkor::test
