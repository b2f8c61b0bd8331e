#include "git/conflict_versions.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <git2.h>

#include "base/fs_commands.h"
#include "git/git_cmd.h"
#include "git/libgit2_handle.h"
#include "util/blocking.h"
#include "util/file_read.h"
#include "util/json/record_io.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/project_folder.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

// ---- JSON form ----

nlohmann::ordered_json conflict_versions_json(const ConflictVersions& versions) {
  return record_json(versions);
}

Result<ConflictVersions> read_conflict_versions(JsonValue value) {
  return read_listed<ConflictVersions>(value, {.expecting = "struct ConflictVersions"});
}

// ---- paths ----

namespace {

// ".git" in any letter case: git itself never tracks a path through such a
// component, so no conflict can lie there.
bool names_git_dir(const fs::path& part) {
  const std::string& name = part.native();
  if (name.size() != 4 || name[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i) {
    const char c = static_cast<char>(name[i] | 0x20);
    if (c != "_git"[i]) return false;
  }
  return true;
}

std::string git_dir_refusal(std::string_view file_path) {
  return "File path cannot reach into the git directory: " + std::string(file_path);
}

}  // namespace

VoidResult check_conflict_file_path(std::string_view file_path) {
  if (auto clean = refuse_nul(file_path, "file path"); !clean) return clean;
  if (file_path.empty()) return Err("File path cannot be empty");
  const fs::path path{std::string(file_path)};
  if (path.is_absolute()) return Err("File path must be relative: " + std::string(file_path));
  for (const fs::path& part : path) {
    if (part == "..") {
      return Err("File path cannot contain '..' (path traversal): " + std::string(file_path));
    }
  }
  for (const fs::path& part : path) {
    if (names_git_dir(part)) return Err(git_dir_refusal(file_path));
  }
  return {};
}

std::vector<std::string> index_entries_args(const std::string& file_path) {
  return {"ls-files", "--stage", "-z", "--", ":(literal)" + file_path};
}

std::string no_conflict_refusal(std::string_view file_path) {
  return "No conflict to resolve for " + std::string(file_path);
}

namespace {

VoidResult check_paths(const std::string& worktree_path, const std::string& file_path) {
  if (auto named = require_named_place(worktree_path, "worktree path"); !named) return named;
  return check_conflict_file_path(file_path);
}

// ---- libgit2 handles ----

using BlobPtr = Git2Ptr<git_blob, git_blob_free>;

// The repository at exactly the root. Its index is read through git
// (`index_stages`): libgit2 cannot read every index git writes (a split
// index, a sparse one).
struct OpenIndex {
  RepoPtr repo;
};

Result<OpenIndex> open_index(const std::string& worktree_path) {
  auto repo = open_repository_at(worktree_path);
  if (!repo) return Err(repo.error());
  return OpenIndex{std::move(*repo)};
}

// The git directories of `repo`, links resolved: its own (for a linked
// worktree the one under the main repository's "worktrees/") and the common
// one.
void add_git_dirs(git_repository* repo, std::vector<fs::path>& dirs) {
  for (const char* dir : {git_repository_path(repo), git_repository_commondir(repo)}) {
    if (dir == nullptr) continue;
    auto real = real_path(dir);
    dirs.emplace_back(real ? fs::path(*real) : fs::path(dir).lexically_normal());
  }
}

// Refuses a working file whose place, links resolved, lies in a git
// directory: that of the repository at the root, or that of a repository
// enclosing the place (a nested one, or a root that is itself inside a git
// directory). A place that does not resolve under the root is left to the
// caller's own confinement, which refuses it with its message.
VoidResult refuse_git_dir_place(git_repository* repo, const std::string& worktree_path,
                                const std::string& file_path) {
  auto resolved =
      base::validate_path((fs::path(worktree_path) / file_path).string(), worktree_path);
  if (!resolved) return {};
  const fs::path target(*resolved);
  std::vector<fs::path> dirs;
  add_git_dirs(repo, dirs);
  // The deepest existing folder at or above the file.
  std::error_code ec;
  fs::path start = target;
  while (!fs::is_directory(start, ec) && start.has_relative_path()) start = start.parent_path();
  git_repository* enclosing = nullptr;
  if (git_repository_open_ext(&enclosing, start.c_str(), 0, nullptr) == 0) {
    RepoPtr held(enclosing);
    add_git_dirs(enclosing, dirs);
  }
  for (const fs::path& dir : dirs) {
    if (starts_with_components(target, dir)) return Err(git_dir_refusal(file_path));
  }
  return {};
}

// What each command checks before it reads or touches a working file: the
// path as given, the repository at exactly the root with its index, and
// where the file resolves.
Result<OpenIndex> open_for_working_file(const std::string& worktree_path,
                                        const std::string& file_path) {
  if (auto checked = check_paths(worktree_path, file_path); !checked) return Err(checked.error());
  auto opened = open_index(worktree_path);
  if (!opened) return Err(opened.error());
  if (auto inside = refuse_git_dir_place(opened->repo.get(), worktree_path, file_path); !inside) {
    return Err(inside.error());
  }
  return opened;
}

// The blob's bytes; nothing when it cannot be found.
std::optional<std::string> blob_bytes(git_repository* repo, const git_oid* id) {
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, id) != 0) return std::nullopt;
  BlobPtr held(blob);
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob));
  return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob)));
}

