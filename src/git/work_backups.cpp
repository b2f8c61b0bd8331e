// The backup refs of the work door (work_door.h): what a step would drop is
// put under refs/velkor-backup/<name>/<timestamp>[-n] (`keep_backup_ref`).
// A backup never replaces another one: a name taken already gets "-1",
// "-2", … appended. The newest 20 backups of one name are kept; an older one
// is removed (and logged) once a newer one is made. `backup_reaching` tells
// the other files whether an earlier backup keeps a commit already.
#include <algorithm>
#include <string_view>
#include <utility>

#include "git/git_cmd.h"
#include "git/recovery_files.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/logging.h"
#include "util/text_lines.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How many backup refs of one name (a task branch, a plan branch) are kept:
// older ones go when a newer one is made.
constexpr std::size_t kBackupsKeptPerName = 20;

// (timestamp, n) of a backup ref's last component "<timestamp>[-n]", for
// ordering them oldest first.
std::pair<std::string, int> backup_age(std::string_view leaf) {
  const std::size_t dash = leaf.find('-', leaf.find('-') + 1);
  if (dash == std::string_view::npos) return {std::string(leaf), 0};
  int n = 0;
  for (char c : leaf.substr(dash + 1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : n;
  return {std::string(leaf.substr(0, dash)), n};
}

// Keeps the newest `kBackupsKeptPerName` backup refs of `name`; older ones
// are deleted, each logged. A failure leaves them all.
asio::awaitable<void> prune_old_backups(fs::path repo, std::string name) {
  const std::string prefix = "refs/velkor-backup/" + name + "/";
  auto listing =
      git_bytes(repo, {"for-each-ref", "--format=%(refname) %(objectname)", prefix}, local_git());
  Result<std::string> found = co_await std::move(listing);
  if (!found) co_return;
  std::vector<std::pair<std::pair<std::string, int>, std::string>> refs;
  for (const auto& line : split_lines(*found)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !line.starts_with(prefix)) continue;
    const std::string_view leaf =
        std::string_view(line).substr(prefix.size(), space - prefix.size());
    if (leaf.find('/') != std::string_view::npos) continue;  // another name's backups
    refs.emplace_back(backup_age(leaf), std::string(line));
  }
  if (refs.size() <= kBackupsKeptPerName) co_return;
  std::sort(refs.begin(), refs.end());
  for (std::size_t i = 0; i + kBackupsKeptPerName < refs.size(); ++i) {
    const std::string& line = refs[i].second;
    const std::size_t space = line.find(' ');
    std::vector<std::string> args{"-C", repo.string(),         "update-ref",
                                  "-d", line.substr(0, space), line.substr(space + 1)};
    auto running = run_git(std::move(args), local_git());
    auto run = co_await std::move(running);
    if (run && run->status.success()) {
      git_log().info("Removed the old backup {} ({} newer backups of {} are kept)",
                     line.substr(0, space), kBackupsKeptPerName, name);
    }
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> backup_reaching(fs::path repo, std::string commit) {
  auto listing = git_output(repo,
                            {"for-each-ref", "--count=1", "--contains", commit,
                             "--format=%(refname)", "refs/velkor-backup/"},
                            local_git());
  Result<std::string> found = co_await std::move(listing);
  if (!found || found->empty()) co_return std::nullopt;
  co_return *found;
}

asio::awaitable<Result<std::string>> keep_backup_ref(fs::path repo, std::string name,
                                                     std::string commit, std::string reason) {
  const std::string base = "refs/velkor-backup/" + name + "/" + recovery_timestamp();
  std::string last_error;
  for (int n = 0; n < 100; ++n) {
    const std::string ref = n == 0 ? base : base + "-" + std::to_string(n);
    // The empty old value makes git refuse a ref that exists already.
    std::vector<std::string> args{"-C", repo.string(), "update-ref", "-m", reason, ref, commit, ""};
    auto running = run_git(std::move(args), local_git());
    auto run = co_await std::move(running);
    if (!run) co_return Err(start_error_text(run.error()));
    if (run->status.success()) {
      auto pruning = prune_old_backups(repo, name);
      co_await std::move(pruning);
      co_return ref;
    }
    last_error = trimmed_git_text(failure_words(*run));
  }
  co_return Err(last_error);
}

}  // namespace velkor::git
