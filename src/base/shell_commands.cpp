#include "base/shell_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/blocking.h"
#include "util/nul_check.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::base {

namespace fs = std::filesystem;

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
  if (!output->status.success()) co_return Err(std::move(text));
  co_return text;
}

namespace {

VoidResult remove_dir_all_now(const std::string& path) {
  // Cut at a NUL, the path would name a different (shorter) folder.
  if (auto clean = refuse_nul(path, "path"); !clean) {
    return Err("Failed to remove directory: " + clean.error());
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return VoidResult{};  // nothing there (or not examinable)
  auto fail = [&](const std::string& reason) {
    return Err("Failed to remove directory " + path + ": " + reason);
  };
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) return fail(std::strerror(errno));
  if (S_ISLNK(lst.st_mode)) {
    // The link goes, never what it points to.
    if (::unlink(path.c_str()) != 0) return fail(std::strerror(errno));
    return VoidResult{};
  }
  if (!S_ISDIR(lst.st_mode)) return fail(std::strerror(ENOTDIR));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return VoidResult{};
}

}  // namespace

boost::asio::awaitable<VoidResult> remove_dir_all_impl(std::string path) {
  // Removing a large tree takes seconds: never on the async workers.
  auto removing = [path = std::move(path)]() { return remove_dir_all_now(path); };
  auto removed = co_await run_blocking(std::move(removing));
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
  // Not waited for: dropping the handle leaves the opener running and hands
  // it to the background reaper.
  auto process = Process::spawn(executor, spec);
  if (!process) return Err(process.error().reason);
  return {};
}

}  // namespace velkor::base
