// Whole-file writes that never leave a half-written file, the JSON files
// built on them, and the per-path lock that serialises read-modify-writes.
//
// A write goes to a fresh temporary file in the same directory (created with
// O_EXCL and mode 0600), is flushed to disk, gets its final mode and is then
// renamed over the target; the directory is flushed after the rename. On any
// failure the temporary file is removed and the old file is left as it was.
// A symbolic link at the target is followed: the file it points to is
// replaced, the link stays (unless WriteOptions::follow_links is false).
//
// PathLocks is one registry per process. Every writer that reads, changes
// and writes back a file takes that file's lock first, so no update is lost;
// paths are normalised so that two spellings of one file share a lock.
// Blocking locks are for plain threads (the GUI thread, the blocking pool);
// coroutines use async_lock, which never blocks a runtime thread.
//
// A file that several processes of the user change (the configuration
// folder's stores) is changed only through update_file: it takes the path
// lock and then an flock on a lock file beside the file, which every process
// takes, so the change is applied to the file as it is now and no process
// writes back a stale copy of another's data. That flock is never waited
// for without bound: a change waits at most kSharedLockWait from when it was
// asked (queued behind this process's own changes of the file included),
// then fails naming the lock file and, where the kernel says, the process
// that holds it; nothing is written then.
//
// Everything here is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/detail/end_handle.h"
#include "util/result.h"

namespace velkor {

struct WriteOptions {
  // Mode of the file when it does not exist yet; unset: 0666 less the
  // process's umask, as for an ordinary new file. An existing file keeps its
  // own mode.
  std::optional<mode_t> mode{};
  // Give an existing file `mode` as well (files that hold secrets).
  bool enforce_mode = false;
  // False: a symbolic link at the target is replaced itself, never
  // followed, and the target's folder must not be a link (files written
  // into a user's project).
  bool follow_links = true;
  // Only a regular file at the target is replaced: a link (when links are
  // not followed) is refused with "it is a symbolic link", anything else
  // there (a FIFO, a device) with "not a regular file" (files the page
  // saves).
  bool regular_only = false;
  // Never replace: a target that exists (or appears before the rename) is
  // refused with "File exists", and nothing is written.
  bool create_only = false;
};

// What failed in a write: the step ("Could not write", "Could not flush",
// "Could not create a temporary file for", …) and why (the system's text,
// or "not a regular file", "not a file name").
struct WriteFailure {
  std::string step;
  std::string reason;
};

// The write of `name` (one plain file name) in the folder open at `dir_fd`,
// as described above; the folder is never left through a link (the
// temporary file and the rename stay in that folder).
tl::expected<void, WriteFailure> atomic_write_at(int dir_fd, const std::string& name,
                                                 std::string_view bytes, WriteOptions options = {});

VoidResult atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                             WriteOptions options = {});

// Convenience for the common case: new files get `mode`.
inline VoidResult atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode) {
  return atomic_write_file(path, bytes, WriteOptions{.mode = mode});
}

struct JsonFileOptions {
  std::optional<mode_t> mode;  // as WriteOptions::mode
  bool enforce_mode = false;   // as WriteOptions::enforce_mode
  // Our JSON files end at the closing brace; set for a file kind that wants
  // a line break after it.
  bool final_newline = false;
  // update_json_file only: a file that cannot be read or parsed is moved
  // aside ("<name>.unreadable", numbered when taken; the log says so) and
  // taken as missing (null) instead of failing the update. When it cannot
  // be moved, the update fails and the file is left alone.
  bool unreadable_as_missing = false;
};

// The value pretty-printed with a two-space indent; invalid UTF-8 in strings
// is replaced (U+FFFD), never an error. Plain json writes keys sorted,
// ordered_json in insertion order.
std::string json_file_text(const nlohmann::json& value, bool final_newline = false);
std::string json_file_text(const nlohmann::ordered_json& value, bool final_newline = false);

VoidResult write_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                           JsonFileOptions options = {});
VoidResult write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                           JsonFileOptions options = {});

// The whole file as bytes, read as util/file_read reads it (a regular file
// only, at most 64 MiB, never blocking on a FIFO or device): "Could not
// read <path>: <reason>" otherwise.
Result<std::string> read_file(const std::filesystem::path& path);

namespace detail {
struct PathLockState;
// What a PathLock runs when it lets go of its lock.
void release_path_lock(PathLockState& state);
}  // namespace detail

// A held path lock; released when destroyed or by unlock(). Move-only.
class PathLock {
 public:
  PathLock() = default;

  void unlock() { state_.reset(); }
  bool owns_lock() const { return static_cast<bool>(state_); }

