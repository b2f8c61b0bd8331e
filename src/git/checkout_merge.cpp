#include "git/checkout_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/libgit2_handle.h"
#include "git/merge_writes.h"
#include "util/blocking.h"
#include "util/file_lock.h"
#include "util/json/strict_reader.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct CheckoutMerge::Entry {
  fs::path checkout;
  fs::path marker;
  UniqueFd fd;  // holds the marker's lock
  CheckoutMergeRecord record;
  CancelSource quit;
  DropCheck check;
  KeptNotice kept;
};

namespace {

constexpr const char* kMarkerName = "velkor-drom-merge";
// A marker is a few hundred bytes; anything larger is not one of ours.
constexpr std::size_t kMarkerCap = 64 * 1024;

// The merges under way in this process.
struct MergeTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<const CheckoutMerge::Entry*, std::shared_ptr<CheckoutMerge::Entry>> entries;
  bool closing = false;
};

// Never destroyed: a quit at exit may still look at it.
MergeTable& merge_table() {
  static MergeTable* table = new MergeTable;
  return *table;
}

// ---- the marker file (blocking; run on the blocking pool) ----

enum class MarkerLock { locked, absent, busy, failed };

struct LockedMarker {
  MarkerLock outcome = MarkerLock::failed;
  UniqueFd fd;
  std::string error;
};

// Opens the marker at `path` (making it when `create`) and takes its lock
// without waiting; `busy` when a live process holds it.
LockedMarker lock_marker(const fs::path& path, bool create) {
  Result<OpenedLock> opened = open_and_lock(path, create);
  if (!opened) {
    return {MarkerLock::failed, {}, "cannot lock " + path_text(path) + ": " + opened.error()};
  }
  switch (opened->outcome) {
    case OpenedLock::Outcome::absent:
      return {MarkerLock::absent, {}, {}};
    case OpenedLock::Outcome::busy:
      return {MarkerLock::busy, {}, {}};
    case OpenedLock::Outcome::locked:
      break;
  }
  return {MarkerLock::locked, std::move(opened->fd), {}};
}

// Removes the marker at `path` while `fd` (its locked descriptor) still
// names it.
void remove_marker(const fs::path& path, int fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
    ::unlink(path.c_str());
  }
}

