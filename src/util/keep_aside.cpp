#include "util/keep_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/fd_write.h"
#include "util/logging.h"
#include "util/open_beneath.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// Enough for any real history of bad files; past it something is wrong.
constexpr int kMaxBackups = 1000;

fs::path candidate(const fs::path& path, std::string_view suffix, int n) {
  std::string name = path.native();
  name += suffix;
  if (n > 0) name += "." + std::to_string(n);
  return fs::path(std::move(name));
}

std::string failure(const fs::path& path, int err) {
  return "could not keep " + path.string() + " aside: " + open_error_text(err);
}

// Renames `from` to `to` in the folder `dir` (AT_FDCWD: the current one)
// without replacing: renameat2 where the file system supports it, else a
// hard link (which never replaces either) and an unlink.
int rename_no_replace(int dir, const fs::path& from, const fs::path& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(dir, to.c_str(), 0);
    return err;
  }
  return 0;
}

// Moves `name` (a path relative to `dir`) to a free backup name beside it:
// the backup's name, or the errno.
tl::expected<fs::path, int> move_aside_at(int dir, const fs::path& name, std::string_view suffix) {
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path backup = candidate(name, suffix, n);
    int err = rename_no_replace(dir, name, backup);
    if (err == 0) return backup;
    if (err != EEXIST) return tl::unexpected(err);
  }
  return tl::unexpected(EEXIST);
}

}  // namespace

int create_private_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  // Exactly 0600 whatever the umask.
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

Result<fs::path> keep_copy_aside(const fs::path& path, std::string_view bytes,
                                 std::string_view suffix) {
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path backup = candidate(path, suffix, n);
    int err = create_private_file(backup, bytes);
    if (err == EEXIST) continue;
    if (err != 0) return Err(failure(path, err));
    return backup;
  }
  return Err(failure(path, EEXIST));
}

Result<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
  auto moved = move_aside_at(AT_FDCWD, path, suffix);
  if (!moved) return Err(failure(path, moved.error()));
  return *moved;
}

Result<fs::path> move_aside(const ProjectFile& file, std::string_view suffix) {
  const fs::path path = file.path();
  const fs::path name = file.relative.filename();
  if (name.empty() || name == "." || name == "..") return Err(failure(path, EINVAL));
  // Its folder is opened beneath the project through no link, and the
  // rename done in that folder: a link swapped in for a folder on the way
  // cannot move a file elsewhere.
  auto folder = open_project_file(ProjectFile{file.project, file.relative.parent_path()},
                                  O_RDONLY | O_DIRECTORY);
  if (!folder) {
    return Err("could not keep " + path.string() + " aside: " + folder.error().reason);
  }
  auto moved = move_aside_at(folder->get(), name, suffix);
  if (!moved) return Err(failure(path, moved.error()));
  return path.parent_path() / *moved;
}

Result<fs::path> set_aside_unreadable(const fs::path& path, std::string_view reason,
                                      std::string_view component) {
  auto logger = log::logger(component);
  auto moved = move_aside(path);
  if (!moved) {
    logger.error("{} could not be read ({}); {}; leaving it unchanged", path.string(), reason,
                 moved.error());
    return moved;
  }
  logger.warn("{} could not be read ({}); kept it as {}", path.string(), reason, moved->string());
  return moved;
}

}  // namespace velkor
