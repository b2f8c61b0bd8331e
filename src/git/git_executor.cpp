/*
 * Repeats one git command until it succeeds, fails for good, is ended by its bound, or runs out of
 * retry budget. `execute` holds the whole loop; the named commands build their arguments and pass
 * them through `run_discarding`, which keeps only success or the error. Attempts share nothing but
 * the start time and the growing pause, so a command must bear being run again from the beginning.
 */
#include "git/git_executor.h"

#include <algorithm>
#include <array>
#include <random>

#include "git/git_cmd.h"
#include "git/git_texts.h"
#include "util/timeout.h"

namespace velkor::git {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Joins without quoting, so the text is for messages and not for a shell. The last step through
// `git_text` redacts credentials in a URL argument before it reaches an error.
std::string joined_command(const std::vector<std::string>& args) {
  std::string text = "git";
  for (const auto& arg : args) {
    text += ' ';
    text += arg;
  }
  return git_text(text);
}

// A pause drawn between (1 - r) and (1 + r) times the current interval.
SteadyClock::duration randomized(std::chrono::milliseconds interval, double randomization) {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(1.0 - randomization, 1.0 + randomization);
  const double ns = std::chrono::duration<double, std::nano>(interval).count() * factor(rng);
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double, std::nano>(ns));
}

}  // namespace

bool is_transient_git_failure(std::string_view stderr_text) {
  return texts::transient_failure(stderr_text);
}

std::string path_argument(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.starts_with('-')) return "./" + text;
  return text;
}

GitExecutor::GitExecutor(std::filesystem::path directory, GitRetryOptions options, GitBound bound)
    : directory_(std::move(directory)), options_(options), bound_(std::move(bound)) {}

boost::asio::awaitable<WorktreeResult<std::string>> GitExecutor::execute(
    std::vector<std::string> args) const {
  const auto started = SteadyClock::now();
  auto interval = options_.initial_interval;
  for (;;) {
    std::vector<std::string> argv{"-C", directory_.native()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = co_await run_git(std::move(argv), bound_);

    WorktreeError error = WorktreeError::other("");
    if (!run) {
      error =
          WorktreeError::git_command_failed(joined_command(args), start_error_text(run.error()));
    } else if (run->ended_early()) {
      co_return Fail(WorktreeError::git_step_ended(
          joined_command(args), ended_git_text(joined_command(args), *run, bound_)));
    } else if (run->status.success()) {
      co_return std::move(run->out);
    } else {
      // Only standard error decides on a retry, while the message may fall back to standard
      // output.
      const bool transient = is_transient_git_failure(git_text(run->err));
      std::string err = git_text(failure_words(*run));
      error = WorktreeError::git_operation_failed(joined_command(args), std::move(err));
      if (!transient) co_return Fail(std::move(error));
    }

    const auto pause = randomized(interval, options_.randomization);
    const auto next = std::chrono::duration<double, std::milli>(interval) * options_.multiplier;
    // The cap is tested before the cast, so a huge product never reaches the integer type. The
    // defaults give 100, 200, 400, 800, 1600, 3200, then 5000 ms, since 6400 is over the cap.
    interval = next >= options_.max_interval
                   ? options_.max_interval
                   : std::chrono::duration_cast<std::chrono::milliseconds>(next);
    const auto elapsed = SteadyClock::now() - started;
    // Gives up before a pause that would overrun the budget: at 27 s a 5 s pause is not begun. The
    // budget does not cut short a running git; `bound_` does that.
    if (elapsed > options_.budget || elapsed + pause > options_.budget) {
      co_return Fail(std::move(error));
    }
    co_await sleep_for(pause);
  }
}

boost::asio::awaitable<WorktreeResult<void>> GitExecutor::run_discarding(
    std::vector<std::string> args) const {
  auto result = co_await execute(std::move(args));
  if (!result) co_return Fail(std::move(result.error()));
  co_return WorktreeResult<void>{};
}

boost::asio::awaitable<WorktreeResult<void>> GitExecutor::worktree_prune() const {
  std::vector<std::string> args{"worktree", "prune"};
  co_return co_await run_discarding(std::move(args));
}

boost::asio::awaitable<WorktreeResult<void>> GitExecutor::add_all(
    std::vector<std::string> pathspecs) const {
  std::vector<std::string> args{"add", "-A"};
  if (!pathspecs.empty()) {
    // After "--" a pathspec that starts with "-" is not read as an option.
    args.push_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  co_return co_await run_discarding(std::move(args));
}

}  // namespace velkor::git
