#include "util/atomic_file.h"
#include "util/os_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/abandoned_temp.h"
#include "util/fd_write.h"
#include "util/file_lock.h"
#include "util/file_read.h"
#include "util/ids.h"
#include "util/keep_aside.h"
#include "util/nul_check.h"
#include "util/path_components.h"
#include "util/unique_fd.h"
#include "util/wait_notice.h"

namespace velkor {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string failure(const char* what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + errno_text(err);
}

// The process's umask, read without changing it (umask(2) can only be read
// by setting it, which would race with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// A temporary file no one holds is taken for abandoned only once it is this
// old: its writer takes its hold just after creating it.
constexpr std::chrono::seconds kAbandonedTempAge{60};
constexpr std::size_t kUuidLength = 36;

// 8-4-4-4-12 hex digits, as new_uuid() writes them.
bool is_uuid(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <typename Json>
std::string dump_pretty(const Json& value, bool final_newline) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (final_newline) text += '\n';
  return text;
}

}  // namespace

tl::expected<void, WriteFailure> atomic_write_at(int dir_fd, const std::string& name,
                                                 std::string_view bytes, WriteOptions options) {
  auto fail = [](const char* step, std::string reason) {
    return tl::unexpected(WriteFailure{step, std::move(reason)});
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      has_nul(name)) {
    return fail("Could not write", "not a file name");
  }
  mode_t final_mode;
  struct stat st {};
  int stat_flags = options.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(dir_fd, name.c_str(), &st, stat_flags) == 0) {
    if (options.create_only) return fail("Could not create", errno_text(EEXIST));
    if (S_ISDIR(st.st_mode)) return fail("Could not write", errno_text(EISDIR));
    if (options.regular_only && S_ISLNK(st.st_mode)) {
      return fail("Could not write", "it is a symbolic link");
    }
    if (options.regular_only && !S_ISREG(st.st_mode)) {
      return fail("Could not write", "not a regular file");
    }
    if (S_ISLNK(st.st_mode)) {
      final_mode = options.mode ? *options.mode : 0666 & ~current_umask();
    } else {
      final_mode = options.enforce_mode && options.mode ? *options.mode : st.st_mode & 07777;
    }
  } else if (errno == ENOENT) {
    final_mode = options.mode ? *options.mode : 0666 & ~current_umask();
  } else {
    return fail("Could not write", errno_text(errno));
  }

  // "." + name + ".tmp-" + a 36-byte id, within NAME_MAX: a long name is
  // cut, the id alone keeps the temporary name unique.
  const std::string temp_prefix = "." + name.substr(0, NAME_MAX - 42) + ".tmp-";
  // Those of earlier writers of this file that died before their rename.
  remove_abandoned_temps(
      dir_fd,
      [&](std::string_view entry) {
        return entry.size() == temp_prefix.size() + kUuidLength && entry.starts_with(temp_prefix) &&
               is_uuid(entry.substr(temp_prefix.size()));
      },
      kAbandonedTempAge);
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    temp = temp_prefix + new_uuid();
    file = UniqueFd(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid() && errno != EEXIST) {
      return fail("Could not create a temporary file for", errno_text(errno));
    }
  }
  if (!file.valid()) return fail("Could not create a temporary file for", errno_text(EEXIST));
  hold_temp_file(file.get());  // until the rename: the file is not abandoned

  auto abandon = [&](const char* step, int err) {
    file.close();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(step, errno_text(err));
  };
  if (int err = write_all(file.get(), bytes)) return abandon("Could not write", err);
  if (::fchmod(file.get(), final_mode) != 0) return abandon("Could not set the mode of", errno);
  if (::fsync(file.get()) != 0) return abandon("Could not flush", errno);
  if (int err = file.close()) return abandon("Could not write", err);
  if (options.create_only) {
    // Never replaces what appeared meanwhile.
    if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0)
      return abandon("Could not create", errno);
  } else if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    return abandon("Could not replace", errno);
  }
  // The new name is already in place; a failed flush of the directory
  // cannot be undone here, so it is not reported.
  ::fsync(dir_fd);
  return {};
}

