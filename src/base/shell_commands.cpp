#include "base/shell_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "util/blocking_stop.h"
#include "util/cancel.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/process.h"
#include "util/project_folder.h"
#include "util/utf8.h"

namespace velkor::base {

namespace {

// A global install downloads a package and its dependencies.
constexpr std::chrono::minutes kNpmInstallLimit{10};

constexpr std::string_view kAllowedPackages[] = {
    "opencode",
    "@google/gemini-cli",
    "@anthropic-ai/claude-agent-acp",
    "@zed-industries/claude-code-acp",
};

}  // namespace

bool is_allowed_npm_package(const std::string& package) {
  for (std::string_view allowed : kAllowedPackages) {
    if (package == allowed) return true;
  }
  return false;
}

boost::asio::awaitable<Result<std::string>> install_npm_package_impl(
    boost::asio::any_io_executor executor, std::string package) {
  if (!is_allowed_npm_package(package)) {
    co_return Err("Package '" + package + "' is not in the allowed list");
  }
  ProcessSpec spec;
  spec.argv = {"npm", "install", "-g", package};
  spec.kill_on_drop = true;
  auto output =
      co_await run_process(executor, std::move(spec), kNpmInstallLimit, CancelToken::never());
  if (!output) co_return Err("Failed to run npm: " + output.error().reason);
  if (output->timed_out) {
    co_return Err("npm install -g " + package +
                  " did not finish within 10 minutes and was stopped");
  }
  std::string text = lossy_utf8(output->out) + lossy_utf8(output->err);
  // What npm printed past its budget is dropped and told once.
  if (const std::string notice = output->budget_notice("npm install -g " + package);
      !notice.empty()) {
    log::warn("[npm] {}", notice);
    text += (text.empty() || text.back() == '\n' ? "" : "\n") + notice;
  }
  if (!output->status.success()) co_return Err(std::move(text));
  co_return text;
}

namespace {

// Removes everything in the open folder `dir_fd` (taking ownership of it),
// entry by entry, none through a link: 0, or the errno of the first entry
// that could not go (ECANCELED once `stop` is triggered, which is checked
// between entries). An entry already gone counts as removed.
int remove_folder_contents(int dir_fd, const CancelToken& stop) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return err;
  }
  int failure = 0;
  while (failure == 0) {
    if (stop.cancelled()) {
      failure = ECANCELED;
      break;
    }
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      failure = errno;
      break;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failure = errno;
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      const int child =
          ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno != ENOENT) failure = errno;
        continue;
      }
      failure = remove_folder_contents(child, stop);
      if (failure == 0 && ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        failure = errno;
    } else if (::unlinkat(::dirfd(dir), name, 0) != 0 && errno != ENOENT) {
      failure = errno;
    }
  }
  ::closedir(dir);
  return failure;
}

VoidResult remove_dir_all_now(const std::string& path, const CancelToken& stop) {
  // Cut at a NUL, the path would name a different (shorter) folder.
  if (auto clean = refuse_nul(path, "path"); !clean) {
    return Err("Failed to remove directory: " + clean.error());
  }
  // Refused before anything goes: a relative path would be taken from
  // wherever this process was started, and "x/.." would empty x's parent
  // entry by entry before its own removal failed.
  if (auto fault = unnamed_place_fault(path)) {
    return Err("Failed to remove directory " + lossy_utf8(path) + ": the path " +
               std::string(*fault));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return VoidResult{};  // nothing there (or not examinable)
  auto fail = [&](int err) {
    return Err("Failed to remove directory " + path + ": " + std::strerror(err));
  };
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) return fail(errno);
  if (S_ISLNK(lst.st_mode)) {
    // The link goes, never what it points to.
    if (::unlink(path.c_str()) != 0) return fail(errno);
    return VoidResult{};
  }
  if (!S_ISDIR(lst.st_mode)) return fail(ENOTDIR);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(errno);
  if (const int err = remove_folder_contents(dir, stop); err != 0) return fail(err);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
  return VoidResult{};
}

}  // namespace

boost::asio::awaitable<VoidResult> remove_dir_all_impl(std::string path) {
  // Removing a large tree takes seconds: never on the async workers, and cut
  // short when the process ends.
  auto removing = [path = std::move(path)](const CancelToken& stop) {
    return remove_dir_all_now(path, stop);
  };
  auto removed = co_await run_blocking_stoppable(std::move(removing));
  co_return removed;
}

VoidResult open_url(const boost::asio::any_io_executor& executor, const std::string& url) {
  bool http = url.size() >= 7 && url.starts_with("http://");
  bool https = url.size() >= 8 && url.starts_with("https://");
  if (!http && !https) return Err("Refusing to open non-http(s) URL: " + url);
  ProcessSpec spec;
  spec.argv = {"xdg-open", url};
  spec.stdout_mode = OutputTarget::inherit();
  spec.stderr_mode = OutputTarget::inherit();
  // The browser it starts is the user's, not ours: it is not ended with the
  // app.
  spec.ends_with_us = false;
  // Not waited for: dropping the handle leaves the opener running and hands
  // it to the background reaper.
  auto process = Process::spawn(executor, spec);
  if (!process) return Err(process.error().reason);
  return {};
}

}  // namespace velkor::base
