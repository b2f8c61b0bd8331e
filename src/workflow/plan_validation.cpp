/*
 * Refuses unusable input with an error at the first test that fails, so the order of the tests
 * decides which message a text with several faults gets. The text-only tests come before any
 * file-system query. The two file path checks look for ".." anywhere in the text, while the folder
 * check splits the path and refuses only a whole ".." component. The title function refuses
 * nothing and falls back to a fixed name instead.
 */
#include "workflow/plan_validation.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTraversal = "Plan path cannot contain '..' (path traversal)";

// Walks the path one component at a time: "a/../b" is caught, "v1..2/b" is not. The loop also runs
// with start equal to the size, which gives an empty component for an empty path or after a
// trailing slash; the next start is past the end and stops it.
bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

VoidResult validate_plan_ref_path(std::string_view path) {
  if (path.empty()) return Err("Plan file path cannot be empty");
  if (path.find("..") != std::string_view::npos) return Err(std::string(kTraversal));
  return refuse_nul(path, "Plan file path");
}

VoidResult validate_plan_path(std::string_view path) {
  if (path.empty()) return Err("Plan file path cannot be empty");
  if (!path.ends_with(".yaml") && !path.ends_with(".yml")) {
    return Err("Plan file must be .yaml or .yml");
  }
  if (path.find("..") != std::string_view::npos) return Err(std::string(kTraversal));
  return refuse_nul(path, "Plan file path");
}

VoidResult validate_cwd(std::string_view path) {
  if (path.empty()) return Err("Working directory cannot be empty");
  // Must come before stat, which would see only the text up to the NUL.
  if (auto ok = refuse_nul(path, "Working directory"); !ok) return ok;
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) != 0) {
    return Err("Working directory does not exist: " + std::string(path));
  }
  if (!S_ISDIR(info.st_mode)) return Err("Working directory must be a directory");
  return {};
}

VoidResult validate_limits(const model::ExecutionLimits& limits) {
  if (limits.max_concurrent_tasks == 0) return Err("max_concurrent_tasks must be at least 1");
  if (limits.max_concurrent_tasks > 100) return Err("max_concurrent_tasks cannot exceed 100");
  if (limits.task_timeout_secs == 0) return Err("task_timeout_secs must be at least 1");
  if (limits.task_timeout_secs > kMaxTaskTimeoutSecs)
    return Err("task_timeout_secs cannot exceed 1 hour (3600s)");
  return {};
}

VoidResult validate_plan_folder(std::string_view folder) {
  if (auto ok = refuse_nul(folder, "Plan folder"); !ok) return ok;
  if (has_dot_dot_component(folder)) return Err("Plan folder cannot contain '..' (path traversal)");
  struct stat info {};
  if (::stat(std::string(folder).c_str(), &info) != 0) {
    return Err("Plan folder does not exist: " + std::string(folder));
  }
  if (!S_ISDIR(info.st_mode)) return Err("Plan folder is not a directory: " + std::string(folder));
  return {};
}

std::string plan_title_of(std::string_view plan_path) {
  fs::path plan{std::string(plan_path)};
  // A trailing separator names no component of its own.
  if (!plan.has_filename()) plan = plan.parent_path();
  // For "/plans/--my-plan--/tasks.json" this is "/plans/--my-plan--"; a bare "tasks.json" has an
  // empty parent and ends up as "plan".
  const fs::path parent = plan.parent_path();
  std::string name = parent.has_filename() ? parent.filename().string() : std::string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "plan";
  const std::size_t first = name.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = name.find_last_not_of('-');
  // "--my-plan--" has first 2 and last 8, so 7 characters remain: "my-plan".
  return name.substr(first, last - first + 1);
}

}  // namespace velkor::workflow
