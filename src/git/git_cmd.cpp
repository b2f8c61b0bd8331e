#include "git/git_cmd.h"

#include <cstdlib>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/git_passthrough.h"
#include "base/git_process.h"
#include "git/git_executor.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velkor::git {

namespace {

// The user's settings that change what the system reads from git, each
// set back to git's plain form on every run: the narrower colour keys win
// over color.ui, the diff prefixes change the paths of a patch, a status
// that hides untracked files hides work (git's own default, "normal", is
// read; a caller that lists every file asks for it), columns and signatures change
// listings. Identity, hooks, signing, credentials and URL rewrites are
// not touched.
constexpr std::string_view kPlainOutputSettings[] = {
    "color.branch=never",
    "color.diff=never",
    "color.grep=never",
    "color.interactive=never",
    "color.pager=false",
    "color.push=never",
    "color.remote=never",
    "color.showBranch=never",
    "color.status=never",
    "color.transport=never",
    "color.advice=never",
    "diff.noprefix=false",
    "diff.mnemonicPrefix=false",
    "diff.srcPrefix=a/",
    "diff.dstPrefix=b/",
    "diff.relative=false",
    "status.showUntrackedFiles=normal",
    "status.relativePaths=false",
    "column.ui=never",
    "log.showSignature=false",
    "i18n.logOutputEncoding=UTF-8",
};

// The hooks a git command may run, for the message of a step that hung.
// Every command that moves a ref runs reference-transaction.
std::string_view hooks_of(std::string_view command, std::string_view next) {
  if (command == "worktree" && next == "add") return "post-checkout, reference-transaction";
  if (command == "checkout" || command == "switch" || command == "clone") {
    return "post-checkout, reference-transaction";
  }
  if (command == "commit") {
    return "pre-commit, prepare-commit-msg, commit-msg, post-commit, reference-transaction";
  }
  if (command == "merge") {
    return "pre-merge-commit, prepare-commit-msg, commit-msg, post-merge, reference-transaction";
  }
  if (command == "push") return "pre-push, reference-transaction";
  if (command == "rebase") return "pre-rebase, post-checkout, post-rewrite, reference-transaction";
  if (command == "am") {
    return "applypatch-msg, pre-applypatch, post-applypatch, reference-transaction";
  }
  // Only a ref's update runs a hook in these.
  if (command == "fetch" || command == "update-ref" || command == "branch" || command == "reset") {
    return "reference-transaction";
  }
  return {};
}

// "git <command>" of a run's arguments: the first word that is no option
// of git's own (nor the value of -C or -c).
std::string step_of(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "git" || word.starts_with('-')) continue;
    if (i > 0 && (argv[i - 1] == "-C" || argv[i - 1] == "-c")) continue;
    std::string step = "git " + lossy_utf8(word);
    // Commands of several actions are named with theirs.
    const bool has_action = word == "worktree" || word == "submodule" || word == "stash" ||
                            word == "remote" || word == "notes";
    if (has_action && i + 1 < argv.size() && !argv[i + 1].starts_with('-')) {
      step += " " + lossy_utf8(argv[i + 1]);
    }
    return step;
  }
  return "git";
}

// Runs `spec` within `bound`: past the budgets the rest is dropped with one
// notice; a cut standard output fails the run, which the caller would read
// as whole otherwise.
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_within(
    ProcessSpec spec, const GitBound& bound, std::optional<std::string> input = std::nullopt) {
  spec.stdout_budget = bound.stdout_budget;
  const std::string step = step_of(spec.argv);
  auto executor = co_await boost::asio::this_coro::executor;
  auto running =
      run_process(executor, std::move(spec), bound.limit, bound.cancel, std::move(input));
  auto run = co_await std::move(running);
  if (!run || !run->over_budget()) co_return run;
  const std::string notice = run->budget_notice(step);
  git_log().warn("{}", notice);
  if (run->out_dropped > 0) {
    if (run->status.success()) run->status = ExitStatus{128, 0};
    if (!run->err.empty() && run->err.back() != '\n') run->err.push_back('\n');
    run->err += notice;
  }
  co_return run;
}

}  // namespace

ProcessSpec git_cmd() {
  ProcessSpec spec = base::git_process();
  for (std::string& option : base::plain_git_options()) spec.argv.push_back(std::move(option));
  for (std::string_view setting : kPlainOutputSettings) {
    spec.argv.push_back("-c");
    spec.argv.emplace_back(setting);
  }
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_PAGER"] = "cat";
  // git's messages in English, whatever the user's language: the system
  // reads them (git_texts.h).
  spec.env["LC_ALL"] = "C";
  spec.env_remove.push_back("LANGUAGE");
  // Its own process group (git_process): a stop or the limit ends git
  // with the hooks and filters it started.
  return spec;
}

boost::asio::awaitable<ProcessResult<ProcessOutput>> run_git(std::vector<std::string> args,
                                                             GitBound bound) {
  ProcessSpec spec = git_cmd();
  spec.argv.reserve(spec.argv.size() + args.size());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  co_return co_await run_within(std::move(spec), bound);
}

boost::asio::awaitable<ProcessResult<ProcessOutput>> run_git(std::vector<std::string> args,
                                                             GitBound bound, std::string input) {
  ProcessSpec spec = git_cmd();
  spec.argv.reserve(spec.argv.size() + args.size());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  co_return co_await run_within(std::move(spec), bound, std::move(input));
}

