#include "util/own_program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velkor {

namespace {

// Why `st` (of `what`) is not the user's own, or empty.
std::string not_own_because(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fmt::format("{} belongs to user {}, not to this user or root", what, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("other users may change {} (mode {:04o})", what, st.st_mode & 07777);
  return {};
}

}  // namespace

Result<int> open_own_program_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Err(fmt::format("cannot open {}: {}", folder, std::strerror(errno)));
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    const int saved = errno;
    ::close(dir);
    return Err(fmt::format("cannot read {}: {}", folder, std::strerror(saved)));
  }
  if (std::string why = not_own_because(st, "its folder " + folder); !why.empty()) {
    ::close(dir);
    return Err(why);
  }
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) return Err(fmt::format("cannot open {}: {}", path, std::strerror(open_error)));
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = fmt::format("cannot read {}: {}", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = fmt::format("{} is not a regular file", path);
  } else {
    why = not_own_because(st, path);
  }
  if (!why.empty()) {
    ::close(fd);
    return Err(why);
  }
  return fd;
}

}  // namespace velkor