// The working file's place, with the folders above it resolved and shown to
// lie under the root; the last component is left as it is (a link there is
// the file itself, not its target).
Result<fs::path> working_file_place(const std::string& worktree_path,
                                    const std::string& file_path) {
  const fs::path joined = fs::path(worktree_path) / file_path;
  auto parent = base::validate_path(joined.parent_path().string(), worktree_path);
  if (!parent) return Err(parent.error());
  return fs::path(*parent) / joined.filename();
}

VoidResult remove_entry(const fs::path& place) {
  if (::unlink(place.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
  return {};
}

// One step of a resolution, run by git itself in the root so that the
// user's filters and attributes apply as they do to git's own checkout and
// add (a smudged working file, a cleaned index entry, a link as a link, an
// executable with its mode). The path goes as a literal pathspec: no glob
// or magic in a file name reaches further.
VoidResult run_resolution_step(const std::string& root, std::vector<std::string> args,
                               const std::string& file_path) {
  ProcessSpec spec = git_cmd();
  spec.argv.insert(spec.argv.end(), {"-C", root});
  const std::string step = "git " + args.front();
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.argv.insert(spec.argv.end(), {"--", ":(literal)" + file_path});
  const GitBound bound = local_git();
  auto run = run_process_sync(spec, bound.limit, bound.cancel);
  if (!run) return Err(step + " failed: " + start_error_text(run.error()));
  if (run->ended_early()) return Err(ended_git_text(step, *run, bound));
  if (!run->status.success()) {
    return Err(step + " failed: " + trimmed_git_text(failure_words(*run)));
  }
  return {};
}

// The index entries of exactly `file_path`, by stage (0 a settled entry,
// 1 to 3 the base, ours and theirs of a conflict), as git reads the index
// whatever its form.
using IndexStages = std::array<std::optional<git_oid>, 4>;

IndexStages stages_listed(std::string_view listing, std::string_view file_path) {
  IndexStages stages;
  for (const std::string_view entry : split_nul_entries(listing)) {
    // "<mode> <id> <stage>\t<path>"; a folder's pathspec lists what is
    // under it too.
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || entry.substr(tab + 1) != file_path) continue;
    const std::size_t first = entry.find(' ');
    const std::size_t second = entry.find(' ', first + 1);
    if (second == std::string_view::npos || second + 2 != tab) continue;
    const int stage = entry[second + 1] - '0';
    const std::string id(entry.substr(first + 1, second - first - 1));
    git_oid oid;
    if (stage < 0 || stage > 3 || git_oid_fromstr(&oid, id.c_str()) != 0) continue;
    stages[static_cast<std::size_t>(stage)] = oid;
  }
  return stages;
}

Result<IndexStages> index_stages(const std::string& root, const std::string& file_path) {
  ProcessSpec spec = git_cmd();
  spec.argv.insert(spec.argv.end(), {"-C", root});
  for (std::string& arg : index_entries_args(file_path)) spec.argv.push_back(std::move(arg));
  const GitBound bound = local_git();
  auto run = run_process_sync(spec, bound.limit, bound.cancel);
  if (!run) return Err("git ls-files failed: " + start_error_text(run.error()));
  if (run->ended_early()) return Err(ended_git_text("git ls-files", *run, bound));
  if (!run->status.success()) {
    return Err("git ls-files failed: " + trimmed_git_text(failure_words(*run)));
  }
  return stages_listed(run->out, file_path);
}

bool in_conflict(const IndexStages& stages) { return stages[1] || stages[2] || stages[3]; }

// Settling a path the index holds in no conflict would stage (and, for a
// side or a written text, overwrite) the user's own work in it.
VoidResult require_conflict(const std::string& root, const std::string& file_path) {
  auto stages = index_stages(root, file_path);
  if (!stages) return Err(stages.error());
  if (!in_conflict(*stages)) return Err(no_conflict_refusal(file_path));
  return {};
}

}  // namespace

bool listing_shows_conflict(std::string_view listing, std::string_view file_path) {
  return in_conflict(stages_listed(listing, file_path));
}

