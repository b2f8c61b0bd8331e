#include "git/worktree_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "git/git_cmd.h"
#include "git/nested_repos.h"
#include "git/ref_names.h"
#include "git/work_door.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/file_read.h"
#include "util/json/debug_form.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/project_file.h"
#include "util/time.h"
#include "util/timeout.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kIgnoreEntries = {
    "worktrees/", ".claude/settings.local.json", ".velkordrom/"};

// The pathspec that keeps the worktree's own node_modules entry out of git's
// view; a directory of that name is not matched by "node_modules/" lines
// when it is a link, so .gitignore does not cover it.
constexpr std::string_view kExcludeNodeModules = ":(exclude,top)node_modules";

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Empty as the clean-up takes it: listable and without a first entry (a
// failure while reading the first entry counts as empty); a directory that
// cannot be listed counts as not empty.
bool directory_is_empty(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  bool empty = true;
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(handle);
  return empty;
}

// rmdir(2): only an empty directory, never a link.
VoidResult remove_empty_directory(const fs::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return Err(std::strerror(errno));
  return {};
}

// Creations run side by side: one at a time reads and appends, so no line
// goes in twice.
std::mutex& gitignore_mutex() {
  static std::mutex mutex;
  return mutex;
}

void ensure_gitignore_at(const fs::path& root) {
  std::lock_guard serial(gitignore_mutex());
  // Beneath the project, through no link: a .gitignore that is a link is
  // left alone, never appended to wherever it leads.
  const ProjectFile place{root, ".gitignore"};
  const fs::path file = place.path();
  std::string text;
  auto read = read_project_file(place);
  if (!read && !read.error().missing()) {
    log::warn("[WorktreeManager] Leaving {} unchanged: {}", path_text(file), read.error().reason);
    return;
  }
  if (read) {
    if (!is_valid_utf8(*read)) {
      log::warn("[WorktreeManager] Leaving {} unchanged: it is not UTF-8 text", path_text(file));
      return;
    }
    text = std::move(*read);
  }

  std::vector<std::string_view> present;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    present.push_back(trim_unicode(line));
  }

  std::string addition;
  for (auto entry : kIgnoreEntries) {
    if (std::find(present.begin(), present.end(), entry) != present.end()) continue;
    addition.append(entry);
    addition.push_back('\n');
  }
  if (addition.empty()) return;
  if (!text.empty() && !text.ends_with('\n')) addition.insert(addition.begin(), '\n');

  // Appending only: what the file held stays as it was, byte for byte.
  auto opened = open_project_file(place, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!opened) {
    log::warn("[WorktreeManager] Leaving {} unchanged: {}", path_text(file), opened.error().reason);
    return;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    [[maybe_unused]] auto written = ::write(opened->get(), addition.data(), addition.size());
  }
}

}  // namespace

WorktreeManager::WorktreeManager(fs::path repo_root, WorktreeManagerOptions options)
    : repo_root_(std::move(repo_root)),
      git_(repo_root_, options.git, local_git(options.cancel)),
      tracker_(std::make_shared<ResourceTracker>()),
      options_(options) {}

std::vector<std::string_view> workflow_gitignore_entries() {
  return {kIgnoreEntries.begin(), kIgnoreEntries.end()};
}

std::string WorktreeManager::sanitize_name(std::string_view task_id) {
  return "task_" + sanitize_component(task_id);
}

void WorktreeManager::ensure_gitignore() const { ensure_gitignore_at(repo_root_); }

