/*
 * Resolves a command name to an executable file, either directly when it holds a slash or by
 * trying each search directory in order.
 */
#include "util/which.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace velkor {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute permission too, so `access` alone would accept them.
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
  // A view into `path`, which must outlive the loop.
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    if (dir.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return candidate;
    // Ending on the missing colon, not on an empty rest, lets a trailing colon count: "/bin:"
    // tries "/bin" and then ".".
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace velkor