std::string record_text(const CheckoutMergeRecord& record) {
  nlohmann::ordered_json out = {{"plan_execution_id", record.plan_execution_id},
                                {"task_id", record.task_id},
                                {"branch", record.branch},
                                {"before", record.before},
                                {"source", record.source},
                                {"pid", static_cast<long long>(::getpid())}};
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

VoidResult write_record(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return Err(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The record a marker holds; none when it is no marker of ours.
std::optional<CheckoutMergeRecord> read_record(int fd) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  while (text.size() <= kMarkerCap) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (text.size() > kMarkerCap) return std::nullopt;
  Result<JsonDocument> document = parse_json(std::move(text));
  if (!document) return std::nullopt;
  const nlohmann::json value = to_json(document->root());
  if (!value.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  CheckoutMergeRecord record;
  for (auto [key, field] :
       {std::pair{"plan_execution_id", &record.plan_execution_id},
        std::pair{"task_id", &record.task_id}, std::pair{"branch", &record.branch},
        std::pair{"before", &record.before}, std::pair{"source", &record.source}}) {
    std::optional<std::string> found = text_of(key);
    if (!found) return std::nullopt;
    *field = std::move(*found);
  }
  if (record.before.empty() || record.source.empty()) return std::nullopt;
  return record;
}

// ---- what the checkout holds ----

// The commit `ref` names in `dir`; none when there is no such ref. Any
// other failure is an error.
asio::awaitable<Result<std::optional<std::string>>> commit_of(fs::path dir, std::string ref) {
  auto args = in_dir(dir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git rev-parse could not be started: " + start_error_text(run.error()));
  if (run->status.success()) co_return std::optional<std::string>(trimmed_git_text(run->out));
  if (run->status.code == 1 && trimmed_git_text(run->err).empty()) {
    co_return std::optional<std::string>();
  }
  co_return Err("git rev-parse " + ref + " failed: " + trimmed_git_text(failure_words(*run)));
}

// Whether the index of `dir` differs from HEAD (unmerged entries count).
asio::awaitable<Result<bool>> index_differs(fs::path dir) {
  auto args = in_dir(dir, {"diff-index", "--cached", "--quiet", "HEAD", "--"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git diff-index could not be started: " + start_error_text(run.error()));
  if (run->status.success()) co_return false;
  if (run->status.code == 1) co_return true;
  co_return Err("git diff-index failed: " + trimmed_git_text(failure_words(*run)));
}

// The ref a merge into `branch` (HEAD's branch when none) begins from.
std::string merge_ref(const std::optional<std::string>& branch) {
  return branch ? "refs/heads/" + *branch : std::string("HEAD");
}

// `checkout`'s git folder and the commit `ref` names there as libgit2 reads
// them in this process: none when it cannot open the checkout at that very
// path, finds no such commit or fails in any way. Blocking.
std::optional<CheckoutPlace> libgit2_place_of(const fs::path& checkout, const std::string& ref) {
  auto opened = open_repository_at(checkout.string());
  if (!opened || git_repository_is_bare(opened->get())) return std::nullopt;
  const char* git_dir = git_repository_path(opened->get());
  if (git_dir == nullptr || *git_dir == '\0') return std::nullopt;
  const std::optional<git_oid> commit = commit_named(opened->get(), ref);
  if (!commit) return std::nullopt;
  // libgit2 names the folder with a trailing slash.
  std::string dir(git_dir);
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return CheckoutPlace{fs::path(std::move(dir)), ref, oid_hex(*commit)};
}

// `checkout`'s git folder and the commit `ref` names there: from libgit2
// when it finds both, otherwise from one git run (rev-parse prints the
// folder first, then the commit, or exits with 1 and says nothing more when
// there is no such ref), whose answer stands. Any other failure is an
// error.
asio::awaitable<Result<CheckoutPlace>> place_of(fs::path checkout, std::string ref) {
  if (auto r = refuse_nul(checkout.native(), "Checkout path"); !r) co_return Err(r.error());
  // Asked before every merge of a task, under the repository's merge lock:
  // no git process when libgit2 finds both.
  auto reading = [checkout, ref] { return libgit2_place_of(checkout, ref); };
  if (std::optional<CheckoutPlace> read = co_await run_blocking(std::move(reading))) {
    co_return std::move(*read);
  }
  auto args = in_dir(checkout,
                     {"rev-parse", "--absolute-git-dir", "--verify", "--quiet", ref + "^{commit}"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git rev-parse could not be started: " + start_error_text(run.error()));
  const bool found = run->status.success();
  if (!found && !(run->status.code == 1 && trimmed_git_text(run->err).empty())) {
    co_return Err("git rev-parse failed: " + trimmed_git_text(failure_words(*run)));
  }
  std::string_view out = run->out;
  if (out.ends_with('\n')) out.remove_suffix(1);
  CheckoutPlace place{{}, std::move(ref), std::nullopt};
  if (found) {
    // The folder's path is bytes and may hold a line break; the commit
    // cannot.
    const std::size_t last = out.rfind('\n');
    if (last == std::string_view::npos) {
      co_return Err("git rev-parse answered no git folder for " + path_text(checkout));
    }
    place.commit = trimmed_git_text(out.substr(last + 1));
    out = out.substr(0, last);
  }
  if (out.empty()) co_return Err("git rev-parse answered no git folder for " + path_text(checkout));
  place.git_dir = fs::path(std::string(out));
  co_return place;
}

// The commit of the merge in progress in `checkout` (whose git folder is
// `git_dir`); none when there is none. git takes a merge to be in progress
// when the folder holds MERGE_HEAD: only then is git asked which commit
// that is.
asio::awaitable<Result<std::optional<std::string>>> merge_head_of(fs::path checkout,
                                                                  fs::path git_dir) {
  struct stat st {};
  if (::lstat((git_dir / "MERGE_HEAD").c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    co_return std::optional<std::string>();
  auto merging = commit_of(std::move(checkout), "MERGE_HEAD");
  co_return co_await std::move(merging);
}

// What is to be done in `checkout` about the merge `record` names.
enum class LeftState {
  clean,    // nothing of it is left
  ours,     // its merge in progress, or what it staged: to back out
  foreign,  // a merge in progress that is not this one
};

asio::awaitable<Result<LeftState>> left_state(fs::path checkout, fs::path git_dir,
                                              std::optional<CheckoutMergeRecord> record) {
  auto merging = merge_head_of(checkout, std::move(git_dir));
  Result<std::optional<std::string>> merge_head = co_await std::move(merging);
  if (!merge_head) co_return Err(merge_head.error());
  if (*merge_head) {
    if (!record) co_return LeftState::foreign;
    if (**merge_head == record->source) co_return LeftState::ours;
    // A retry after the task's agent merged the plan branch into its
    // worktree merges a commit on top of the one first named.
    auto args = in_dir(checkout, {"merge-base", "--is-ancestor", record->source, **merge_head});
    auto run = co_await run_git(std::move(args), local_git());
    co_return run && run->status.success() ? LeftState::ours : LeftState::foreign;
  }
  if (!record) co_return LeftState::clean;
  auto heading = commit_of(checkout, "HEAD");
  Result<std::optional<std::string>> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());
  if (!*head || **head != record->before) co_return LeftState::clean;
  auto diffing = index_differs(checkout);
  Result<bool> differs = co_await std::move(diffing);
  if (!differs) co_return Err(differs.error());
  co_return *differs ? LeftState::ours : LeftState::clean;
}

std::string foreign_merge_text(const fs::path& checkout) {
  return "A merge that Velkor Drom did not start is in progress in " + path_text(checkout) +
         "; conclude it (git commit) or abort it (git merge --abort) first";
}

// Backs out of `checkout` what the merge `record` names wrote (it is
// there: `left_state`), worked out again from its commits; the whole merge
// as before when they are gone.
asio::awaitable<Result<LeftMerge>> back_out_writes(fs::path checkout, CheckoutMergeRecord record,
                                                   DropStep step) {
  auto heading = commit_of(checkout, "HEAD");
  Result<std::optional<std::string>> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());
  auto merging = commit_of(checkout, "MERGE_HEAD");
  Result<std::optional<std::string>> merge_head = co_await std::move(merging);
  if (!merge_head) co_return Err(merge_head.error());
  const std::string source = merge_head->value_or(record.source);
  Result<std::optional<MergeWrites>> writes = std::optional<MergeWrites>();
  if (*head) {
    auto working_out = work_out_merge_writes(checkout, **head, source);
    writes = co_await std::move(working_out);
    if (!writes) co_return Err(writes.error());
  }
  LeftMerge left{std::move(record), {}};
  if (*writes) {
    auto backing_out = door_back_out_merge_writes(checkout, std::move(**writes), std::move(step));
    DoorResult<MergeBackOut> backed = co_await std::move(backing_out);
    if (!backed) co_return Err(backed.error().message);
    left.report = std::move(backed->report);
    left.users = std::move(backed->users);
    co_return left;
  }
  git_log().warn(
      "The merge of {} cannot be worked out again (its commits are gone): everything staged in {} "
      "is backed out, and the backup may hold the user's changes too",
      source, path_text(checkout));
  auto backing_out = door_back_out_merge(checkout, std::move(step));
  DoorResult<DoorReport> backed = co_await std::move(backing_out);
  if (!backed) co_return Err(backed.error().message);
  left.report = std::move(*backed);
  left.whole = true;
  co_return left;
}

std::string users_text(const std::vector<std::string>& users) {
  if (users.empty()) return {};
  std::string paths;
  for (const std::string& path : users) paths += (paths.empty() ? "" : ", ") + lossy_utf8(path);
  return "; " + paths + " held the user's own changes besides the merge's, kept in the backup";
}

// Backs out the merge `record` names, when it is still there.
asio::awaitable<Result<DoorReport>> back_out_if_ours(fs::path checkout, fs::path git_dir,
                                                     CheckoutMergeRecord record, std::string reason,
                                                     DropCheck check, KeptNotice kept) {
  auto looking = left_state(checkout, git_dir, record);
  Result<LeftState> state = co_await std::move(looking);
  if (!state) co_return Err(state.error());
  if (*state != LeftState::ours) co_return DoorReport{};
  auto backing_out = back_out_writes(
      checkout, std::move(record), DropStep{std::move(reason), std::move(check), std::move(kept)});
  Result<LeftMerge> backed = co_await std::move(backing_out);
  if (!backed) co_return Err(backed.error());
  co_return std::move(backed->report);
}

std::string merge_name(const CheckoutMergeRecord& record) {
  std::string name = "the merge of " + record.source;
  if (!record.task_id.empty()) name += " (task " + record.task_id + ")";
  if (!record.branch.empty()) name += " into " + record.branch;
  return name;
}

}  // namespace

asio::awaitable<Result<CheckoutMergeState>> back_out_left_merge(fs::path checkout,
                                                                std::optional<std::string> branch) {
  auto locating = place_of(checkout, merge_ref(branch));
  Result<CheckoutPlace> place = co_await std::move(locating);
  if (!place) co_return Err(place.error());
  const fs::path marker = place->git_dir / kMarkerName;
  auto locking = [path = marker] { return lock_marker(path, false); };
  LockedMarker locked = co_await run_blocking(std::move(locking));
  CheckoutMergeState out;
  if (locked.outcome == MarkerLock::failed) co_return Err(locked.error);
  if (locked.outcome == MarkerLock::busy) {
    out.busy = "Another process of Velkor Drom is merging in " + path_text(checkout);
    co_return out;
  }
  std::optional<CheckoutMergeRecord> record;
  if (locked.outcome == MarkerLock::locked) {
    auto reading = [fd = locked.fd.get()] { return read_record(fd); };
    record = co_await run_blocking(std::move(reading));
  }
  auto looking = left_state(checkout, place->git_dir, record);
  Result<LeftState> state = co_await std::move(looking);
  if (!state) co_return Err(state.error());
  if (*state == LeftState::foreign) {
    // The user's merge; a marker of ours beside it is stale.
    if (locked.fd.valid()) remove_marker(marker, locked.fd.get());
    out.busy = foreign_merge_text(checkout);
    co_return out;
  }
  if (*state == LeftState::ours) {
    const std::string name = merge_name(*record);
    git_log().warn("Found {} left unfinished in {} by a process that ended; backing it out", name,
                   path_text(checkout));
    auto backing_out = back_out_writes(checkout, *record,
                                       DropStep{"the back out of " + name + ", left unfinished"});
    Result<LeftMerge> backed = co_await std::move(backing_out);
    if (!backed) co_return Err("Could not back out " + name + ": " + backed.error());
    git_log().warn("Backed out {} in {}{}{}{}", name, path_text(checkout),
                   backed->report.empty() ? "" : "; what it had done is ",
                   backed->report.describe(), users_text(backed->users));
    out.backed_out = std::move(*backed);
  } else {
    // Nothing moved: what the look read still stands for the merge that
    // follows under the caller's lock.
    out.place = std::move(*place);
  }
  if (locked.fd.valid()) remove_marker(marker, locked.fd.get());
  co_return out;
}

// ---- the merges of this process ----

CheckoutMerge::CheckoutMerge(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
CheckoutMerge::CheckoutMerge(CheckoutMerge&& other) noexcept = default;
CheckoutMerge& CheckoutMerge::operator=(CheckoutMerge&& other) noexcept {
  if (this != &other) {
    end();
    entry_ = std::move(other.entry_);
  }
  return *this;
}
CheckoutMerge::~CheckoutMerge() { end(); }

CancelToken CheckoutMerge::quit() const {
  return entry_ ? entry_->quit.token() : CancelToken::never();
}

void CheckoutMerge::end() {
  if (!entry_) return;
  std::shared_ptr<Entry> entry = std::move(entry_);
  MergeTable& table = merge_table();
  {
    std::lock_guard lock(table.mutex);
    if (entry->fd.valid()) remove_marker(entry->marker, entry->fd.get());
    unlock_and_close(entry->fd);
    table.entries.erase(entry.get());
  }
  table.changed.notify_all();
}

asio::awaitable<Result<CheckoutMerge>> CheckoutMerge::begin(
    fs::path checkout, std::optional<std::string> branch, std::string source,
    std::string plan_execution_id, std::string task_id, DropCheck check, KeptNotice kept,
    std::optional<CheckoutPlace> known) {
  {
    MergeTable& table = merge_table();
    std::lock_guard lock(table.mutex);
    if (table.closing) co_return Err(std::string("Velkor Drom is quitting; no merge begins now"));
  }
  const std::string ref = merge_ref(branch);
  Result<CheckoutPlace> place = Err(std::string());
  if (known && known->ref == ref) {
    place = std::move(*known);
  } else {
    auto locating = place_of(checkout, ref);
    place = co_await std::move(locating);
  }
  if (!place) co_return Err(place.error());
  const fs::path marker = place->git_dir / kMarkerName;
  Result<std::optional<std::string>> before = place->commit;
  if (!*before && branch) {
    // No such branch: the merge itself fails, in git's words; the mark
    // names where the checkout stands.
    auto heading = commit_of(checkout, "HEAD");
    before = co_await std::move(heading);
    if (!before) co_return Err(before.error());
  }
  if (!*before) co_return Err("The checkout " + path_text(checkout) + " has no commit");

  auto entry = std::make_shared<Entry>();
  entry->checkout = checkout;
  entry->marker = marker;
  entry->record = CheckoutMergeRecord{std::move(plan_execution_id), std::move(task_id),
                                      branch.value_or(std::string()), **before, std::move(source)};
  entry->check = std::move(check);
  entry->kept = std::move(kept);
  auto making = [path = marker, text = record_text(entry->record)]() -> LockedMarker {
    LockedMarker locked = lock_marker(path, true);
    if (locked.outcome != MarkerLock::locked) return locked;
    if (VoidResult written = write_record(locked.fd.get(), text); !written) {
      remove_marker(path, locked.fd.get());
      return {MarkerLock::failed, {}, "cannot write " + path_text(path) + ": " + written.error()};
    }
    return locked;
  };
  LockedMarker made = co_await run_blocking(std::move(making));
  if (made.outcome == MarkerLock::busy) {
    co_return Err("Another process of Velkor Drom is merging in " + path_text(checkout));
  }
  if (made.outcome != MarkerLock::locked) co_return Err(made.error);
  entry->fd = std::move(made.fd);

  MergeTable& table = merge_table();
  {
    std::lock_guard lock(table.mutex);
    if (table.closing) {
      remove_marker(entry->marker, entry->fd.get());
      co_return Err(std::string("Velkor Drom is quitting; no merge begins now"));
    }
    table.entries.emplace(entry.get(), entry);
  }
  co_return CheckoutMerge(std::move(entry));
}

void settle_checkout_merges(asio::any_io_executor executor, SettleLimits limits) {
  MergeTable& table = merge_table();
  std::vector<std::shared_ptr<CheckoutMerge::Entry>> left;
  {
    std::unique_lock lock(table.mutex);
    table.closing = true;
    if (table.entries.empty()) return;
    log::info("[Git] Waiting for {} merge(s) in a user's checkout to end before quitting",
              table.entries.size());
    if (table.changed.wait_for(lock, limits.wait, [&] { return table.entries.empty(); })) return;
    for (auto& [key, entry] : table.entries) left.push_back(entry);
  }
  // Their git steps end now, and each backs out what it staged.
  for (auto& entry : left) {
    log::warn("[Git] Ending {} in {} for the quit", merge_name(entry->record),
              path_text(entry->checkout));
    entry->quit.cancel();
  }
  left.clear();
  {
    std::unique_lock lock(table.mutex);
    if (table.changed.wait_for(lock, limits.back_out, [&] { return table.entries.empty(); })) {
      return;
    }
    for (auto& [key, entry] : table.entries) left.push_back(entry);
  }
  // Still there (waiting on an agent, as a rule): the quit backs them out.
  for (auto& entry : left) {
    auto done =
        asio::co_spawn(executor,
                       back_out_if_ours(entry->checkout, entry->marker.parent_path(), entry->record,
                                        "the quit, in the middle of " + merge_name(entry->record),
                                        entry->check, entry->kept),
                       asio::use_future);
    if (done.wait_for(limits.back_out) != std::future_status::ready) {
      log::warn("[Git] The back out of {} in {} did not end in time; the next start backs it out",
                merge_name(entry->record), path_text(entry->checkout));
      continue;
    }
    try {
      Result<DoorReport> backed = done.get();
      if (!backed) {
        log::warn("[Git] Could not back out {} in {}: {}", merge_name(entry->record),
                  path_text(entry->checkout), backed.error());
      }
    } catch (const std::exception& e) {
      log::warn("[Git] The back out of {} failed: {}", merge_name(entry->record), e.what());
    }
  }
}

}  // namespace velkor::git
