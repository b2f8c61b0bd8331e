// A small tmpfs mounted on a folder for the life of the object, and filled
// to the last byte on request: a disk that is full, for tests of writes that
// must fail cleanly. Mounting needs the right to mount (root here); when it
// is missing, `error()` says why and tests skip.
#pragma once

#include <filesystem>
#include <string>

namespace velkor::test {

class SmallTmpfs {
 public:
  // Creates `dir` when missing and mounts a tmpfs of `bytes` (mode 0700) on it.
  SmallTmpfs(std::filesystem::path dir, std::size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Empty when mounted.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_; }

  // Writes a filler file until the file system has no byte left.
  void fill() const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace velkor::test
