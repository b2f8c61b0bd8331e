/*
 * Lists the matching names in a folder, then opens, locks and rechecks each file before unlinking
 * it, so one with a live writer or a recent change stays.
 */
#include "util/abandoned_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "util/unique_fd.h"

namespace velkor {

void hold_temp_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

namespace {

// Removes `name` when it is still the file opened here, no one holds it and
// it is old enough.
void remove_if_abandoned(int dir_fd, const std::string& name, std::chrono::seconds min_age) {
  // O_NONBLOCK keeps a FIFO of that name from hanging the open; a symbolic link makes it fail.
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer is alive
  if (std::time(nullptr) - opened.st_mtime < min_age.count()) return;
  struct stat now {};
  // The name may have been renamed away or reused since the open, so inode and device must still
  // match.
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != opened.st_ino || now.st_dev != opened.st_dev)
    return;
  ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

void remove_abandoned_temps(int dir_fd, const std::function<bool(std::string_view)>& is_temp_name,
                            std::chrono::seconds min_age) {
  // Opening "." anew gives the listing its own read position, and closedir leaves the caller's
  // `dir_fd` open.
  UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return;
  listing.release();  // closed with `dir`
  // Gathered first, so that nothing is unlinked while readdir walks the folder.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temp_name(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : found) remove_if_abandoned(dir_fd, name, min_age);
}

}  // namespace velkor