std::string ended_git_text(std::string_view step, const ProcessOutput& run, const GitBound& bound) {
  std::string text(step);
  if (run.cancelled) {
    text += " was stopped";
  } else {
    text += " passed its limit of " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound.limit).count()) +
            " s";
  }
  // The command is the first argument after git's own options.
  std::vector<std::string_view> words;
  std::string_view rest = step;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  std::string_view hooks;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "git" || words[i].starts_with('-')) continue;
    if (i > 0 && (words[i - 1] == "-C" || words[i - 1] == "-c")) continue;
    hooks = hooks_of(words[i], i + 1 < words.size() ? words[i + 1] : std::string_view());
    break;
  }
  if (!hooks.empty()) text += " (a hook of the repository may hang: " + std::string(hooks) + ")";
  return text;
}

boost::asio::awaitable<Result<std::string>> git_bytes(std::filesystem::path dir,
                                                      std::vector<std::string> args, GitBound bound,
                                                      std::filesystem::path index) {
  ProcessSpec spec = git_cmd();
  if (!index.empty()) spec.env["GIT_INDEX_FILE"] = index.string();
  const std::string command = args.empty() ? std::string() : args.front();
  spec.argv.push_back("-C");
  spec.argv.push_back(dir.string());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  auto running = run_within(std::move(spec), bound);
  auto run = co_await std::move(running);
  if (!run) {
    co_return Err("git " + command + " could not be started: " + start_error_text(run.error()));
  }
  if (run->ended_early()) co_return Err(ended_git_text("git " + command, *run, bound));
  if (!run->status.success()) {
    co_return Err("git " + command + " failed: " + trimmed_git_text(failure_words(*run)));
  }
  co_return std::move(run->out);
}

boost::asio::awaitable<Result<std::string>> git_output(std::filesystem::path dir,
                                                       std::vector<std::string> args,
                                                       GitBound bound,
                                                       std::filesystem::path index) {
  auto running = git_bytes(std::move(dir), std::move(args), std::move(bound), std::move(index));
  Result<std::string> out = co_await std::move(running);
  if (!out) co_return out;
  co_return trimmed_git_text(*out);
}

std::vector<std::string> local_commit_fetch(const std::filesystem::path& store,
                                            const std::filesystem::path& source) {
  // Protocol version 0 (a user's protocol.version) refuses a want of a
  // commit no ref advertises, which is what these fetches ask for.
  return {"-c",
          "protocol.version=2",
          "--git-dir=" + store.string(),
          "fetch",
          "--no-tags",
          "--no-recurse-submodules",
          "--no-write-fetch-head",
          "--quiet",
          path_argument(source)};
}

std::vector<std::string> answer_lines(std::string_view bytes) {
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = bytes.find('\n');
    lines.emplace_back(bytes.substr(0, nl));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

boost::asio::awaitable<ProcessResult<ProcessOutput>> run_network_git(
    std::string dir, std::vector<std::string> args, std::chrono::milliseconds limit) {
  ProcessSpec spec = git_cmd();
  const bool own_ssh =
      std::getenv("GIT_SSH_COMMAND") != nullptr || std::getenv("GIT_SSH") != nullptr;
  if (!own_ssh) {
    std::vector<std::string> probe{"-C", dir, "config", "--get", "core.sshCommand"};
    auto configured = co_await run_git(std::move(probe), local_git());
    if (!configured || !configured->status.success()) {
      spec.env["GIT_SSH_COMMAND"] =
          "ssh -o BatchMode=yes -o ConnectTimeout=" + std::to_string(kNetworkGitConnectSeconds);
    }
  }
  spec.argv.push_back("-C");
  spec.argv.push_back(std::move(dir));
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  co_return co_await run_within(std::move(spec), GitBound{limit, CancelToken::never()});
}

std::string network_git_failure(std::string_view step, const ProcessOutput& run) {
  if (run.timed_out) {
    return std::string(step) + " timed out after " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(kNetworkGitLimit).count()) +
           " s; origin did not answer";
  }
  return std::string(step) + " failed: " + git_text(failure_words(run));
}

std::string start_error_text(const ProcessError& error) { return redact_secrets(error.reason); }

std::string git_text(std::string_view bytes) { return redact_secrets(lossy_utf8(bytes)); }

std::string trimmed_git_text(std::string_view bytes) {
  return std::string(trim_unicode(git_text(bytes)));
}

std::string_view failure_words(const ProcessOutput& run) {
  if (trimmed_git_text(run.err).empty()) return run.out;
  return run.err;
}

const log::Logger& git_log() { return log::component_logger<"Git">(); }

boost::asio::awaitable<VoidResult> check_ref_name(std::string repo, std::string ref) {
  auto refused = [&] { return Err("Invalid branch name '" + git_text(ref) + "'"); };
  if (ref.empty() || ref.starts_with('-') || ref.find('\0') != std::string::npos)
    co_return refused();
  std::vector<std::string> args{"-C", std::move(repo), "check-ref-format", "--branch", ref};
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("Failed to run git check-ref-format: " + start_error_text(run.error()));
  if (!run->status.success()) co_return refused();
  co_return VoidResult{};
}

}  // namespace velkor::git