// ---- versions ----

std::string read_blob(git_repository* repo, const git_oid* id) {
  auto bytes = blob_bytes(repo, id);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

Result<ConflictVersions> git_get_conflict_versions_impl(const std::string& worktree_path,
                                                        const std::string& file_path) {
  auto opened = open_for_working_file(worktree_path, file_path);
  if (!opened) return Err(opened.error());
  auto stages = index_stages(worktree_path, file_path);
  if (!stages) return Err(stages.error());
  auto stage = [&](std::size_t number) -> std::string {
    const auto& id = (*stages)[number];
    return id ? read_blob(opened->repo.get(), &*id) : std::string();
  };
  ConflictVersions versions;
  versions.base = stage(1);
  versions.ours = stage(2);
  versions.theirs = stage(3);
  // The working file is read only where it lies under the root; anything
  // unreadable reads as empty.
  if (auto place =
          base::validate_path((fs::path(worktree_path) / file_path).string(), worktree_path)) {
    if (auto bytes = read_regular_file(*place); bytes && is_valid_utf8(*bytes)) {
      versions.conflicted = std::move(*bytes);
    }
  }
  return versions;
}

// ---- resolution ----

VoidResult git_resolve_conflict_impl(const std::string& worktree_path, const std::string& file_path,
                                     const std::string& resolution) {
  if (resolution != "ours" && resolution != "theirs" && resolution != "resolved") {
    return Err("Invalid resolution");
  }
  auto opened = open_for_working_file(worktree_path, file_path);
  if (!opened) return Err(opened.error());
  // Also what gets staged must lie under the root: the index would take a
  // file through a linked folder as well.
  auto place = working_file_place(worktree_path, file_path);
  if (!place) return Err(place.error());

  if (resolution != "resolved") {
    auto stages = index_stages(worktree_path, file_path);
    if (!stages) return Err(stages.error());
    if (!in_conflict(*stages)) return Err(no_conflict_refusal(file_path));
    if (!(*stages)[resolution == "ours" ? 2 : 3]) {
      // That side deleted the file: taking it means the deletion.
      if (auto removed = remove_entry(*place); !removed) return removed;
      return run_resolution_step(worktree_path, {"rm", "--cached", "-q"}, file_path);
    }
    const std::string side = resolution == "ours" ? "--ours" : "--theirs";
    if (auto taken = run_resolution_step(worktree_path, {"checkout", side}, file_path); !taken) {
      return taken;
    }
  }
  if (auto added = run_resolution_step(worktree_path, {"add"}, file_path); !added) return added;
  // Settled means staged: a normal entry for the path, no conflict left.
  auto staged = index_stages(worktree_path, file_path);
  if (!staged) return Err(staged.error());
  if (!(*staged)[0]) return Err("Nothing was staged for " + file_path);
  return {};
}

VoidResult check_conflict_target(const std::string& worktree_path, const std::string& file_path) {
  auto opened = open_for_working_file(worktree_path, file_path);
  if (!opened) return Err(opened.error());
  return {};
}

// ---- the working file as text ----

boost::asio::awaitable<Result<std::string>> git_read_conflict_file_impl(std::string worktree_path,
                                                                        std::string file_path) {
  auto checking = run_blocking(
      [worktree_path, file_path] { return check_conflict_target(worktree_path, file_path); });
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return Err(checked.error());
  std::string path = (fs::path(worktree_path) / file_path).string();
  auto reading = base::read_file_content_impl(std::move(path), std::move(worktree_path));
  Result<std::string> text = co_await std::move(reading);
  co_return text;
}

// Everything that could refuse the file is checked before it is written;
// the staging goes through the index in process, so no name needs
// screening for a command line.
boost::asio::awaitable<VoidResult> git_write_resolved_file_impl(std::string worktree_path,
                                                                std::string file_path,
                                                                std::string content) {
  auto checking = run_blocking([worktree_path, file_path]() -> VoidResult {
    if (auto checked = check_conflict_target(worktree_path, file_path); !checked) return checked;
    return require_conflict(worktree_path, file_path);
  });
  VoidResult checked = co_await std::move(checking);
  if (!checked) co_return checked;
  std::string path = (fs::path(worktree_path) / file_path).string();
  auto writing = base::write_file_content_impl(std::move(path), std::move(content), worktree_path);
  VoidResult written = co_await std::move(writing);
  if (!written) co_return written;
  auto staging =
      run_blocking([worktree_path = std::move(worktree_path), file_path = std::move(file_path)] {
        return git_resolve_conflict_impl(worktree_path, file_path, "resolved");
      });
  VoidResult staged = co_await std::move(staging);
  co_return staged;
}

}  // namespace velkor::git
