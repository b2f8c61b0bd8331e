// Temporary directories for tests: `TempDir` is a fresh directory removed
// with everything in it on destruction; `TempHome` points HOME at one for the
// lifetime of the object and restores the previous value afterwards (child
// processes started meanwhile inherit it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velkor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// Writes `content` to `path`, creating missing parent directories.
void write_text_file(const std::filesystem::path& path, const std::string& content);
// Writes a /bin/sh script with `body` to `path` and makes it executable.
void write_shell_script(const std::filesystem::path& path, const std::string& body);
// The whole content of `path`; throws when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace velkor::test
