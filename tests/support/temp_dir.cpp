/*
 * Creates and removes temporary directories, switches HOME to one of them and back, and reads and
 * writes whole files. Failures while setting up or handling files throw, while the clean-up of a
 * directory ignores errors, because it runs in a destructor.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velkor::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  std::string pattern = (fs::temp_directory_path() / "velkor-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, so tests can compare it with paths the system reports.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again first: tests take permissions away.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symlinks, so they are skipped to leave targets outside the tree alone. The
    // mode changes before the iterator advances, which lets it enter a directory that was closed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* home = std::getenv("HOME")) previous_ = home;
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_) {
    setenv("HOME", previous_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

void write_text_file(const fs::path& path, const std::string& content) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // An empty file sets the fail bit on text, but the result is still an empty string.
  text << in.rdbuf();
  return text.str();
}

void write_shell_script(const std::filesystem::path& path, const std::string& body) {
  write_text_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

}  // namespace velkor::test