boost::asio::awaitable<WorktreeResult<WorktreeCommit>> WorktreeManager::commit_worktree_changes(
    fs::path worktree, std::string task_id) const {
  // git walks up from a folder that is no worktree of its own and would
  // stage and commit the user's checkout instead. The same git run says
  // where HEAD is.
  auto heading = worktree_head(worktree);
  Result<WorktreeHead> head = co_await std::move(heading);
  if (!head) {
    // No commit yet is no refusal; anything else is.
    auto confirming = confirm_own_worktree(worktree);
    VoidResult own = co_await std::move(confirming);
    if (!own) {
      co_return Fail(WorktreeError::validation_failed("Not committing for task " + task_id + ": " +
                                                      own.error()));
    }
  }
  GitExecutor git(worktree, options_.git, local_git(options_.cancel));

  // The work check's own status: every new file counts, whatever the
  // user's status.showUntrackedFiles, and so does a submodule's.
  std::vector<std::string> status_args{"status", "--porcelain", "-z", "--untracked-files=all",
                                       "--ignore-submodules=none"};
  auto status = co_await git.execute(std::move(status_args));
  if (!status) co_return Fail(std::move(status.error()));
  // The untracked node_modules link (the one creation makes) is no work and
  // is never staged; a link the project tracks is work like any file.
  bool modules_link = false;
  const bool dirty =
      !status_without_modules_link(*status, is_link(worktree / "node_modules"), modules_link)
           .empty();
  std::vector<std::string> pathspecs;
  if (modules_link) pathspecs.emplace_back(kExcludeNodeModules);
  // A repository of its own in the worktree (a clone the agent made) would
  // be committed as a bare gitlink naming a commit that lives only in the
  // folder: it is left out, and the work check names it.
  auto finding = [worktree, listing = *status] {
    return untracked_repositories(worktree, listing);
  };
  for (const std::string& repo : co_await run_blocking(std::move(finding))) {
    log::warn(
        "[WorktreeManager] {} in the worktree of task {} is a git repository of its own, "
        "not a submodule: not committed",
        lossy_utf8(repo), task_id);
    pathspecs.push_back(excluding_pathspec(repo));
  }
  std::string decoded = lossy_utf8(*status);
  std::replace(decoded.begin(), decoded.end(), '\0', '\n');
  const std::string status_text(trim_unicode(decoded));

  const std::string line =
      fmt::format("[WorktreeManager:commit] task={} worktree={} dirty={} status={}\n", task_id,
                  path_text(worktree), dirty, debug_quote(status_text));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  if (!dirty) {
    log::info("[WorktreeManager] Nothing to commit for task {}", task_id);
    co_return WorktreeCommit{false, head ? std::optional<WorktreeHead>(*head) : std::nullopt};
  }
  auto added = co_await git.add_all(std::move(pathspecs));
  if (!added) co_return Fail(std::move(added.error()));
  // A submodule's own uncommitted changes show in the status, yet git stages
  // nothing for them: nothing is committed then, and the work check names
  // what is left outside a commit.
  std::vector<std::string> staged_args{
      "diff", "--cached", "--name-only", "-z", "--ignore-submodules=none", "--no-ext-diff"};
  auto staged = co_await git.execute(std::move(staged_args));
  if (!staged) co_return Fail(std::move(staged.error()));
  if (staged->empty()) {
    log::info("[WorktreeManager] Nothing git can stage for task {}", task_id);
    co_return WorktreeCommit{false, std::nullopt};
  }
  // The user's diff.ignoreSubmodules would make git refuse a commit whose
  // only change is a submodule's new commit.
  std::vector<std::string> commit_args{"-c", "diff.ignoreSubmodules=none", "commit", "-m",
                                       "chore: agent changes for task " + task_id};
  auto committed = co_await git.execute(std::move(commit_args));
  if (!committed) co_return Fail(std::move(committed.error()));
  log::info("[WorktreeManager] Auto-committed changes for task {}", task_id);
  co_return WorktreeCommit{true, std::nullopt};
}