VoidResult atomic_write_file(const fs::path& path, std::string_view bytes, WriteOptions options) {
  if (has_nul(path.native()))
    return Err("Could not write " + path.string() + ": path contains a NUL byte");
  // Following links: the file a link at the target points to is replaced.
  // Otherwise the target's own directory entry is replaced, whatever it is,
  // and its folder must not be a link either.
  fs::path target;
  if (options.follow_links) {
    target = PathLocks::normalise(path);
  } else {
    std::error_code ec;
    target = fs::absolute(path, ec);
    if (ec) target = path;
    target = target.lexically_normal();
  }
  const fs::path dir = target.parent_path();
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return Err("Could not write " + path.string() + ": not a file name");
  }
  int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd folder(::open(dir.c_str(), dir_flags));
  if (!folder.valid()) return Err(failure("Could not write", target, errno));
  auto written = atomic_write_at(folder.get(), name.string(), bytes, options);
  if (!written)
    return Err(written.error().step + " " + target.string() + ": " + written.error().reason);
  return {};
}

std::string json_file_text(const nlohmann::json& value, bool final_newline) {
  return dump_pretty(value, final_newline);
}

std::string json_file_text(const nlohmann::ordered_json& value, bool final_newline) {
  return dump_pretty(value, final_newline);
}

VoidResult write_json_file(const fs::path& path, const nlohmann::json& value,
                           JsonFileOptions options) {
  return atomic_write_file(
      path, json_file_text(value, options.final_newline),
      WriteOptions{.mode = options.mode, .enforce_mode = options.enforce_mode});
}

VoidResult write_json_file(const fs::path& path, const nlohmann::ordered_json& value,
                           JsonFileOptions options) {
  return atomic_write_file(
      path, json_file_text(value, options.final_newline),
      WriteOptions{.mode = options.mode, .enforce_mode = options.enforce_mode});
}

Result<std::string> read_file(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return Err("Could not read " + path.string() + ": " + bytes.error());
  return bytes;
}

// ---- per-path locks --------------------------------------------------------

namespace detail {

// One lock: a flag plus a first-come-first-served queue of waiters, either
// threads parked on a condition variable or suspended coroutines. Release
// hands the lock straight to the first waiter, so nobody can overtake it.
struct PathLockState {
  struct ThreadWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  // A suspended coroutine's completion handler, type-erased.
  struct Resumable {
    virtual ~Resumable() = default;
    virtual void operator()() = 0;
  };
  template <typename Handler>
  struct ResumableHandler final : Resumable {
    explicit ResumableHandler(Handler h) : handler(std::move(h)) {}
    void operator()() override { std::move(handler)(); }
    Handler handler;
  };
  struct CoroutineWaiter {
    asio::any_io_executor executor;
    std::unique_ptr<Resumable> handler;
  };
  using Waiter = std::variant<ThreadWaiter*, CoroutineWaiter>;

  std::mutex mutex;
  bool locked = false;
  std::deque<Waiter> waiters;

  // Resumes the coroutine through its own executor, never inline in the
  // releasing thread's stack.
  static void resume(CoroutineWaiter waiter) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() { (*handler)(); });
  }

  // Takes the lock only when it is free now.
  bool try_acquire() {
    std::lock_guard lk(mutex);
    if (locked) return false;
    locked = true;
    return true;
  }

  void acquire_blocking() {
    std::unique_lock lk(mutex);
    if (!locked) {
      locked = true;
      return;
    }
    ThreadWaiter self;
    waiters.emplace_back(&self);
    self.cv.wait(lk, [&] { return self.granted; });
  }

  void acquire_async(CoroutineWaiter waiter) {
    {
      std::lock_guard lk(mutex);
      if (locked) {
        waiters.emplace_back(std::move(waiter));
        return;
      }
      locked = true;
    }
    resume(std::move(waiter));
  }

  // Hands the lock straight to the first waiter, if any.
  void release() {
    std::unique_lock lk(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    Waiter next = std::move(waiters.front());
    waiters.pop_front();
    if (auto* thread = std::get_if<ThreadWaiter*>(&next)) {
      (*thread)->granted = true;
      (*thread)->cv.notify_one();
      return;
    }
    lk.unlock();
    resume(std::move(std::get<CoroutineWaiter>(next)));
  }
};

}  // namespace detail

