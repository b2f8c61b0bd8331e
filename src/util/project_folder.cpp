/*
 * Checks a path in stages, each relying on the one before: its bytes for a NUL, then its text for
 * a place named outright, and last, for a project folder, the file system.
 */
#include "util/project_folder.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor {

std::optional<std::string_view> unnamed_place_fault(std::string_view path) {
  if (path.empty() || path.front() != '/') return "must be an absolute path";
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // the root
  // For "/a/b//" end is 4 and start is 3, so last is "b"; the leading "/" means rfind always finds
  // one.
  const std::size_t start = path.rfind('/', end - 1) + 1;
  const std::string_view last = path.substr(start, end - start);
  if (last == "." || last == "..") return R"(must not end in "." or "..")";
  return std::nullopt;
}

VoidResult require_named_place(std::string_view path, std::string_view what) {
  // This comes first because c_str() in the later stat would end at the NUL and test a shorter
  // path.
  if (auto clean = refuse_nul(path, what); !clean) return clean;
  if (auto fault = unnamed_place_fault(path))
    return Err(fmt::format("{} {}: {}", what, *fault, lossy_utf8(path)));
  return {};
}

VoidResult require_project_folder(std::string_view path, std::string_view what) {
  if (auto named = require_named_place(path, what); !named) return named;
  const std::string shown = lossy_utf8(path);
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) != 0)
    return Err(fmt::format("{} does not exist: {}", what, shown));
  if (!S_ISDIR(info.st_mode)) return Err(fmt::format("{} is not a folder: {}", what, shown));
  return {};
}

}  // namespace velkor