namespace {

boost::asio::awaitable<void> ensure_gitignore_off_thread(fs::path root) {
  auto gitignore = [root] {
    ensure_gitignore_at(root);
    return 0;
  };
  co_await run_blocking(std::move(gitignore));
}

// Nothing at the place: nothing to clear, and an empty report (a stale
// record of git's is pruned by the add when it gets in the way).
boost::asio::awaitable<DoorResult<DoorReport>> clear_task_worktree_place(fs::path root,
                                                                         fs::path worktree,
                                                                         DropStep clear) {
  auto looking = [worktree] { return entry_exists(worktree); };
  if (!co_await run_blocking(std::move(looking))) co_return DoorReport{};
  auto clearing = door_remove_worktree(root, worktree, std::move(clear));
  co_return co_await std::move(clearing);
}

boost::asio::awaitable<void> link_task_node_modules(fs::path root, fs::path worktree) {
  auto link_node_modules = [root, worktree] {
    const fs::path source = fs::absolute(root / "node_modules");
    const fs::path link = worktree / "node_modules";
    std::error_code ec;
    if (fs::exists(source, ec) && fs::exists(worktree / "package.json", ec) &&
        !fs::exists(link, ec)) {
      fs::create_symlink(source, link, ec);  // a failed link is no failure of the creation
    }
    return 0;
  };
  co_await run_blocking(std::move(link_node_modules));
}

void append_kept(std::vector<KeptWork>* kept, const std::vector<KeptWork>& more) {
  if (kept) kept->insert(kept->end(), more.begin(), more.end());
}

// Whatever an earlier run left at the worktree's place goes first, once
// the work it holds, and the work on the branch that -B resets, is kept.
// What it keeps is reported even when a later part fails.
boost::asio::awaitable<VoidResult> make_room_for_task_worktree(
    fs::path root, fs::path worktree, std::string branch, std::string task_id,
    std::optional<std::string> start_point, DropStep step, std::vector<KeptWork>* kept,
    std::optional<fs::path>* moved_aside) {
  const std::string worktree_text = path_text(worktree);
  std::optional<SavedChanges> saved;
  auto keeping = keep_task_work(root, worktree, branch, task_id, start_point, &saved);
  Result<std::vector<KeptWork>> kept_now = co_await std::move(keeping);
  if (!kept_now) {
    co_return Err("Could not keep the earlier work of task " + task_id + " before replacing " +
                  worktree_text + ": " + kept_now.error());
  }
  append_kept(kept, *kept_now);

  // The changes the keeping above saved are not taken again.
  DropStep clear = std::move(step);
  clear.saved = std::move(saved);
  auto clearing = clear_task_worktree_place(root, worktree, std::move(clear));
  DoorResult<DoorReport> cleared = co_await std::move(clearing);
  if (!cleared) {
    co_return Err("Could not clear the place of task " + task_id + "'s worktree " + worktree_text +
                  ": " + cleared.error().message);
  }
  append_kept(kept, cleared->kept);
  if (cleared->moved_aside && moved_aside) *moved_aside = *cleared->moved_aside;
  co_return VoidResult{};
}

}  // namespace

boost::asio::awaitable<WorktreeResult<std::string>> WorktreeManager::create_task_worktree(
    std::string task_id, std::string plan_id, std::optional<std::string> start_point,
    std::vector<KeptWork>* kept, std::optional<fs::path>* moved_aside) const {
  const fs::path root = repo_root_;
  auto ensuring = ensure_gitignore_off_thread(root);
  co_await std::move(ensuring);

  const std::string plan = sanitize_component(plan_id);
  const std::string dir_name = sanitize_name(task_id);
  const std::string branch = "worktree/" + plan + "/" + dir_name;
  const fs::path worktree = repo_root_ / "worktrees" / plan / dir_name;
  const std::string worktree_text = path_text(worktree);

  const UtcTime now = now_utc();
  TrackedWorktree info{plan_id, task_id, worktree_text, branch, now, now, WorktreeStatus::Creating};
  if (auto registered = tracker_->register_worktree(std::move(info)); !registered) {
    co_return Fail(std::move(registered.error()));
  }

  DropStep step{"the relaunch of task " + task_id, {}, {}, options_.cancel};
  step.limit = options_.git_limit;
  auto making_room = make_room_for_task_worktree(root, worktree, branch, task_id, start_point, step,
                                                 kept, moved_aside);
  if (VoidResult room = co_await std::move(making_room); !room) {
    tracker_->unregister_worktree(worktree_text);
    co_return Fail(WorktreeError::creation_failed(room.error()));
  }

  if (auto st = tracker_->update_status(worktree_text, WorktreeStatus::Creating); !st) {
    co_return Fail(std::move(st.error()));
  }

  auto adding = door_add_worktree(root, worktree, branch, start_point, step);
  DoorResult<DoorReport> added = co_await std::move(adding);
  if (!added) {
    if (auto st = tracker_->update_status(worktree_text, WorktreeStatus::Failed); !st) {
      co_return Fail(std::move(st.error()));
    }
    tracker_->unregister_worktree(worktree_text);
    co_return Fail(
        WorktreeError::creation_failed("Failed to create worktree: " + added.error().message));
  }
  append_kept(kept, added->kept);
  if (auto st = tracker_->update_status(worktree_text, WorktreeStatus::Active); !st) {
    co_return Fail(std::move(st.error()));
  }
  log::info("[WorktreeManager] Created {} (branch: {}, start_point: {})", worktree_text, branch,
            debug_optional(start_point));

  auto linking = link_task_node_modules(root, worktree);
  co_await std::move(linking);
  co_return worktree_text;
}

