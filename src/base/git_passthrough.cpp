#include "base/git_passthrough.h"

#include <algorithm>
#include <iterator>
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

// Subcommands whose patches would otherwise run the user's external diff
// program or text conversion filters.
constexpr std::string_view kPatchCommands[] = {"diff", "log", "show"};

}  // namespace

std::vector<std::string> plain_git_options() {
  return {"--no-pager", "-c", "color.ui=never", "-c", "core.quotepath=off"};
}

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
  spec.argv.push_back("git");
  for (std::string& option : plain_git_options()) spec.argv.push_back(std::move(option));
  const bool patches =
      !args.empty() && std::find(std::begin(kPatchCommands), std::end(kPatchCommands), args[0]) !=
                           std::end(kPatchCommands);
  for (std::size_t i = 0; i < args.size(); ++i) {
    spec.argv.push_back(std::move(args[i]));
    if (i == 0 && patches) {
      spec.argv.push_back("--no-ext-diff");
      spec.argv.push_back("--no-textconv");
    }
  }
  spec.cwd = std::move(cwd);
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_PAGER"] = "cat";
  spec.kill_on_drop = true;
  auto output = co_await run_process(executor, std::move(spec));
  if (!output) co_return Err("Failed to execute git command: " + output.error().reason);
  if (!output->status.success()) {
    co_return Err("Git command failed: " + redact_secrets(lossy_utf8(output->err)));
  }
  co_return redact_secrets(lossy_utf8(output->out));
}

}  // namespace velkor::app
