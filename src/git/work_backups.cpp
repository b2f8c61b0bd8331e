// The backup refs of the work door (work_door.h): what a step would drop is
// put under refs/velkor-backup/<name>/<timestamp>[-n] (`keep_backup_ref`).
// A backup never replaces another one: a name taken already gets "-1",
// "-2", … appended. `backup_reaching` tells the other files whether an
// earlier backup keeps a commit already.
//
// Backups age by the order they were made, never by the clock: the
// timestamp in a ref's name is a label for the user only (a clock set
// back, or another host's, would make the newest backup look oldest). The
// order is kept in the repository's git folder, in "velkor-drom-backups":
// one line "<number> <ref>" per backup, numbered as they were made. The
// newest 20 backups of one name by that order are kept; an older one is
// removed (and logged) once a newer one is made, and the backup just made
// is never removed. A backup the list does not name (made before the list
// existed, or by a release that keeps none, after the user went back to
// it) is placed among the listed ones by its own date: its ref's reflog
// when it has one, else its commit's date. It goes before the first listed
// backup that is dated later than it, never ahead of one it is as old as,
// so a backup of unknown age is the last to go of those of its date.
//
// The user's processes may make backups in one repository at once: making
// the ref, numbering it and pruning run under an flock on
// "velkor-drom-backups.lock" beside the list (waited for by polling, for a
// bounded time), and the list is replaced whole through a temporary file
// and a rename. A list that cannot be written leaves every backup in place.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "git/git_cmd.h"
#include "git/recovery_files.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/file_lock.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/text_lines.h"
#include "util/timeout.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How many backup refs of one name (a task branch, a plan branch) are kept:
// older ones go when a newer one is made.
constexpr std::size_t kBackupsKeptPerName = 20;

constexpr std::string_view kBackupOrderFile = "velkor-drom-backups";
constexpr std::string_view kBackupOrderLock = "velkor-drom-backups.lock";
// How long a backup waits for another process's (or coroutine's) turn at
// the order list; its holder only runs a few short local git steps.
constexpr std::chrono::seconds kBackupOrderWait{60};
constexpr std::chrono::milliseconds kBackupOrderPoll{20};

// (timestamp, n) of a backup ref's last component "<timestamp>[-n]": the
// order among the backups the list does not name.
std::pair<std::string, int> backup_label_age(std::string_view leaf) {
  const std::size_t dash = leaf.find('-', leaf.find('-') + 1);
  if (dash == std::string_view::npos) return {std::string(leaf), 0};
  int n = 0;
  for (char c : leaf.substr(dash + 1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : n;
  return {std::string(leaf.substr(0, dash)), n};
}

// The order list: ref → its number. Lines that do not read as
// "<number> <ref>" are dropped.
std::map<std::string, std::uint64_t> read_backup_order(std::string_view text) {
  std::map<std::string, std::uint64_t> order;
  for (const auto& line : split_lines(text)) {
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string::npos || space + 1 >= line.size()) continue;
    std::uint64_t number = 0;
    bool digits = true;
    for (char c : line.substr(0, space)) {
      digits = digits && c >= '0' && c <= '9';
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) order[std::string(line.substr(space + 1))] = number;
  }
  return order;
}

std::string backup_order_text(const std::map<std::string, std::uint64_t>& order) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const auto& [ref, number] : order) lines.emplace_back(number, ref);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& [number, ref] : lines) text += fmt::format("{} {}\n", number, ref);
  return text;
}

// Takes the order list's lock in `common_dir`, polling while another holds
// it, for at most `kBackupOrderWait`.
asio::awaitable<Result<FileLock>> take_backup_order_lock(fs::path common_dir) {
  const fs::path lock = common_dir / kBackupOrderLock;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    Result<LockAttempt> attempt = try_lock_file(lock, 0666);
    if (!attempt) {
      co_return Err("Could not take the backup lock " + path_text(lock) + ": " + attempt.error());
    }
    if (auto* taken = std::get_if<FileLock>(&*attempt)) co_return std::move(*taken);
    if (std::chrono::steady_clock::now() - started >= kBackupOrderWait) {
      const LockHeld& held = std::get<LockHeld>(*attempt);
      co_return Err(fmt::format(
          "Timed out after {} s waiting for the backup lock {}{}", kBackupOrderWait.count(),
          path_text(lock),
          held.holder ? fmt::format(" (held by process {})", *held.holder) : std::string()));
    }
    co_await sleep_for(kBackupOrderPoll);
  }
}