boost::asio::awaitable<Result<DoorReport>> WorktreeManager::remove_worktree_directory(
    std::string task_id, fs::path path, DropCheck check, KeptNotice kept) const {
  DropStep step{"the clean-up of task " + task_id, std::move(check), std::move(kept)};
  step.limit = options_.git_limit;
  auto removing = door_remove_worktree(repo_root_, path, std::move(step));
  DoorResult<DoorReport> removed = co_await std::move(removing);
  if (!removed) {
    log::warn("[WorktreeManager] Worktree {} of task {} is left in place: {}", path_text(path),
              task_id, removed.error().message);
    co_return Err(std::move(removed.error().message));
  }
  if (!removed->empty()) {
    log::warn("[WorktreeManager] Removed worktree {} of task {}; its work is {}", path_text(path),
              task_id, removed->describe());
  }
  co_return std::move(*removed);
}

boost::asio::awaitable<WorktreeResult<void>> WorktreeManager::cleanup_task_worktree(
    std::string task_id, fs::path path, DropCheck check, KeptNotice kept, DoorReport* saved) const {
  const std::string key = path_text(path);
  auto lock = tracker_->get_cleanup_lock(key);
  auto guard = co_await lock->lock();

  log::info("[WorktreeManager] Cleaning up worktree for task {}: {}", task_id, key);
  (void)tracker_->update_status(key, WorktreeStatus::Cleanup);
  const std::string branch = task_branch_of_worktree(path);

  auto removing = remove_worktree_directory(task_id, path, check, kept);
  Result<DoorReport> removed = co_await std::move(removing);
  if (!removed) {
    co_return Fail(WorktreeError::cleanup_failed("Could not remove the worktree " + key + ": " +
                                                 removed.error()));
  }
  if (saved) *saved = *removed;

  DropStep step{"the clean-up of task " + task_id, std::move(check), std::move(kept)};
  step.limit = options_.git_limit;
  std::string last_error;
  bool deleted = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto deleting = door_delete_branch(repo_root_, branch, step);
    DoorResult<DoorReport> run = co_await std::move(deleting);
    if (run) {
      // A branch that is already gone (the task's merge removed it, or an
      // earlier clean-up did) counts as deleted.
      log::info("[WorktreeManager] Deleted branch (attempt {}): {}", attempt + 1, branch);
      if (!run->empty()) {
        log::warn("[WorktreeManager] The work on branch {} is {}", branch, run->describe());
        if (saved) saved->kept.insert(saved->kept.end(), run->kept.begin(), run->kept.end());
      }
      deleted = true;
      break;
    }
    last_error = run.error().message;
    // Only the step itself may pass on a retry; a refusal or a failed save
    // stays as it is, and so does a step its limit ended.
    if (run.error().kind != DoorError::Kind::step_failed || run.error().ended) break;
    log::warn("[WorktreeManager] branch -D attempt {} for {} failed: {}", attempt + 1, branch,
              last_error);
    (void)co_await git_.worktree_prune();
    co_await sleep_for(options_.branch_delete_pause * (1 << attempt));
  }
  if (!deleted) {
    co_return Fail(WorktreeError::cleanup_failed("Failed to delete branch " + branch +
                                                 " after retries: " + last_error));
  }

  co_await cleanup_parent_directories(path);
  tracker_->unregister_worktree(key);
  log::info("[WorktreeManager] Worktree cleanup complete for task {}: {}", task_id, key);
  co_return WorktreeResult<void>{};
}

