#include "base/git_passthrough.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "base/git_process.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::base {

namespace {

// In this order: the first entry an argument holds names the refusal. The
// last two are the two-character sequences backslash-n and backslash-r.
constexpr std::string_view kScreened[] = {";", "&", "|", "$", "`", "\\n", "\\r"};
// Refused with anything after them.
constexpr std::string_view kRefusedPrefixes[] = {"--upload-pack", "--receive-pack"};

// Long options that set configuration or name a program or an output
// file, wherever they stand (`--exec` is push's name for `--receive-pack`
// and rebase's command to run; clone's `--config` is a prefix of
// `--config-env`). git takes any unambiguous abbreviation of a long option,
// so every prefix of these names is refused too ("--upload-pa=…",
// "--conf=…").
// grep's `--open-files-in-pager` runs the program it names; init's and
// clone's `--template` copies a folder's hooks and configuration into the
// repository, where later git runs (the system's own too) start them.
constexpr std::string_view kRefusedLong[] = {
    "upload-pack",         "receive-pack", "exec",   "exec-path",
    "config-env",          "extcmd",       "output", "output-directory",
    "open-files-in-pager", "template",
};

// Options of git itself (before the command) that take the next argument
// as their value.
constexpr std::string_view kGlobalWithValue[] = {"-C", "--git-dir", "--work-tree", "--namespace",
                                                 "--super-prefix"};

// Commands whose short options set configuration or name a program or an
// output file: clone's -c (configuration) and -u (upload-pack), the -x
// (command) of rebase and difftool, grep's -O (pager), and the -o (output)
// of archive and format-patch. Elsewhere these letters mean other things
// ("switch -c", "grep -c", "commit -o").
struct ShortRefusal {
  std::string_view command;
  std::string_view letters;
};
constexpr ShortRefusal kRefusedShort[] = {{"clone", "cu"}, {"rebase", "x"},  {"difftool", "x"},
                                          {"grep", "O"},   {"archive", "o"}, {"format-patch", "o"}};

// Commands, and subcommands (after the command's own options), whose job is
// to run a command given in their arguments: every filter of filter-branch
// is a shell command, as is what `submodule foreach` and `bisect run` run.
struct CommandRefusal {
  std::string_view command;
  std::string_view subcommand;  // empty: the command itself
};
constexpr CommandRefusal kRefusedCommands[] = {
    {"filter-branch", ""}, {"submodule", "foreach"}, {"bisect", "run"}};

// `git config` may only read: every way it writes (a value after the name,
// the write actions and the subcommands of newer gits) would let the user
// interface set configuration that runs programs (an alias starting with
// "!", core.fsmonitor, core.pager) on the next git run, the system's own
// included. No caller needs to write configuration through this command.
constexpr std::string_view kConfigWriteFlags[] = {
    "--add",  "--unset", "--unset-all",  "--replace-all", "--rename-section", "--remove-section",
    "--edit", "-e",      "--fixed-value"};
constexpr std::string_view kConfigReadFlags[] = {"--get",          "--get-all",      "--get-regexp",
                                                 "--get-urlmatch", "--list",         "-l",
                                                 "--get-color",    "--get-colorbool"};
constexpr std::string_view kConfigReadCommands[] = {"get", "list"};
// Options of `git config` that take the next argument as their value.
constexpr std::string_view kConfigWithValue[] = {"--file", "-f",        "--blob",
                                                 "--type", "--default", "--comment"};

VoidResult screen_config_args(const std::vector<std::string>& after) {
  auto refuse = [] {
    return Err(
        std::string("Refusing git config: configuration can only be read through this command"));
  };
  std::vector<std::string_view> positional;
  bool read_action = false;
  bool value_next = false;
  for (const std::string& arg : after) {
    if (value_next) {
      value_next = false;
      continue;
    }
    const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    if (std::ranges::find(kConfigWriteFlags, name) != std::end(kConfigWriteFlags)) return refuse();
    if (std::ranges::find(kConfigReadFlags, name) != std::end(kConfigReadFlags)) {
      read_action = true;
      continue;
    }
    if (std::ranges::find(kConfigWithValue, arg) != std::end(kConfigWithValue)) {
      value_next = true;
      continue;
    }
    if (!arg.starts_with("-")) positional.push_back(arg);
  }
  if (!positional.empty() && !read_action) {
    const std::string_view first = positional.front();
    // The subcommand form: "git config get|list …" reads, any other writes.
    if (std::ranges::find(kConfigReadCommands, first) != std::end(kConfigReadCommands)) return {};
    if (first == "set" || first == "unset" || first == "edit" || first == "rename-section" ||
        first == "remove-section")
      return refuse();
  }
  // Without an action, one name reads it and a name with a value sets it.
  if (!read_action && positional.size() >= 2) return refuse();
  if (read_action && positional.size() >= 3) return refuse();
  return {};
}

bool refused_long(std::string_view arg) {
  if (!arg.starts_with("--") || arg.size() == 2) return false;
  std::string_view name = arg.substr(2, arg.find('=') - 2);
  if (name.empty()) return false;
  for (std::string_view refused : kRefusedLong) {
    if (refused.starts_with(name)) return true;
  }
  return false;
}

// A cluster of short options ("-q", "-qcx=y"): holds one of `letters`.
bool refused_short(std::string_view arg, std::string_view letters) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  return arg.find_first_of(letters, 1) != std::string_view::npos;
}

