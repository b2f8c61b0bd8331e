#include "util/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "util/os_error.h"
#include "util/path_components.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// Cleared once the kernel says it has no openat2.
std::atomic<bool> have_openat2{true};

tl::unexpected<int> failed(int err) { return tl::unexpected(err); }

// openat2's answer: the descriptor, or -errno; ENOSYS when there is none.
int try_openat2(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  if (!have_openat2.load(std::memory_order_relaxed)) return -ENOSYS;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
  return -errno;
}

// The fallback: every component but the last opened as a path descriptor
// without following it and checked to be a folder; the last with
// O_NOFOLLOW, so that a link there fails with ELOOP.
OpenResult walk_beneath(int dir_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  if (parts.empty()) {
    int fd = ::openat(dir_fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    return UniqueFd(fd);
  }
  UniqueFd held;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failed(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) return failed(ELOOP);
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    held = std::move(next);
    at = held.get();
  }
  int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno);
  return UniqueFd(fd);
}

}  // namespace

std::string open_error_text(int err) {
  if (err == ELOOP) return "the path leads through a symbolic link";
  if (err == EXDEV) return "the path leads outside its folder";
  return errno_text(err);
}

OpenResult open_beneath(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  if (relative.is_absolute()) return failed(EXDEV);
  std::vector<std::string> parts = path_components(relative);
  fs::path joined;
  for (const std::string& part : parts) {
    if (part == "..") return failed(EXDEV);
    joined /= part;
  }
  const char* path = parts.empty() ? "." : joined.c_str();
  int fd = try_openat2(dir_fd, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd >= 0) return UniqueFd(fd);
  if (fd != -ENOSYS) return failed(-fd);
  return walk_beneath(dir_fd, parts, flags, mode);
}

OpenResult open_canonical_dir(const fs::path& dir) {
  if (!dir.is_absolute()) return failed(EXDEV);
  int fd = try_openat2(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
  if (fd >= 0) return UniqueFd(fd);
  if (fd != -ENOSYS) return failed(-fd);
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return failed(errno);
  return walk_beneath(root.get(), path_components(dir.relative_path()), O_RDONLY | O_DIRECTORY, 0);
}

OpenResult make_dirs_beneath(int dir_fd, const fs::path& relative) {
  std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) return open_beneath(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  UniqueFd held;
  int at = dir_fd;
  for (const std::string& part : parts) {
    if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
    auto next = open_beneath(at, part, O_RDONLY | O_DIRECTORY);
    if (!next) return failed(next.error());
    held = std::move(*next);
    at = held.get();
  }
  return held;
}

OpenResult open_under(const fs::path& base, const fs::path& path, int flags, mode_t mode) {
  auto rest = strip_path_prefix(path, base);
  if (!rest) return failed(EXDEV);
  auto base_fd = open_canonical_dir(base);
  if (!base_fd) return base_fd;
  return open_beneath(base_fd->get(), *rest, flags, mode);
}

}  // namespace velkor