boost::asio::awaitable<Result<PutAwayWorktree>> WorktreeManager::remove_task_worktree_keep_branch(
    std::string task_id, fs::path path, DropCheck check, KeptNotice kept) const {
  const std::string key = path_text(path);
  auto lock = tracker_->get_cleanup_lock(key);
  auto guard = co_await lock->lock();

  log::info("[WorktreeManager] Removing worktree for task {}, keeping its branch: {}", task_id,
            key);
  (void)tracker_->update_status(key, WorktreeStatus::Cleanup);
  PutAwayWorktree out{task_branch_of_worktree(path), {}};
  auto removing = remove_worktree_directory(task_id, path, std::move(check), std::move(kept));
  Result<DoorReport> removed = co_await std::move(removing);
  if (!removed) co_return Err(removed.error());
  out.kept = std::move(*removed);
  co_await cleanup_parent_directories(path);
  tracker_->unregister_worktree(key);
  co_return out;
}

boost::asio::awaitable<void> WorktreeManager::cleanup_parent_directories(fs::path path) const {
  auto tidy = [path] {
    if (!path.has_relative_path()) return 0;
    fs::path worktree = path.has_filename() ? path : path.parent_path();
    const fs::path plan = worktree.parent_path();
    if (plan.empty() || plan == worktree) return 0;
    if (directory_is_empty(plan)) {
      if (auto removed = remove_empty_directory(plan)) {
        log::info("[WorktreeManager] Removed empty plan directory: {}", path_text(plan));
      } else {
        log::warn("[WorktreeManager] Failed to remove plan directory {}: {}", path_text(plan),
                  removed.error());
      }
    }
    const fs::path top = plan.parent_path();
    if (top.empty() || top == plan || top.filename() != "worktrees") return 0;
    if (entry_exists(top) && directory_is_empty(top)) {
      if (auto removed = remove_empty_directory(top)) {
        log::info("[WorktreeManager] Removed empty worktrees root: {}", path_text(top));
      } else {
        log::warn("[WorktreeManager] Failed to remove worktrees root {}: {}", path_text(top),
                  removed.error());
      }
    }
    return 0;
  };
  co_await run_blocking(std::move(tidy));
}

boost::asio::awaitable<TaskWorktreeCreation> create_task_worktree_keeping_work(
    fs::path repo_root, std::string task_id, std::string plan_id,
    std::optional<std::string> start_point, WorktreeManagerOptions options) {
  auto refused = [](std::string message) {
    return TaskWorktreeCreation{Err(std::move(message)), {}, {}};
  };
  if (auto r = refuse_nul(repo_root.native(), "Repository path"); !r) co_return refused(r.error());
  if (auto r = refuse_nul(task_id, "Task id"); !r) co_return refused(r.error());
  if (auto r = refuse_nul(plan_id, "Plan id"); !r) co_return refused(r.error());
  if (sanitize_component(plan_id).empty()) co_return refused("Plan id is empty");
  if (start_point) {
    auto checked = co_await check_branch_name(repo_root.native(), *start_point);
    if (!checked) co_return refused("Invalid start point: " + checked.error());
  }

  // This process's creations go side by side (git adds distinct worktrees
  // and branches at once); another process's wait for them all.
  auto lock = co_await share_repo_mutation_lock(repo_root, options.lock, options.cancel);
  if (!lock) co_return refused(lock.error());
  WorktreeManager manager(repo_root, options);
  TaskWorktreeCreation out{Err(std::string()), {}, {}};
  auto creating = manager.create_task_worktree(std::move(task_id), std::move(plan_id),
                                               std::move(start_point), &out.kept, &out.moved_aside);
  auto created = co_await std::move(creating);
  if (created) {
    out.path = std::move(*created);
  } else {
    out.path = Err(created.error().display());
  }
  co_return out;
}

