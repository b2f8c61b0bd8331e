/*
 * Saves files under names that are still free, puts them back, and screens paths before they are
 * touched. The public calls make the parent folders first, then pass one attempt, a rename or a
 * copy, to a search that tries further names while the attempt answers EEXIST. The low-level steps
 * return 0 or an errno value, and the public calls turn that into a Result with text. The one
 * piece of shared state is the clock shift that the timestamp reads.
 */
#include "git/recovery_files.h"
#include "util/os_error.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <vector>

#include "util/fd_write.h"
#include "util/keep_aside.h"
#include "util/path_components.h"
#include "util/project_file.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

// Tries `attempt` on `target`, then on "<target>.1", "<target>.2", … while
// the name is taken (EEXIST). Returns the name used, or the first error that
// is not EEXIST.
Result<fs::path> on_free_name(const fs::path& target,
                              const std::function<int(const fs::path&)>& attempt) {
  // The first round uses the bare name: with "a.txt" and "a.txt.1" taken, the third attempt gets
  // "a.txt.2". After ".999" the search ends with an error.
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = target;
    if (n > 0) candidate += "." + std::to_string(n);
    const int error = attempt(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) return Err(errno_text(error));
  }
  return Err("no free name beside " + path_text(target));
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS can mean that the flag is not supported here. Other errors go back as they
  // are: EEXIST sends the search to the next name, while EXDEV (another file system) ends it and
  // lets move_to_recovery copy instead.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  // lstat does not follow links, so a dangling link at `to` also counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies the regular file or link `from` to the new name `to`; a partial
// copy is removed again.
int copy_no_replace(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  // The link's text is copied without opening what it points to, so a dangling link can be saved
  // too. symlink itself fails with EEXIST on a taken name, which the name search relies on.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(from, ec);
    if (ec) return ec.value();
    return ::symlink(link.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // O_NOFOLLOW makes the open fail if a link has taken the file's place, and O_NONBLOCK keeps it
  // from waiting on a FIFO that has no writer.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  // Swapped for something else since the lstat: never read a FIFO or device.
  struct stat opened;
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(in);
    return EINVAL;
  }
  // O_EXCL turns a taken name into EEXIST. The source's permission bits are passed on, less those
  // the umask removes.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    error = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (error != 0) break;
  }
  // The data must reach the disk before 0 is returned, because move_to_recovery deletes the source
  // on that answer.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  // close can report a late write error; it counts only if no earlier error was recorded.
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  // Reached only after O_EXCL created `to` in this call, so a file that held the name before is
  // not the one unlinked.
  if (error != 0) ::unlink(to.c_str());
  return error;
}

// Makes `dir` and its missing parents. Within a checkout's ".velkordrom"
// folder they are made beneath the checkout and through no link: a
// repository that holds a link there never leads what is saved out of it.
// Elsewhere a failure shows in the next step.
VoidResult make_dirs_for(const fs::path& dir) {
  std::vector<fs::path> parts(dir.begin(), dir.end());
  // Searching from the end picks the innermost ".velkordrom": "/r/.velkordrom/recovery/x" splits
  // into checkout "/r" and inside ".velkordrom/recovery/x".
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != ".velkordrom") continue;
    fs::path checkout, inside;
    for (std::size_t j = 0; j < parts.size(); ++j) (j < i ? checkout : inside) /= parts[j];
    auto made = make_project_dirs(ProjectFile{checkout, inside});
    if (!made) return Err("Could not create " + path_text(dir) + ": " + made.error().reason);
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return {};
}

VoidResult create_parent(const fs::path& target) { return make_dirs_for(target.parent_path()); }

}  // namespace

namespace {
// Relaxed order is enough, since no other data is published along with this value.
std::atomic<std::int64_t> recovery_clock_shift_seconds{0};
}  // namespace

void set_recovery_clock_shift(std::chrono::seconds shift) {
  recovery_clock_shift_seconds.store(shift.count(), std::memory_order_relaxed);
}

std::string recovery_timestamp() {
  const std::time_t now =
      std::time(nullptr) +
      static_cast<std::time_t>(recovery_clock_shift_seconds.load(std::memory_order_relaxed));
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // The text has one-second steps, so two saves within a second can share a folder name; the
  // free-name search then keeps equal file names apart.
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return std::string(text, n);
}

fs::path recovery_root(const fs::path& checkout) { return checkout / ".velkordrom" / "recovery"; }

Result<fs::path> contained_path(const fs::path& checkout, std::string_view relative) {
  auto refused = [&] {
    return Err("Refusing to touch '" + lossy_utf8(relative) + "': it does not lie inside " +
               path_text(checkout));
  };
  // A NUL would cut the path short at the system call, which would then act on a different name
  // than the one checked.
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return refused();
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return refused();
  for (const auto& part : rel) {
    if (part == ".." || part == ".") return refused();
  }
  const fs::path full = checkout / rel;
  // Only the parent is resolved, so a link as the last component is accepted and can be moved as a
  // link. A path that cannot be resolved is refused.
  auto base = real_path(checkout.string());
  auto parent = real_path(full.parent_path().string());
  if (!base || !parent || !starts_with_components(*parent, *base)) return refused();
  return full;
}

Result<Moved> move_to_recovery(const fs::path& source, const fs::path& target) {
  if (auto made = create_parent(target); !made) return Err(made.error());
  auto renamed =
      on_free_name(target, [&](const fs::path& to) { return rename_no_replace(source, to); });
  if (renamed) return Moved{MoveKind::renamed, *renamed};
  // Any rename failure leads here, and the search starts over from the bare name.
  auto copied =
      on_free_name(target, [&](const fs::path& to) { return copy_no_replace(source, to); });
  if (!copied) return Err(renamed.error());
  std::error_code ec;
  fs::remove(source, ec);  // the copy is safe; a source left behind only blocks the retry
  return Moved{MoveKind::copied, *copied};
}

Result<fs::path> copy_to_recovery(const fs::path& source, const fs::path& target) {
  if (auto made = create_parent(target); !made) return Err(made.error());
  return on_free_name(target, [&](const fs::path& to) { return copy_no_replace(source, to); });
}

VoidResult restore_from_recovery(const fs::path& copy, const fs::path& place) {
  if (auto made = create_parent(place); !made) return made;
  // No other name is tried: a file already at `place` gives the EEXIST error, and the saved copy
  // stays in either case.
  if (const int error = copy_no_replace(copy, place); error != 0) return Err(errno_text(error));
  return {};
}

Result<fs::path> write_recovery_file(const fs::path& dir, std::string_view name,
                                     std::string_view bytes) {
  if (auto made = make_dirs_for(dir); !made) return Err(made.error());
  const fs::path first = dir / std::string(name);
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = first;
    if (n > 0) {
      // The number goes before the extension, unlike in on_free_name: "a.diff" is followed by
      // "a-1.diff".
      candidate =
          dir / (first.stem().string() + "-" + std::to_string(n) + first.extension().string());
    }
    const int error = create_private_file(candidate, bytes);
    if (error == 0) return candidate;
    if (error != EEXIST)
      return Err("Could not write " + path_text(candidate) + ": " + errno_text(error));
  }
  return Err("no free name for " + path_text(first));
}

}  // namespace velkor::git