// Subcommands whose patches would otherwise run the user's external diff
// program or text conversion filters.
constexpr std::string_view kPatchCommands[] = {"diff", "log", "show"};

// A git command asked for from the page ends after this, also when a hook
// or a remote never answers.
constexpr std::chrono::minutes kPassthroughGitLimit{10};

}  // namespace

std::vector<std::string> plain_git_options() {
  return {"--no-pager", "-c", "color.ui=never", "-c", "core.quotepath=off"};
}

VoidResult screen_git_args(const std::vector<std::string>& args) {
  auto dangerous = [](const std::string& arg) {
    return Err("Dangerous git argument not allowed: " + arg);
  };
  // Before the command come git's own options, where "-c" sets
  // configuration; the first argument that is no option is the command.
  bool before_command = true;
  bool value_next = false;
  std::string_view letters;
  std::string_view command;
  bool subcommand_seen = false;
  std::optional<std::size_t> config_at;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string& arg = args[index];
    for (std::string_view entry : kScreened) {
      if (arg.find(entry) != std::string::npos) {
        return Err("Invalid git argument containing '" + std::string(entry) + "': " + arg);
      }
    }
    for (std::string_view prefix : kRefusedPrefixes) {
      if (arg.starts_with(prefix)) return dangerous(arg);
    }
    if (refused_long(arg)) return dangerous(arg);
    if (value_next) {
      value_next = false;
    } else if (before_command) {
      if (arg.starts_with("-c")) return dangerous(arg);
      value_next = std::ranges::find(kGlobalWithValue, arg) != std::end(kGlobalWithValue);
      if (!arg.starts_with("-")) {
        before_command = false;
        command = arg;
        if (arg == "config") config_at = index;
        for (const ShortRefusal& refusal : kRefusedShort) {
          if (arg == refusal.command) letters = refusal.letters;
        }
        for (const CommandRefusal& refusal : kRefusedCommands) {
          if (arg == refusal.command && refusal.subcommand.empty()) return dangerous(arg);
        }
      }
    } else {
      if (!letters.empty() && refused_short(arg, letters)) return dangerous(arg);
      if (!subcommand_seen && !arg.starts_with("-")) {
        subcommand_seen = true;
        for (const CommandRefusal& refusal : kRefusedCommands) {
          if (command == refusal.command && arg == refusal.subcommand) return dangerous(arg);
        }
      }
    }
  }
  if (config_at) {
    std::vector<std::string> after(args.begin() + static_cast<std::ptrdiff_t>(*config_at) + 1,
                                   args.end());
    return screen_config_args(after);
  }
  return {};
}

boost::asio::awaitable<Result<std::string>> run_git_impl(boost::asio::any_io_executor executor,
                                                         std::vector<std::string> args,
                                                         std::string cwd) {
  if (auto screened = screen_git_args(args); !screened) co_return Err(screened.error());
  ProcessSpec spec = git_process();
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
  auto output =
      co_await run_process(executor, std::move(spec), kPassthroughGitLimit, CancelToken::never());
  if (!output) co_return Err("Failed to execute git command: " + output.error().reason);
  if (output->timed_out) {
    co_return Err(
        "Git command did not finish within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::minutes>(kPassthroughGitLimit).count()) +
        " minutes and was stopped");
  }
  // Output past its budget is dropped, told once; a cut standard output
  // is no answer.
  const std::string notice = output->budget_notice("git");
  if (!notice.empty()) log::warn("[Git] {}", notice);
  if (output->out_dropped > 0) co_return Err("Git command failed: " + notice);
  if (!output->status.success()) {
    co_return Err("Git command failed: " + redact_secrets(lossy_utf8(output->err)));
  }
  co_return redact_secrets(lossy_utf8(output->out));
}

}  // namespace velkor::base