boost::asio::awaitable<Result<std::string>> create_worktree(fs::path repo_root, std::string task_id,
                                                            std::string plan_id,
                                                            std::optional<std::string> start_point,
                                                            WorktreeManagerOptions options) {
  auto creating =
      create_task_worktree_keeping_work(std::move(repo_root), std::move(task_id),
                                        std::move(plan_id), std::move(start_point), options);
  TaskWorktreeCreation created = co_await std::move(creating);
  co_return std::move(created.path);
}

boost::asio::awaitable<VoidResult> remove_worktree(fs::path repo_root, std::string task_id,
                                                   fs::path worktree_path,
                                                   WorktreeManagerOptions options, DropCheck check,
                                                   KeptNotice kept, DoorReport* saved) {
  if (auto r = refuse_nul(repo_root.native(), "Repository path"); !r) co_return Err(r.error());
  if (auto r = refuse_nul(worktree_path.native(), "Worktree path"); !r) co_return Err(r.error());
  WorktreeManager manager(std::move(repo_root), options);
  auto cleaned = co_await manager.cleanup_task_worktree(
      std::move(task_id), std::move(worktree_path), std::move(check), std::move(kept), saved);
  if (!cleaned) {
    std::string message = "Centralized cleanup failed: " + cleaned.error().display();
    log::warn("[Worktree] {}", message);
    co_return Err(std::move(message));
  }
  co_return VoidResult{};
}

boost::asio::awaitable<Result<PutAwayWorktree>> remove_worktree_keep_branch(
    fs::path repo_root, std::string task_id, fs::path worktree_path, WorktreeManagerOptions options,
    DropCheck check, KeptNotice kept) {
  if (auto r = refuse_nul(repo_root.native(), "Repository path"); !r) co_return Err(r.error());
  if (auto r = refuse_nul(worktree_path.native(), "Worktree path"); !r) co_return Err(r.error());
  WorktreeManager manager(std::move(repo_root), options);
  auto removing = manager.remove_task_worktree_keep_branch(
      std::move(task_id), std::move(worktree_path), std::move(check), std::move(kept));
  co_return co_await std::move(removing);
}

boost::asio::awaitable<Result<WorktreeCommit>> commit_task_worktree_changes(std::string worktree,
                                                                            std::string task_id,
                                                                            CancelToken cancel) {
  if (auto r = refuse_nul(worktree, "Worktree path"); !r) co_return Err(r.error());
  WorktreeManagerOptions options;
  options.cancel = std::move(cancel);
  WorktreeManager manager(extract_repo_root_from_worktree(worktree), options);
  auto committed = co_await manager.commit_worktree_changes(worktree, std::move(task_id));
  if (!committed) {
    // git's own words go with the step that failed.
    const WorktreeError& error = committed.error();
    co_return Err(error.cause() ? error.display() + ": " + *error.cause() : error.display());
  }
  co_return *committed;
}

boost::asio::awaitable<Result<bool>> commit_worktree_changes(std::string worktree,
                                                             std::string task_id,
                                                             CancelToken cancel) {
  auto committing =
      commit_task_worktree_changes(std::move(worktree), std::move(task_id), std::move(cancel));
  Result<WorktreeCommit> committed = co_await std::move(committing);
  if (!committed) co_return Err(committed.error());
  co_return committed->committed;
}

}  // namespace velkor::git
