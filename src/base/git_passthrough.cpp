#include "base/git_passthrough.h"

#include <string_view>

#include "util/logging.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::app {

namespace {

// In this order: the first entry an argument holds names the refusal. The
// last two are the two-character sequences backslash-n and backslash-r.
constexpr std::string_view kScreened[] = {";", "&", "|", "$", "`", "\\n", "\\r"};
constexpr std::string_view kRefusedPrefixes[] = {"--upload-pack", "--receive-pack"};

}  // namespace

VoidResult screen_git_args(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    for (std::string_view entry : kScreened) {
      if (arg.find(entry) != std::string::npos) {
        return Err("Invalid git argument containing '" + std::string(entry) + "': " + arg);
      }
    }
    for (std::string_view prefix : kRefusedPrefixes) {
      if (arg.starts_with(prefix)) return Err("Dangerous git argument not allowed: " + arg);
    }
  }
  return {};
}

boost::asio::awaitable<Result<std::string>> run_git_impl(boost::asio::any_io_executor executor,
                                                         std::vector<std::string> args,
                                                         std::string cwd) {
  if (auto screened = screen_git_args(args); !screened) co_return Err(screened.error());
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  spec.cwd = std::move(cwd);
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.kill_on_drop = true;
  auto output = co_await run_process(executor, std::move(spec));
  if (!output) co_return Err("Failed to execute git command: " + output.error().reason);
  if (!output->status.success()) {
    co_return Err("Git command failed: " + redact_secrets(lossy_utf8(output->err)));
  }
  co_return redact_secrets(lossy_utf8(output->out));
}

}  // namespace velkor::app