void detail::release_path_lock(PathLockState& state) { state.release(); }

struct PathLocks::Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<detail::PathLockState>> states;
  std::size_t sweep_at = 64;
};

PathLocks::PathLocks() : registry_(std::make_unique<Registry>()) {}
PathLocks::~PathLocks() = default;

PathLocks& PathLocks::instance() {
  static PathLocks* locks = new PathLocks();  // never destroyed: used until exit
  return *locks;
}

fs::path PathLocks::normalise(const fs::path& path) { return resolved_place(path); }

std::shared_ptr<detail::PathLockState> PathLocks::state_for(const fs::path& path) {
  std::string key = normalise(path).string();
  std::lock_guard lk(registry_->mutex);
  auto& slot = registry_->states[key];
  auto state = slot.lock();
  if (!state) {
    state = std::make_shared<detail::PathLockState>();
    slot = state;
  }
  // Entries of files nobody holds or waits for are dropped now and then so
  // that the map does not grow with every path ever locked.
  if (registry_->states.size() >= registry_->sweep_at) {
    std::erase_if(registry_->states, [](const auto& entry) { return entry.second.expired(); });
    registry_->sweep_at = std::max<std::size_t>(64, registry_->states.size() * 2);
  }
  return state;
}

PathLock PathLocks::lock(const fs::path& path) {
  auto state = state_for(path);
  state->acquire_blocking();
  return PathLock(std::move(state));
}

std::optional<PathLock> PathLocks::try_lock(const fs::path& path) {
  auto state = state_for(path);
  if (!state->try_acquire()) return std::nullopt;
  return PathLock(std::move(state));
}

asio::awaitable<PathLock> PathLocks::async_lock(const fs::path& path) {
  auto state = state_for(path);
  // The initiation captures a plain pointer (the local keeps the state alive): an owning capture
  // could be dropped one time too many (see "g++ 12 and co_await" in the README).
  detail::PathLockState* raw = state.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        using Handler = decltype(handler);
        raw->acquire_async({std::move(executor),
                            std::make_unique<detail::PathLockState::ResumableHandler<Handler>>(
                                std::move(handler))});
      },
      asio::use_awaitable);
  co_return PathLock(std::move(state));
}

// ---- read-modify-write ----------------------------------------------------

std::optional<pid_t> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // /proc/locks names a file as "<major>:<minor>:<inode>", the device
  // numbers in hex: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10954144 0 EOF".
  // Lines of waiters ("1: -> FLOCK ...") hold nothing.
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!locks.valid()) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(locks.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (16u << 20)) break;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, pid, file;
    fields >> id >> kind;
    if (kind != "FLOCK") continue;
    fields >> advisory >> mode >> pid >> file;
    if (file != wanted) continue;
    long number = 0;
    try {
      number = std::stol(pid);
    } catch (...) {
    }
    // The kernel names the process that took the lock; once that one is
    // gone, whoever holds the lock now (a child it started) is not known.
    if (number > 0 && (::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM))
      return static_cast<pid_t>(number);
  }
  return std::nullopt;
}

namespace {

// An exclusive flock on the lock file beside `target`, held once taken and
// while this lives. Each holder opens the lock file itself: flock excludes
// other open files of the same file, in this process as in any other.
class SharedFileLock {
 public:
  SharedFileLock() = default;
  SharedFileLock(SharedFileLock&&) noexcept = default;
  SharedFileLock& operator=(SharedFileLock&&) noexcept = default;
  ~SharedFileLock() { unlock_and_close(fd_); }

