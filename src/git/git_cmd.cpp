#include "git/git_cmd.h"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/git_passthrough.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velkor::git {

ProcessSpec git_cmd() {
  ProcessSpec spec;
  spec.argv.push_back("git");
  for (std::string& option : base::plain_git_options()) spec.argv.push_back(std::move(option));
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_PAGER"] = "cat";
  spec.stdin_mode = InputSource::null;
  spec.stdout_mode = OutputTarget::pipe();
  spec.stderr_mode = OutputTarget::pipe();
  return spec;
}

boost::asio::awaitable<ProcessResult<ProcessOutput>> run_git(std::vector<std::string> args) {
  ProcessSpec spec = git_cmd();
  spec.argv.reserve(args.size() + 1);
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await run_process(executor, std::move(spec));
}

boost::asio::awaitable<Result<std::string>> git_output(std::filesystem::path dir,
                                                       std::vector<std::string> args,
                                                       std::filesystem::path index) {
  ProcessSpec spec = git_cmd();
  if (!index.empty()) spec.env["GIT_INDEX_FILE"] = index.string();
  const std::string command = args.empty() ? std::string() : args.front();
  spec.argv.push_back("-C");
  spec.argv.push_back(dir.string());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  auto executor = co_await boost::asio::this_coro::executor;
  auto running = run_process(executor, std::move(spec));
  auto run = co_await std::move(running);
  if (!run) {
    co_return Err("git " + command + " could not be started: " + start_error_text(run.error()));
  }
  if (!run->status.success()) {
    co_return Err("git " + command + " failed: " + trimmed_git_text(run->err));
  }
  co_return trimmed_git_text(run->out);
}

boost::asio::awaitable<ProcessResult<ProcessOutput>> run_network_git(
    std::string dir, std::vector<std::string> args, std::chrono::milliseconds limit) {
  ProcessSpec spec = git_cmd();
  const bool own_ssh =
      std::getenv("GIT_SSH_COMMAND") != nullptr || std::getenv("GIT_SSH") != nullptr;
  if (!own_ssh) {
    std::vector<std::string> probe{"-C", dir, "config", "--get", "core.sshCommand"};
    auto configured = co_await run_git(std::move(probe));
    if (!configured || !configured->status.success()) {
      spec.env["GIT_SSH_COMMAND"] =
          "ssh -o BatchMode=yes -o ConnectTimeout=" + std::to_string(kNetworkGitConnectSeconds);
    }
  }
  spec.argv.push_back("-C");
  spec.argv.push_back(std::move(dir));
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await run_process(executor, std::move(spec), limit);
}

std::string network_git_failure(std::string_view step, const ProcessOutput& run) {
  if (run.timed_out) {
    return std::string(step) + " timed out after " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(kNetworkGitLimit).count()) +
           " s; origin did not answer";
  }
  return std::string(step) + " failed: " + git_text(run.err);
}

std::string start_error_text(const ProcessError& error) { return redact_secrets(error.reason); }

std::string git_text(std::string_view bytes) { return redact_secrets(lossy_utf8(bytes)); }

std::string trimmed_git_text(std::string_view bytes) {
  return std::string(trim_unicode(git_text(bytes)));
}

const log::Logger& git_log() { return log::component_logger<"Git">(); }

boost::asio::awaitable<VoidResult> check_ref_name(std::string repo, std::string ref) {
  auto refused = [&] { return Err("Invalid branch name '" + git_text(ref) + "'"); };
  if (ref.empty() || ref.starts_with('-') || ref.find('\0') != std::string::npos)
    co_return refused();
  std::vector<std::string> args{"-C", std::move(repo), "check-ref-format", "--branch", ref};
  auto run = co_await run_git(std::move(args));
  if (!run) co_return Err("Failed to run git check-ref-format: " + start_error_text(run.error()));
  if (!run->status.success()) co_return refused();
  co_return VoidResult{};
}

}  // namespace velkor::git
