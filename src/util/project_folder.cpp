#include "util/project_folder.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor {

VoidResult require_project_folder(std::string_view path, std::string_view what) {
  if (auto clean = refuse_nul(path, what); !clean) return clean;
  const std::string shown = lossy_utf8(path);
  if (path.empty() || path.front() != '/')
    return Err(fmt::format("{} must be an absolute path: {}", what, shown));
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) != 0)
    return Err(fmt::format("{} does not exist: {}", what, shown));
  if (!S_ISDIR(info.st_mode)) return Err(fmt::format("{} is not a folder: {}", what, shown));
  return {};
}

}  // namespace velkor
