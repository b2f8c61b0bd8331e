// Makes `dir` the process's current folder for the lifetime of the object
// and goes back afterwards: for showing that a relative path from outside
// is never taken from wherever the process happens to run. Not for tests
// whose other threads read the current folder meanwhile.
#pragma once

#include <filesystem>

namespace velkor::test {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace velkor::test
