/*
 * Reaches files and folders inside a project through descriptors: the project folder is opened
 * first, and the rest of the path is resolved beneath that descriptor by the helpers of
 * util/open_beneath.h. Stat, write and remove open the parent folder and then act on the bare name
 * in it, so the folder that was resolved is the one they work in. Each failure ends up as a
 * ProjectFileError, with an errno or with words alone.
 */
#include "util/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/open_beneath.h"
#include "util/os_error.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

tl::unexpected<ProjectFileError> project_file_failure(int err) {
  return tl::unexpected(ProjectFileError{err, open_error_text(err)});
}

// With err 0, missing() and link() are both false whatever the words say: when write or remove
// refuses a link at the name itself, only the reason tells the caller.
tl::unexpected<ProjectFileError> project_file_failure(std::string reason) {
  return tl::unexpected(ProjectFileError{0, std::move(reason)});
}

// The project folder itself, links followed.
ProjectFileResult<UniqueFd> open_project(const fs::path& project) {
  UniqueFd fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return project_file_failure(errno);
  return fd;
}

// The folder the file lies in, beneath the project; made when asked.
ProjectFileResult<UniqueFd> open_folder(const ProjectFile& file, bool make) {
  auto project = open_project(file.project);
  if (!project) return project;
  // For "a/b.json" this is "a"; for a bare "b.json" it is empty, and the helper is handed that
  // empty path.
  const fs::path folder = file.relative.parent_path();
  OpenResult opened = make ? make_dirs_beneath(project->get(), folder)
                           : open_beneath(project->get(), folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return project_file_failure(opened.error());
  return std::move(*opened);
}

// filename() gives an empty name for "a/" and ".." for "a/..": such paths name a folder, not an
// entry in one.
bool plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

// ENOTDIR counts as missing too: a component on the way is no folder, so nothing can lie below it.
bool ProjectFileError::missing() const { return err == ENOENT || err == ENOTDIR; }
bool ProjectFileError::link() const { return err == ELOOP; }

ProjectFileResult<UniqueFd> open_project_file(const ProjectFile& file, int flags, mode_t mode) {
  auto project = open_project(file.project);
  if (!project) return project;
  OpenResult opened = open_beneath(project->get(), file.relative, flags, mode);
  if (!opened) return project_file_failure(opened.error());
  return std::move(*opened);
}

ProjectFileResult<std::string> read_project_file(const ProjectFile& file, std::size_t cap) {
  auto opened = open_project_file(file, kFileReadFlags);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  auto read = read_regular_file(std::move(*opened), cap);
  if (!read) return project_file_failure(std::move(read.error()));
  return std::move(*read);
}

ProjectFileResult<struct stat> stat_project_file(const ProjectFile& file) {
  auto folder = open_folder(file, false);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  struct stat st {};
  if (::fstatat(folder->get(), file.relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return project_file_failure(errno);
  return st;
}

ProjectFileResult<void> write_project_file(const ProjectFile& file, std::string_view bytes,
                                           WriteOptions options, bool make_folders) {
  const fs::path name = file.relative.filename();
  // Checked before open_folder, so that a refused name leaves no new folders behind.
  if (!plain_name(name)) return project_file_failure("not a file name");
  auto folder = open_folder(file, make_folders);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  options.follow_links = false;
  options.regular_only = true;
  auto written = atomic_write_at(folder->get(), name.string(), bytes, options);
  if (!written) return project_file_failure(std::move(written.error().reason));
  return {};
}

ProjectFileResult<void> make_project_dirs(const ProjectFile& folder) {
  auto project = open_project(folder.project);
  if (!project) return tl::unexpected(std::move(project.error()));
  OpenResult made = make_dirs_beneath(project->get(), folder.relative);
  if (!made) return project_file_failure(made.error());
  return {};
}

ProjectFileResult<void> remove_project_file(const ProjectFile& file) {
  const fs::path name = file.relative.filename();
  if (!plain_name(name)) return project_file_failure("not a file name");
  auto folder = open_folder(file, false);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return project_file_failure(errno);
  if (S_ISLNK(st.st_mode)) return project_file_failure("it is a symbolic link");
  if (!S_ISREG(st.st_mode)) return project_file_failure("not a regular file");
  // Flag 0 refuses a directory, and unlinkat does not follow a link at the name: if the entry was
  // replaced since the fstatat, a link there would go itself, not its target.
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0) return project_file_failure(errno);
  return {};
}

}  // namespace velkor
