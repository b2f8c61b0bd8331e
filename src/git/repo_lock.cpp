#include "git/repo_lock.h"
#include "util/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "util/blocking.h"
#include "util/logging.h"
#include "util/project_file.h"
#include "util/timeout.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

bool older_than(const struct timespec& mtime, std::chrono::seconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (mtime.tv_sec > now.tv_sec || (mtime.tv_sec == now.tv_sec && mtime.tv_nsec > now.tv_nsec)) {
    return false;  // in the future: never stale
  }
  std::int64_t sec = now.tv_sec - mtime.tv_sec;
  long nsec = now.tv_nsec - mtime.tv_nsec;
  if (nsec < 0) {
    --sec;
    nsec += 1'000'000'000L;
  }
  return sec > age.count() || (sec == age.count() && nsec >= 0);
}

// A name beside the lock file that no other waiter picks.
fs::path aside_name(const fs::path& lock) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return lock.parent_path() /
         fmt::format("{}.stale-{}-{}-{:x}", lock.filename().native(), ::getpid(), counter++, rng());
}

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

enum class Break { retry_now, wait };

// Breaks the stale lock file `lock` whose metadata was `seen`. It is moved
// aside first, so that what is deleted is a file no one can create any more;
// only when the moved file is the one judged stale (same inode, still old)
// is it deleted. A fresh lock file caught by the move (another waiter broke
// the stale one and took the lock in between) goes back under its name, as
// long as that name is still free.
Break break_stale_lock(const fs::path& lock, const struct stat& seen, std::chrono::seconds age) {
  const fs::path aside = aside_name(lock);
  if (::rename(lock.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return Break::retry_now;  // someone else broke it
    log::warn("[Worktree] Failed to remove stale repo lock {}: {}", path_text(lock),
              errno_text(error));
    return Break::wait;
  }
  struct stat moved {};
  const bool same = ::lstat(aside.c_str(), &moved) == 0 && moved.st_dev == seen.st_dev &&
                    moved.st_ino == seen.st_ino && older_than(moved.st_mtim, age);
  if (same) {
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
      log::warn("[Worktree] Failed to remove stale repo lock {}: {}", path_text(aside),
                errno_text(errno));
    }
    return Break::retry_now;
  }
  // A live holder's file: give it back without replacing anything.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock.c_str(), RENAME_NOREPLACE) != 0) {
    // The name was taken again meanwhile: the holder's file can only be
    // thrown away (its holder's release then leaves the newer file alone).
    ::unlink(aside.c_str());
  }
  return Break::wait;
}

}  // namespace

fs::path repo_lock_path(const fs::path& repo_root) {
  return repo_root / ".velkordrom" / "git-worktree.lock";
}

bool lock_is_stale(const fs::path& path, std::chrono::seconds age) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return older_than(st.st_mtim, age);
}

RepoMutationLock::RepoMutationLock(RepoMutationLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

RepoMutationLock& RepoMutationLock::operator=(RepoMutationLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RepoMutationLock::~RepoMutationLock() { release(); }

void RepoMutationLock::release() {
  if (fd_ < 0) return;
  struct stat mine {};
  struct stat current {};
  // Delete the file only while it is still ours: a holder that outlived the
  // stale age may have lost it to another creation, whose file stays.
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &current) == 0 &&
      mine.st_dev == current.st_dev && mine.st_ino == current.st_ino) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log::warn("[Worktree] Failed to release repo mutation lock {}: {}", path_text(path_),
                errno_text(errno));
    }
  }
  ::close(fd_);
  fd_ = -1;
}

boost::asio::awaitable<Result<RepoMutationLock>> acquire_repo_mutation_lock_with_options(
    fs::path repo_root, RepoLockOptions options) {
  const fs::path dir = repo_root / ".velkordrom";
  const fs::path lock = repo_lock_path(repo_root);
  if (lock.native().find('\0') != std::string::npos) {
    co_return Err("Failed to create repo mutation lock: path contains a NUL byte");
  }
  // Made beneath the repository through no link: a repository that holds
  // a link at ".velkordrom" never has the lock made elsewhere.
  auto make_dir = [repo_root]() -> VoidResult {
    auto made = make_project_dirs(ProjectFile{repo_root, ".velkordrom"});
    if (!made) return Err(std::move(made.error().reason));
    return {};
  };
  auto made = co_await run_blocking(std::move(make_dir));
  if (!made) co_return Err("Failed to create " + path_text(dir) + ": " + made.error());

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const std::string line =
          fmt::format("pid={} time={}.{:09}\n", ::getpid(), now.tv_sec, now.tv_nsec);
      [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
      co_return RepoMutationLock(lock, fd);
    }
    const int error = errno;
    if (error != EEXIST) {
      co_return Err("Failed to create repo mutation lock " + path_text(lock) + ": " +
                    errno_text(error));
    }
    struct stat seen {};
    const bool seen_ok = ::lstat(lock.c_str(), &seen) == 0;
    if (!seen_ok && errno == ENOENT) continue;  // released meanwhile
    if (seen_ok && older_than(seen.st_mtim, options.stale_age) &&
        break_stale_lock(lock, seen, options.stale_age) == Break::retry_now) {
      continue;
    }
    if (std::chrono::steady_clock::now() - started >= options.max_wait) {
      co_return Err(fmt::format(
          "Timed out after {} waiting for the repository lock {}: another worktree creation "
          "holds it. If none is running, delete the file.",
          describe_wait(options.max_wait), path_text(lock)));
    }
    co_await sleep_for(options.poll_interval);
  }
}

}  // namespace velkor::git
