#include "base/repository_variables.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "util/cancel.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/text_lines.h"

extern char** environ;

namespace velkor::base {

namespace {

// Not in git's list, but a repository setting all the same: every ref a
// command reads or writes is moved under refs/namespaces/<name>/.
constexpr std::string_view kNamespaceVariable = "GIT_NAMESPACE";

// What git itself names as local to a repository. Asked with an
// environment of nothing but the search path, so that none of those very
// variables (a GIT_DIR naming no repository, a broken
// GIT_CONFIG_PARAMETERS) can make the question fail.
std::vector<std::string> ask_git_for_local_variables() {
  ProcessSpec spec;
  spec.argv = {"git", "rev-parse", "--local-env-vars"};
  spec.env_clear = true;
  if (const char* path = std::getenv("PATH"); path != nullptr) spec.env["PATH"] = path;
  spec.group = ProcessGroup::own;
  spec.stdin_mode = InputSource::null;
  spec.stdout_mode = OutputTarget::pipe();
  spec.stderr_mode = OutputTarget::pipe();
  auto run = run_process_sync(spec, std::chrono::seconds(30), CancelToken::never());
  std::vector<std::string> names;
  if (!run || !run->status.success()) {
    // No git to run: no git child will see these variables either.
    log::warn("[Git] could not ask git for its repository variables: {}",
              run ? run->status.describe() : run.error().reason);
    return names;
  }
  for (std::string_view line : split_lines(run->out)) {
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

const std::vector<std::string>& local_variables() {
  static const std::vector<std::string> names = ask_git_for_local_variables();
  return names;
}

// GIT_CONFIG_KEY_<n> or GIT_CONFIG_VALUE_<n>: settings passed by number.
bool is_numbered_setting(std::string_view name) {
  for (std::string_view prefix : {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"}) {
    if (name.starts_with(prefix) && name.size() > prefix.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> repository_variables_left_out() {
  std::vector<std::string> names = local_variables();
  names.emplace_back(kNamespaceVariable);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (is_numbered_setting(name)) names.emplace_back(name);
  }
  return names;
}

}  // namespace velkor::base