// A backup of one name, as the pruning sees it.
struct Backup {
  std::string ref;
  std::optional<std::uint64_t> number;  // its place in the order list
  std::pair<std::string, int> label;    // from its name, for equal dates
  std::int64_t date = 0;                // seconds: its reflog's, else its commit's
};

// Digits only, else none.
std::optional<std::int64_t> seconds_of(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The backups of one name from oldest to newest: the listed ones by their
// number; each unlisted one, in date order, before the first listed one
// dated later than it; `made` last whatever it says.
std::vector<const Backup*> oldest_first(const std::vector<Backup>& backups,
                                        const std::string& made) {
  std::vector<const Backup*> listed;
  std::vector<const Backup*> unlisted;
  const Backup* newest = nullptr;
  for (const Backup& backup : backups) {
    if (backup.ref == made) {
      newest = &backup;
    } else if (backup.number) {
      listed.push_back(&backup);
    } else {
      unlisted.push_back(&backup);
    }
  }
  std::sort(listed.begin(), listed.end(),
            [](const Backup* a, const Backup* b) { return *a->number < *b->number; });
  std::sort(unlisted.begin(), unlisted.end(), [](const Backup* a, const Backup* b) {
    return std::tie(a->date, a->label) < std::tie(b->date, b->label);
  });
  std::vector<const Backup*> order;
  order.reserve(backups.size());
  std::size_t l = 0;
  std::size_t u = 0;
  while (l < listed.size() || u < unlisted.size()) {
    const bool unlisted_next =
        u < unlisted.size() && (l == listed.size() || unlisted[u]->date < listed[l]->date);
    order.push_back(unlisted_next ? unlisted[u++] : listed[l++]);
  }
  if (newest != nullptr) order.push_back(newest);
  return order;
}

// Dates the backups by their reflogs where they have one (the time the
// ref was made); the others keep their commit's date. A reflog that
// cannot be read leaves the commit dates, logged.
asio::awaitable<void> date_by_reflogs(fs::path repo, std::vector<Backup>& backups) {
  std::vector<std::string> args{"log", "--walk-reflogs", "--date=unix", "--format=%gD"};
  for (const Backup& backup : backups) args.push_back(backup.ref);
  args.emplace_back("--");
  auto reading = git_bytes(repo, std::move(args), local_git());
  Result<std::string> out = co_await std::move(reading);
  if (!out) {
    log::warn("[Git] Dating the backups by their commits: {}", out.error());
    co_return;
  }
  std::map<std::string, std::int64_t> made_at;
  for (const auto& line : split_lines(*out)) {
    // "<ref>@{<seconds>}"
    const std::size_t at = line.rfind("@{");
    if (at == std::string::npos || !line.ends_with('}')) continue;
    const std::optional<std::int64_t> seconds =
        seconds_of(std::string_view(line).substr(at + 2, line.size() - at - 3));
    if (!seconds) continue;
    const std::string ref(line.substr(0, at));
    auto [it, fresh] = made_at.emplace(ref, *seconds);
    if (!fresh) it->second = std::min(it->second, *seconds);
  }
  for (Backup& backup : backups) {
    if (auto it = made_at.find(backup.ref); it != made_at.end()) backup.date = it->second;
  }
}

// Under the order lock, right after `made` was made as a backup of `name`:
// numbers it in the list, then keeps the newest `kBackupsKeptPerName`
// backups of `name` (oldest_first) and deletes the older ones, each
// logged. The list is written back without the refs that are gone. A list
// that cannot be read or written is logged and nothing is deleted.
asio::awaitable<void> number_and_prune(fs::path repo, fs::path common_dir, std::string name,
                                       std::string made) {
  const fs::path list = common_dir / kBackupOrderFile;
  auto reading = [list]() -> Result<std::string> {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(list, ec))) return std::string();
    return read_file(list);
  };
  Result<std::string> text = co_await run_blocking(std::move(reading));
  if (!text) {
    log::warn("[Git] Keeping every backup of {}: {}", name, text.error());
    co_return;
  }
  std::map<std::string, std::uint64_t> order = read_backup_order(*text);
  std::uint64_t next = 1;
  for (const auto& [ref, number] : order) next = std::max(next, number + 1);
  order[made] = next;

  // Every backup ref of the repository: the list keeps only those that are
  // there.
  auto listing =
      git_bytes(repo,
                {"for-each-ref", "--format=%(refname) %(objectname) %(committerdate:unix)",
                 "refs/velkor-backup/"},
                local_git());
  Result<std::string> found = co_await std::move(listing);
  if (!found) {
    log::warn("[Git] Keeping every backup of {}: {}", name, found.error());
    co_return;
  }
  const std::string prefix = "refs/velkor-backup/" + name + "/";
  std::map<std::string, std::string> present;  // ref → object
  std::vector<Backup> backups;
  bool any_unlisted = false;
  for (const auto& line : split_lines(*found)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t second = line.find(' ', space + 1);
    const std::string ref(line.substr(0, space));
    present[ref] = std::string(line.substr(space + 1, second - space - 1));
    if (!ref.starts_with(prefix)) continue;
    const std::string_view leaf = std::string_view(ref).substr(prefix.size());
    if (leaf.find('/') != std::string_view::npos) continue;  // another name's backups
    Backup backup{ref, std::nullopt, backup_label_age(leaf)};
    if (auto numbered = order.find(ref); numbered != order.end()) {
      backup.number = numbered->second;
    } else {
      any_unlisted = true;
    }
    if (second != std::string::npos) {
      backup.date = seconds_of(std::string_view(line).substr(second + 1)).value_or(0);
    }
    backups.push_back(std::move(backup));
  }
  std::erase_if(order, [&](const auto& entry) { return !present.contains(entry.first); });

  auto writing = [list, content = backup_order_text(order)] {
    return atomic_write_file(list, content);
  };
  if (VoidResult written = co_await run_blocking(std::move(writing)); !written) {
    log::warn("[Git] Keeping every backup of {}: {}", name, written.error());
    co_return;
  }
  if (backups.size() <= kBackupsKeptPerName) co_return;
  // Dates only place the backups the list does not name.
  if (any_unlisted) {
    auto dating = date_by_reflogs(repo, backups);
    co_await std::move(dating);
  }
  const std::vector<const Backup*> aged = oldest_first(backups, made);
  bool removed_any = false;
  for (std::size_t i = 0; i + kBackupsKeptPerName < aged.size(); ++i) {
    const std::string& ref = aged[i]->ref;
    if (ref == made) continue;
    std::vector<std::string> args{"-C", repo.string(), "update-ref", "-d", ref, present[ref]};
    auto running = run_git(std::move(args), local_git());
    auto run = co_await std::move(running);
    if (run && run->status.success()) {
      removed_any = true;
      order.erase(ref);
      git_log().info("Removed the old backup {} ({} newer backups of {} are kept)", ref,
                     kBackupsKeptPerName, name);
    }
  }
  if (!removed_any) co_return;
  // Only tidiness: a line whose ref is gone is dropped by the next backup.
  auto rewriting = [list, content = backup_order_text(order)] {
    return atomic_write_file(list, content);
  };
  (void)co_await run_blocking(std::move(rewriting));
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
  auto locating =
      git_bytes(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, local_git());
  Result<std::string> common = co_await std::move(locating);
  if (!common) co_return Err(common.error());
  const std::vector<std::string> lines = answer_lines(*common);
  if (lines.empty() || lines.front().empty()) {
    co_return Err("git did not name the git folder of " + path_text(repo));
  }
  const fs::path common_dir(lines.front());
  auto locking = take_backup_order_lock(common_dir);
  Result<FileLock> lock = co_await std::move(locking);
  if (!lock) co_return Err(lock.error());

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
      auto pruning = number_and_prune(repo, common_dir, name, ref);
      co_await std::move(pruning);
      co_return ref;
    }
    last_error = trimmed_git_text(failure_words(*run));
  }
  co_return Err(last_error);
}

}  // namespace velkor::git
