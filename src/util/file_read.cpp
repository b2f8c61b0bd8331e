/*
 * Reads and writes whole regular files. Reading has two steps: an opener checks type and size, and
 * a reader takes the opener's Result as it is and passes on its error, so paths and already opened
 * descriptors share the same readers. The string reader goes on to the end of the file and checks
 * the cap again as it goes; the chunk reader stops at the size seen at the opening.
 */
#include "util/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/fd_write.h"
#include "util/nul_check.h"
#include "util/unique_fd.h"

namespace velkor {

// Picks the largest unit that divides the size exactly, so nothing is rounded: 2048 gives "2 KiB",
// while 1536 gives "1536 bytes".
std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// stat follows links, so a dangling link counts as absent. Other failures, such as a folder that
// may not be searched, give false: the file may exist.
bool file_absent(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

namespace {

struct OpenedRegularFile {
  UniqueFd fd;
  std::size_t size = 0;
};

std::string file_larger_than(std::size_t cap) {
  return "file is larger than " + describe_size(cap);
}

// Checks that the opened `fd` is a regular file of at most `cap` bytes.
Result<OpenedRegularFile> regular_file(UniqueFd fd, std::size_t cap) {
  struct stat st {};
  // Asks the descriptor, not the path, so the file checked is the one that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err(std::strerror(errno));
  // A folder reads as the system would report reading it.
  if (S_ISDIR(st.st_mode)) return Err(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > cap) return Err(file_larger_than(cap));
  return OpenedRegularFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

// Opens a regular file of at most `cap` bytes for reading.
Result<OpenedRegularFile> open_regular_file(const std::filesystem::path& path, std::size_t cap) {
  // c_str() ends at the first NUL, so a path holding one would open a different file.
  if (auto clean = refuse_nul(path.native(), "path"); !clean) return Err(clean.error());
  UniqueFd fd(::open(path.c_str(), kFileReadFlags | O_CLOEXEC));
  if (!fd.valid()) return Err(std::strerror(errno));
  return regular_file(std::move(fd), cap);
}

Result<std::string> read_opened(Result<OpenedRegularFile> file, std::size_t cap) {
  if (!file) return Err(file.error());
  const int fd = file->fd.get();
  std::string out;
  // The size is only a hint here: the file may grow, and files under /proc report 0 yet have
  // content.
  out.reserve(file->size);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds `cap` even when the file grew after the
    // size check.
    if (out.size() + static_cast<std::size_t>(n) > cap) return Err(file_larger_than(cap));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Hands over at most the size seen at the opening, which already passed the cap; bytes added later
// are left out. An empty file never calls `chunk`.
VoidResult read_opened_chunks(Result<OpenedRegularFile> file,
                              const std::function<VoidResult(std::string_view)>& chunk) {
  if (!file) return Err(file.error());
  const int fd = file->fd.get();
  std::size_t left = file->size;
  // At most 1 MiB is held at once: a file of 2.5 MiB needs at least three calls of `chunk`.
  std::string buffer(std::min<std::size_t>(left, std::size_t{1} << 20), '\0');
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), std::min(left, buffer.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    if (n == 0) break;  // cut short while being read
    left -= static_cast<std::size_t>(n);
    // The view points into the buffer that the next read overwrites, so `chunk` must copy what it
    // keeps. Its error ends the reading and is returned unchanged.
    if (auto taken = chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
  }
  return {};
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  return read_opened(open_regular_file(path, cap), cap);
}

Result<std::string> read_regular_file(UniqueFd fd, std::size_t cap) {
  return read_opened(regular_file(std::move(fd), cap), cap);
}

VoidResult read_regular_file_chunks(const std::filesystem::path& path, std::size_t cap,
                                    const std::function<VoidResult(std::string_view)>& chunk) {
  return read_opened_chunks(open_regular_file(path, cap), chunk);
}

VoidResult read_regular_file_chunks(UniqueFd fd, std::size_t cap,
                                    const std::function<VoidResult(std::string_view)>& chunk) {
  return read_opened_chunks(regular_file(std::move(fd), cap), chunk);
}

// Writes in place: the old content goes at the open, so a later failure can leave the file empty
// or partly written.
VoidResult write_regular_file(const std::filesystem::path& path, std::string_view content) {
  if (auto clean = refuse_nul(path.native(), "path"); !clean) return Err(clean.error());
  // Non-blocking, so that a FIFO without a reader fails at once; O_TRUNC
  // has no effect on anything but a regular file, which is checked next.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return Err(std::strerror(errno));
  // Closes the descriptor on the early returns below.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  if (int err = write_all(fd, content)) return Err(std::strerror(err));
  // Disarmed first, so the descriptor is closed just once; the explicit close lets an error that
  // shows up only there reach the caller.
  closer.fd = -1;
  if (::close(fd) != 0) return Err(std::strerror(errno));
  return {};
}

}  // namespace velkor
