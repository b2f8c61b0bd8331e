#include "util/path_components.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace velkor {

namespace fs = std::filesystem;

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto whole = path_components(path);
  auto head = path_components(prefix);
  if (head.size() > whole.size()) return false;
  return std::equal(head.begin(), head.end(), whole.begin());
}

std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& prefix) {
  auto whole = path_components(path);
  auto head = path_components(prefix);
  if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin())) {
    return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

tl::expected<std::string, std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    return tl::unexpected<std::string>(std::strerror(errno));
  }
  return std::string(buffer);
}

tl::expected<std::string, std::string> real_path_as_far_as_exists(const fs::path& path) {
  fs::path existing;
  for (const std::string& part : path_components(path.lexically_normal())) existing /= part;
  std::vector<fs::path> missing;
  while (!entry_exists(existing) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto anchor = real_path(existing.string());
  if (!anchor) return anchor;
  fs::path target(*anchor);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) target /= *it;
  return target.string();
}

fs::path resolved_as_far_as_exists(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

fs::path resolved_place(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out = resolved_as_far_as_exists(absolute);
  while (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace velkor
