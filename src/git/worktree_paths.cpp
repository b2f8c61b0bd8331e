#include "git/worktree_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "util/path_components.h"
#include "util/project_file.h"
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

namespace {

// The folder `parent` of a task worktree of `repo` (canonical: `real_repo`)
// as a path beneath the repository, when it lies in its "worktrees"
// folder: as it is spelled under `repo`, else as it resolves under
// `real_repo`. Its components are left to the caller to walk without
// following a link.
std::optional<fs::path> worktrees_relative(const fs::path& repo, const fs::path& real_repo,
                                           const fs::path& parent) {
  auto under = [](const std::optional<fs::path>& rel) {
    if (!rel) return false;
    const std::vector<std::string> parts = path_components(*rel);
    return !parts.empty() && parts.front() == "worktrees" &&
           std::find(parts.begin(), parts.end(), "..") == parts.end();
  };
  std::optional<fs::path> spelled = strip_path_prefix(parent, repo);
  if (under(spelled)) return spelled->lexically_normal();
  auto real_parent = real_path(parent.string());
  if (!real_parent) return std::nullopt;
  std::optional<fs::path> resolved = strip_path_prefix(fs::path(*real_parent), real_repo);
  if (under(resolved)) return resolved->lexically_normal();
  return std::nullopt;
}

// The parts of a task worktree's path `path` under `repo`: the
// repository's canonical folder and the worktree's folder beneath it
// (plain components, starting with "worktrees"), or the reason it is none.
struct WorktreePlace {
  fs::path real_repo;
  fs::path folder;
};

Result<WorktreePlace> worktree_place(const fs::path& repo, const fs::path& path) {
  const std::string outside = "it does not lie under " + lossy_utf8((repo / "worktrees").native());
  if (path.native().find('\0') != std::string::npos ||
      repo.native().find('\0') != std::string::npos) {
    return Err(outside);
  }
  const std::string name = last_name(path);
  if (name.empty() || name == "." || name == ".." || !path.has_filename()) return Err(outside);
  auto parent = lexical_parent(path);
  if (!parent || parent->empty()) return Err(outside);
  auto real_repo = real_path(repo.string());
  if (!real_repo) return Err(outside);
  std::optional<fs::path> folder = worktrees_relative(repo, fs::path(*real_repo), *parent);
  if (!folder) return Err(outside);
  return WorktreePlace{fs::path(*real_repo), *folder};
}

// "<repo>/<folder>: <reason>" for a folder that cannot be reached beneath
// the repository (a link on the way, at "worktrees" or at a plan's folder).
std::string unreachable(const fs::path& repo, const WorktreePlace& place,
                        const ProjectFileError& error) {
  return lossy_utf8((repo / place.folder).native()) + ": " + error.reason;
}

}  // namespace

Result<fs::path> confine_to_worktrees(const fs::path& repo, const fs::path& path) {
  auto refused = [&](const std::string& why) {
    return Err("Refusing to delete " + lossy_utf8(path.native()) + ": " + why);
  };
  Result<WorktreePlace> place = worktree_place(repo, path);
  if (!place) return refused(place.error());
  // Reached from the repository through no link: a link at "worktrees" or
  // at a plan's folder would have the removal work elsewhere.
  auto found = stat_project_file(ProjectFile{place->real_repo, place->folder});
  if (!found) return refused(unreachable(repo, *place, found.error()));
  if (!S_ISDIR(found->st_mode)) {
    return refused(lossy_utf8((repo / place->folder).native()) +
                   (S_ISLNK(found->st_mode) ? " is a symbolic link" : " is not a folder"));
  }
  return place->real_repo / place->folder / path.filename();
}

VoidResult make_worktree_folder(const fs::path& repo, const fs::path& path) {
  auto refused = [&](const std::string& why) {
    return Err("Refusing to make the worktree " + lossy_utf8(path.native()) + ": " + why);
  };
  Result<WorktreePlace> place = worktree_place(repo, path);
  if (!place) return refused(place.error());
  auto made = make_project_dirs(ProjectFile{place->real_repo, place->folder});
  if (!made) return refused(unreachable(repo, *place, made.error()));
  // git makes the worktree's own folder; a link standing there would have
  // it made at the link's target.
  const ProjectFile own{place->real_repo, place->folder / path.filename()};
  auto found = stat_project_file(own);
  if (found && S_ISLNK(found->st_mode)) {
    return refused(lossy_utf8(path.native()) + " is a symbolic link");
  }
  return {};
}

}  // namespace velkor::git