  static Result<SharedFileLock> open(const fs::path& target) {
    SharedFileLock lock;
    lock.target_ = target;
    lock.path_ = target.parent_path() / ("." + target.filename().string() + ".lock");
    // Non-blocking: a FIFO in its place must not hang the open.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    lock.fd_ = UniqueFd(::open(lock.path_.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    if (lock.fd_.valid()) return lock;
    int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) {
      // A lock file the user may only read (left by another user's run, or
      // made read-only) serves as well: flock needs no more. When there is
      // none, the refusal to make it is the cause, not the missing file.
      lock.fd_ = UniqueFd(::open(lock.path_.c_str(), O_RDONLY | kFlags));
      if (lock.fd_.valid()) return lock;
      if (errno != ENOENT) err = errno;
    }
    return Err("Could not write " + target.string() + ": could not open its lock file " +
               lock.path_.string() + ": " + errno_text(err));
  }

  // True once held; false while another open file of the lock file holds it.
  Result<bool> try_take() {
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR)
        return Err("Could not write " + target_.string() + ": could not lock " + path_.string() +
                   ": " + errno_text(errno));
    }
    return true;
  }

  // Why the change gave up: the lock is still held at its deadline. The
  // holder is named only when the kernel names a live one.
  std::string still_held() const {
    std::string holder;
    if (auto pid = flock_holder(fd_.get())) {
      holder = *pid == ::getpid() ? "this process" : "process " + std::to_string(*pid);
    }
    if (holder.empty())
      return "Could not write " + target_.string() + ": its lock " + path_.string() +
             " is held and has not been let go; nothing was written";
    return "Could not write " + target_.string() + ": " + holder + " holds its lock " +
           path_.string() + " and has not let go; nothing was written";
  }

 private:
  fs::path target_;
  fs::path path_;
  UniqueFd fd_;  // let go of through unlock_and_close
};

// The wait before the next try: short at first (a holder only reads and
// writes a small file), longer after.
std::chrono::steady_clock::duration next_lock_try(std::chrono::milliseconds& step,
                                                  LockDeadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  auto wait = std::min<std::chrono::steady_clock::duration>(step, left);
  step = std::min(step * 2, std::chrono::milliseconds(50));
  return wait;
}

// One try at `lock`: none once it is held, else the wait before the next
// try; or why the change gives up (an error, or the lock still held at
// `deadline`).
Result<std::optional<std::chrono::steady_clock::duration>> lock_try_wait(
    SharedFileLock& lock, std::chrono::milliseconds& step, LockDeadline deadline) {
  auto taken = lock.try_take();
  if (!taken) return Err(taken.error());
  if (*taken) return std::nullopt;
  if (std::chrono::steady_clock::now() >= deadline) return Err(lock.still_held());
  return next_lock_try(step, deadline);
}

// The target whose folder holds the lock file: links followed as the write
// follows them, so that two spellings of one file share one lock file.
fs::path update_target(const fs::path& path, const WriteOptions& options) {
  if (options.follow_links) return PathLocks::normalise(path);
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  return (ec ? path : target).lexically_normal();
}

Result<SharedFileLock> open_update_lock(const fs::path& path, const WriteOptions& options) {
  if (has_nul(path.native()))
    return Err("Could not write " + path.string() + ": path contains a NUL byte");
  return SharedFileLock::open(update_target(path, options));
}

// The change itself, with the flock held.
VoidResult apply_change(const fs::path& path, const FileChange& change,
                        const WriteOptions& options) {
  FileNow now;
  auto bytes = read_regular_file(path);
  if (bytes) {
    now.text = std::move(*bytes);
  } else if (!file_absent(path)) {
    now.unreadable = bytes.error();
  }
  auto text = change(now);
  if (!text) return Err(text.error());
  if (!*text) return {};
  return atomic_write_file(path, **text, options);
}

FileChange json_change(const fs::path& path, JsonChange change, const JsonFileOptions& options) {
  return [path, change = std::move(change),
          options](const FileNow& now) -> Result<std::optional<std::string>> {
    nlohmann::json value;  // null: no file yet
    if (now.text) {
      value = nlohmann::json::parse(*now.text, nullptr, false);
      if (value.is_discarded()) {
        if (!options.unreadable_as_missing) return Err("Could not parse " + path.string());
        // What the user had is kept before a fresh file takes its place.
        if (auto kept = set_aside_unreadable(path, "not valid JSON", "files"); !kept)
          return Err(kept.error());
        value = nullptr;
      }
    } else if (now.unreadable) {
      if (!options.unreadable_as_missing)
        return Err("Could not read " + path.string() + ": " + *now.unreadable);
      if (auto kept = set_aside_unreadable(path, *now.unreadable, "files"); !kept)
        return Err(kept.error());
    }
    if (auto changed = change(value); !changed) return Err(changed.error());
    return json_file_text(value, options.final_newline);
  };
}