 private:
  friend class PathLocks;
  explicit PathLock(std::shared_ptr<detail::PathLockState> state) : state_(std::move(state)) {}
  detail::EndHandle<detail::PathLockState, &detail::release_path_lock> state_;
};

class PathLocks {
 public:
  static PathLocks& instance();

  // Blocks the calling thread until the lock is free. Never call it on a
  // runtime thread while a coroutine may hold the same lock.
  PathLock lock(const std::filesystem::path& path);

  // Takes the lock when it is free now; none when it is held.
  std::optional<PathLock> try_lock(const std::filesystem::path& path);

  // Suspends the coroutine until the lock is free; resumes on the
  // coroutine's executor, which must keep running until then (the wait
  // cannot be cancelled). Waiters of both kinds are served first come,
  // first served.
  boost::asio::awaitable<PathLock> async_lock(const std::filesystem::path& path);

  // Absolute, lexically normal, with symbolic links of the existing part
  // of the path resolved.
  static std::filesystem::path normalise(const std::filesystem::path& path);

  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

 private:
  PathLocks();
  ~PathLocks();
  std::shared_ptr<detail::PathLockState> state_for(const std::filesystem::path& path);
  struct Registry;
  std::unique_ptr<Registry> registry_;
};

// What an update finds at the path when it holds the locks.
struct FileNow {
  // The file's bytes; unset when there is no file or it could not be read.
  std::optional<std::string> text;
  // Set when something is there but could not be read (why: "not a regular
  // file", the system's text, ...).
  std::optional<std::string> unreadable;
};

// Makes the file's new text from what it holds now; unset: leave the file
// as it is. An error aborts the update without writing.
using FileChange = std::function<Result<std::optional<std::string>>(const FileNow& now)>;

// How long a change of a file shared by the user's processes waits for the
// lock another process holds, counted from when the change was asked.
inline constexpr std::chrono::seconds kSharedLockWait{5};
using LockDeadline = std::chrono::steady_clock::time_point;
inline LockDeadline shared_lock_deadline() {
  return std::chrono::steady_clock::now() + kSharedLockWait;
}

// The process that holds an flock on the file open at `fd`, as /proc/locks
// tells it: the live process that took the lock (a process of another PID
// namespace is not told); unset when no holder is known.
std::optional<pid_t> flock_holder(int fd);

// Read-modify-replace of one file shared by the user's processes. Under the
// path's lock in this process and an exclusive flock on ".<name>.lock"
// beside the file (created 0600 when missing, never removed; the kernel
// releases it when its holder dies; a lock file the user may only read is
// opened read-only, which an flock needs no more than), the file is read
// whole as it is now, `change` makes the new text, and the text replaces the
// file as atomic_write_file does with `options`. The error of `change` is
// returned as is. When the lock file cannot be opened or made, the error
// names it and why; when another process still holds the lock at
// `deadline`, the error names the lock file and, when one is known, its
// holder, and nothing is written. A lock that is free is taken even past
// `deadline`. The blocking form waits on its thread, never much past
// `deadline` (whoever holds the path lock before it is bounded the same
// way); the async form waits on timers and never blocks a runtime thread,
// and while it waits it tells the notice its executor carries
// (util/wait_notice.h).
VoidResult update_file(const std::filesystem::path& path, const FileChange& change,
                       WriteOptions options = {}, LockDeadline deadline = shared_lock_deadline());
boost::asio::awaitable<VoidResult> async_update_file(
    std::filesystem::path path, FileChange change, WriteOptions options = {},
    LockDeadline deadline = shared_lock_deadline());

// Read-modify-write of one JSON file through update_file. The file is read
// whole (a missing file gives null), `change` edits the value, and the
// result is written back atomically. An error from `change` aborts the
// update without writing and is returned as is.
using JsonChange = std::function<VoidResult(nlohmann::json& value)>;

VoidResult update_json_file(const std::filesystem::path& path, const JsonChange& change,
                            JsonFileOptions options = {},
                            LockDeadline deadline = shared_lock_deadline());
boost::asio::awaitable<VoidResult> async_update_json_file(
    std::filesystem::path path, JsonChange change, JsonFileOptions options = {},
    LockDeadline deadline = shared_lock_deadline());

// Creates `dir` and any missing parents. Missing parents get 0777 less the
// umask; `dir` itself, when created here, gets `mode` exactly (unset: 0777
// less the umask). An existing directory is left as it is.
VoidResult make_dirs(const std::filesystem::path& dir, std::optional<mode_t> mode = std::nullopt);

// For the configuration and daemon state directories (and ~/.ssh): creates
// `dir` like make_dirs with mode 0700 and also narrows an existing
// directory to 0700.
VoidResult ensure_private_dir(const std::filesystem::path& dir);

}  // namespace velkor
