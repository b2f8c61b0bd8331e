#include "util/which.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velkor {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string default_search_path() {
  const char* path = std::getenv("PATH");
  return path ? std::string(path) : std::string("/bin:/usr/bin");
}

std::optional<std::string> find_executable(const std::string& name,
                                           const std::optional<std::string>& search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const std::string path = search_path ? *search_path : default_search_path();
  std::string::size_type start = 0;
  for (;;) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velkor