WriteOptions json_write_options(const JsonFileOptions& options) {
  return WriteOptions{.mode = options.mode, .enforce_mode = options.enforce_mode};
}

}  // namespace

VoidResult update_file(const fs::path& path, const FileChange& change, WriteOptions options,
                       LockDeadline deadline) {
  PathLock path_lock = PathLocks::instance().lock(path);
  auto lock = open_update_lock(path, options);
  if (!lock) return Err(lock.error());
  std::chrono::milliseconds step{1};
  for (;;) {
    auto wait = lock_try_wait(*lock, step, deadline);
    if (!wait) return Err(wait.error());
    if (!*wait) break;
    std::this_thread::sleep_for(**wait);
  }
  return apply_change(path, change, options);
}

asio::awaitable<VoidResult> async_update_file(fs::path path, FileChange change,
                                              WriteOptions options, LockDeadline deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Whoever runs this change is told while it waits, behind this process's
  // earlier changes of the file or for another process's lock, so that the
  // wait holds nothing of theirs (util/wait_notice.h).
  std::optional<OutsideWait> waiting;
  std::optional<PathLock> path_lock = PathLocks::instance().try_lock(path);
  if (!path_lock) {
    waiting.emplace(executor);
    auto locking = PathLocks::instance().async_lock(path);
    PathLock taken = co_await std::move(locking);
    path_lock.emplace(std::move(taken));
  }
  auto lock = open_update_lock(path, options);
  if (!lock) co_return Err(lock.error());
  asio::steady_timer timer(executor);
  std::chrono::milliseconds step{1};
  for (;;) {
    auto wait = lock_try_wait(*lock, step, deadline);
    if (!wait) co_return Err(wait.error());
    if (!*wait) break;
    if (!waiting) waiting.emplace(executor);
    timer.expires_after(**wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  waiting.reset();
  co_return apply_change(path, change, options);
}

VoidResult update_json_file(const fs::path& path, const JsonChange& change, JsonFileOptions options,
                            LockDeadline deadline) {
  return update_file(path, json_change(path, change, options), json_write_options(options),
                     deadline);
}

asio::awaitable<VoidResult> async_update_json_file(fs::path path, JsonChange change,
                                                   JsonFileOptions options, LockDeadline deadline) {
  FileChange text_change = json_change(path, std::move(change), options);
  auto updating =
      async_update_file(path, std::move(text_change), json_write_options(options), deadline);
  co_return co_await std::move(updating);
}

// ---- directories -----------------------------------------------------------

VoidResult make_dirs(const fs::path& dir, std::optional<mode_t> mode) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec).lexically_normal();
  if (ec) return Err(failure("Could not create directory", dir, ec.value()));
  if (abs.filename().empty() && abs != abs.root_path()) abs = abs.parent_path();

  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err(failure("Could not create directory", abs, ENOTDIR));
    return {};
  }
  if (abs.has_parent_path() && abs.parent_path() != abs) {
    if (auto parent = make_dirs(abs.parent_path()); !parent) return parent;
  }
  if (::mkdir(abs.c_str(), 0700) != 0) {
    if (errno == EEXIST && ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};  // lost a race
    return Err(failure("Could not create directory", abs, errno));
  }
  // Created private, then opened up to the wanted mode: never wider than
  // asked, not even for a moment.
  mode_t final_mode = mode ? *mode : 0777 & ~current_umask();
  if (final_mode != 0700 && ::chmod(abs.c_str(), final_mode) != 0)
    return Err(failure("Could not set the mode of", abs, errno));
  return {};
}

VoidResult ensure_private_dir(const fs::path& dir) {
  if (auto made = make_dirs(dir, 0700); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(failure("Could not read", dir, errno));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Err(failure("Could not set the mode of", dir, errno));
  return {};
}

}  // namespace velkor
