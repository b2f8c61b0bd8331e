#include "git/worktree_paths.h"

#include <system_error>

#include "util/path_components.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = next_code_point_lossy(text, i);
    const bool valid = next_code_point(text, i).has_value();
    if (valid && (c.value == U'_' || is_unicode_alphanumeric(c.value))) {
      out.append(text.substr(i, c.length));
    } else {
      out.push_back('-');
    }
    i += c.length;
  }
  return out;
}

namespace {

// The parent as the lexical rules of task worktrees take it: a root or an
// empty path has none; a single relative component has the empty path.
std::optional<fs::path> lexical_parent(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  if (path == path.root_path()) return std::nullopt;
  fs::path trimmed = path;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "a/b/" → "a/b"
  if (trimmed == trimmed.root_path()) return std::nullopt;
  return trimmed.parent_path();
}

std::string last_name(const fs::path& path) {
  fs::path trimmed = path;
  if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return {};
  return lossy_utf8(trimmed.filename().native());
}

}  // namespace

std::string task_branch_of_worktree(const fs::path& worktree) {
  std::string task = last_name(worktree);
  std::string plan;
  if (auto parent = lexical_parent(worktree)) plan = last_name(*parent);
  return "worktree/" + plan + "/" + task;
}

std::string extract_repo_root_from_worktree(std::string_view path) {
  fs::path current{std::string(path)};
  for (int step = 0; step < 3; ++step) {
    auto parent = lexical_parent(current);
    if (!parent) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return std::string(path);
      return lossy_utf8(cwd.native());
    }
    current = *parent;
  }
  return lossy_utf8(current.native());
}

Result<fs::path> confine_to_worktrees(const fs::path& repo, const fs::path& path) {
  auto refused = [&] {
    return Err("Refusing to delete " + lossy_utf8(path.native()) + ": it does not lie under " +
               lossy_utf8((repo / "worktrees").native()));
  };
  if (path.native().find('\0') != std::string::npos ||
      repo.native().find('\0') != std::string::npos) {
    return refused();
  }
  const std::string name = last_name(path);
  if (name.empty() || name == "." || name == ".." || !path.has_filename()) return refused();
  auto parent = lexical_parent(path);
  if (!parent || parent->empty()) return refused();
  auto root = real_path((repo / "worktrees").string());
  if (!root) return refused();
  auto real_parent = real_path(parent->string());
  if (!real_parent) return refused();
  const fs::path resolved_parent(*real_parent);
  const fs::path resolved_root(*root);
  if (!starts_with_components(resolved_parent, resolved_root)) return refused();
  return resolved_parent / path.filename();
}

}  // namespace velkor::git
