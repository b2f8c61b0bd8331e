// The door's put-back of what a merge of the system's wrote into a user's
// checkout (work_door.h): after a merge that failed and whose undo failed
// too (a full disk fails both), and for a merge a process left unfinished.
// Only the paths the merge writes (merge_writes.h) are touched, and of
// those only what holds the merge's content — or, for a left merge, a
// path that holds it besides the user's, which the door has saved first;
// or a file the failed merge or its undo wrote and left cut short.
//
// A path goes back in three steps, ordered so that a full disk lets them
// through: the files the merge added are removed (which frees space), the
// index entries are put back in one `update-index`, then the files that
// were there before are written again from the index (`checkout-index`,
// which writes no index).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// How often a put-back short of space looks again.
constexpr std::chrono::milliseconds kPutBackSpacePoll{200};

// Which parts of a path of the merge go back.
struct PutBackChoice {
  std::vector<std::size_t> index;  // index entries put back as before
  std::vector<std::size_t> file;   // working files put back as before
  std::vector<std::size_t> paths;  // every path touched
  std::vector<std::size_t> users;  // of those, the ones holding the user's content too
};

enum class PutBackRule {
  merge_only,  // only what holds the merge's content; a path whose index is the user's stays
  whole_path,  // a path holding the merge's content goes back whole
};

// `cut_short`: the paths (by index) whose working file the merge or its
// undo wrote (since the stamps were taken); one left with content of
// neither side goes back too. With `only_written`, a path goes back only
// when its file was written since or its index entry is the merge's.
PutBackChoice choose_put_back(const std::vector<PathHolding>& holdings, PutBackRule rule,
                              const std::vector<bool>& cut_short = {}, bool only_written = false) {
  PutBackChoice choice;
  for (std::size_t i = 0; i < holdings.size(); ++i) {
    const PathHolding& h = holdings[i];
    const bool written = i < cut_short.size() && cut_short[i];
    if (only_written && !written && h.index != Holding::merge) continue;
    if (written && h.index != Holding::other && h.file == Holding::other) {
      if (h.index == Holding::merge) choice.index.push_back(i);
      choice.file.push_back(i);
      choice.paths.push_back(i);
      continue;
    }
    if (h.index != Holding::merge && h.file != Holding::merge) continue;
    if (rule == PutBackRule::merge_only) {
      // A file goes back from the index: only over an index of the merge's
      // or as before.
      if (h.index == Holding::other) continue;
      if (h.index == Holding::merge) choice.index.push_back(i);
      if (h.file == Holding::merge) choice.file.push_back(i);
    } else {
      if (h.index != Holding::before) choice.index.push_back(i);
      if (h.file != Holding::before) choice.file.push_back(i);
      if (h.index == Holding::other || h.file == Holding::other) choice.users.push_back(i);
    }
    choice.paths.push_back(i);
  }
  return choice;
}

// Removes the file at `path` under `top` (a link itself, never its
// target) and the folders it leaves empty; nothing when it is absent or a
// folder. Runs on the blocking pool.
VoidResult remove_added_file(const fs::path& top, const std::string& path) {
  const fs::path file = top / path;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Err("cannot look at " + path_text(file) + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Err("cannot remove " + path_text(file) + ": " + errno_text(errno));
  }
  for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::rmdir((top / dir).c_str()) != 0) break;
  }
  return {};
}

std::string zero_oid(const MergeWrites& writes) {
  for (const MergeWrite& write : writes.paths) {
    for (const auto* entry : {&write.before, &write.merged}) {
      if (*entry) return std::string((*entry)->oid.size(), '0');
    }
  }
  return std::string(40, '0');
}

// Puts back what `choice` names in `dir`.
asio::awaitable<VoidResult> apply_put_back(fs::path dir, const MergeWrites& writes,
                                           const PutBackChoice& choice) {
  // The files the merge added go first: that frees the space the rest
  // may need.
  std::vector<std::string> added;
  std::string restore_files;
  for (std::size_t i : choice.file) {
    const MergeWrite& write = writes.paths[i];
    if (!write.before) {
      added.push_back(write.path);
    } else if (write.before->mode != "160000") {
      restore_files += write.path;
      restore_files.push_back('\0');
    }
  }
  if (!added.empty()) {
    auto removing = [dir, added]() -> VoidResult {
      for (const std::string& path : added) {
        if (VoidResult removed = remove_added_file(dir, path); !removed) return removed;
      }
      return {};
    };
    VoidResult removed = co_await run_blocking(std::move(removing));
    if (!removed) co_return removed;
  }
  if (!choice.index.empty()) {
    const std::string zero = zero_oid(writes);
    std::string entries;
    for (std::size_t i : choice.index) {
      const MergeWrite& write = writes.paths[i];
      entries += write.before ? write.before->mode + " " + write.before->oid : "0 " + zero;
      entries += '\t';
      entries += write.path;
      entries.push_back('\0');
    }
    auto args = in_dir(dir, {"update-index", "-z", "--index-info"});
    auto run = co_await run_git(std::move(args), local_git(), std::move(entries));
    if (!run)
      co_return Err("git update-index could not be started: " + start_error_text(run.error()));
    if (!run->status.success()) {
      co_return Err("git update-index failed: " + trimmed_git_text(failure_words(*run)));
    }
  }
  if (!restore_files.empty()) {
    auto args = in_dir(dir, {"checkout-index", "-f", "-z", "--stdin"});
    auto run = co_await run_git(std::move(args), local_git(), std::move(restore_files));
    if (!run) {
      co_return Err("git checkout-index could not be started: " + start_error_text(run.error()));
    }
    if (!run->status.success()) {
      co_return Err("git checkout-index failed: " + trimmed_git_text(failure_words(*run)));
    }
  }
  co_return VoidResult{};
}

// Below this much free space a failed write is taken for want of space:
// git does not always say why it could not write (`Unable to write new
// index file`).
constexpr std::uint64_t kPutBackLowSpace = 256 * 1024;

// Whether a failure in `dir` is one more space would mend.
bool short_of_space(const fs::path& dir, std::string_view text) {
  for (std::string_view words :
       {"No space left", "Out of diskspace", "Disk quota exceeded", "ENOSPC"}) {
    if (text.find(words) != std::string_view::npos) return true;
  }
  struct statvfs fs_info {};
  if (::statvfs(dir.c_str(), &fs_info) != 0) return false;
  return static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize < kPutBackLowSpace;
}

std::vector<std::string> paths_of(const MergeWrites& writes, const std::vector<std::size_t>& at) {
  std::vector<std::string> out;
  out.reserve(at.size());
  for (std::size_t i : at) out.push_back(writes.paths[i].path);
  return out;
}

std::string put_back_paths_text(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ", ";
    out += lossy_utf8(path);
  }
  return out;
}

std::optional<PathStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return PathStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// Which paths of `writes` were written since `stamps` was taken.
std::vector<bool> written_since(const fs::path& dir, const MergeWrites& writes,
                                const PathStamps& stamps) {
  std::vector<bool> out(writes.paths.size(), false);
  for (std::size_t i = 0; i < writes.paths.size(); ++i) {
    auto found = stamps.find(writes.paths[i].path);
    if (found == stamps.end()) continue;
    out[i] = stamp_of(dir / writes.paths[i].path) != found->second;
  }
  return out;
}

}  // namespace

PathStamps stamp_paths(const fs::path& dir, const std::vector<std::string>& paths) {
  PathStamps out;
  for (const std::string& path : paths) out[path] = stamp_of(dir / path);
  return out;
}

namespace {

// What a failed step that wrote into the checkout `dir` is called in the
// log, and how its writes are told.
struct FailedStep {
  std::string_view name;  // "merge", "checkout"
  std::string before;     // HEAD, where the step began
  std::string source;     // the commit it brought in
  // What it writes, noted before it ran; worked out again from `before`
  // and `source` at each look when none.
  std::optional<MergeWrites> noted;
  bool only_written = false;  // see choose_put_back
};

asio::awaitable<PutBack> put_back_after(fs::path dir, FailedStep step,
                                        std::chrono::milliseconds wait_for_space,
                                        PathStamps stamps) {
  const std::string& before = step.before;
  const std::string& source = step.source;
  PutBack out;
  const auto deadline = std::chrono::steady_clock::now() + wait_for_space;
  bool told = false;
  bool applied_once = false;
  std::vector<std::string> left;
  for (;;) {
    std::string failure;
    Result<std::optional<MergeWrites>> writes = step.noted;
    if (!step.noted) {
      auto working_out = work_out_merge_writes(dir, before, source);
      writes = co_await std::move(working_out);
    }
    if (writes && !*writes) {
      out.error = "the merge's commits are gone: what it wrote cannot be told apart";
      co_return out;
    }
    if (writes) {
      auto comparing = compare_with_merge(dir, **writes);
      Result<std::vector<PathHolding>> holdings = co_await std::move(comparing);
      if (holdings) {
        auto looking = [dir, &writes = **writes, &stamps] {
          return written_since(dir, writes, stamps);
        };
        const std::vector<bool> cut_short = co_await run_blocking(std::move(looking));
        const PutBackChoice choice =
            choose_put_back(*holdings, PutBackRule::merge_only, cut_short, step.only_written);
        left = paths_of(**writes, choice.paths);
        if (choice.paths.empty()) {
          if (!out.put_back.empty()) {
            git_log().info("Put back what the failed {} wrote in {}: {}", step.name, path_text(dir),
                           put_back_paths_text(out.put_back));
          }
          co_return out;
        }
        if (applied_once) {
          // A put-back that went through and changed nothing: looking
          // again would not help.
          out.left = std::move(left);
          out.error = "they still hold the merge's content after they were put back";
          co_return out;
        }
        auto applying = apply_put_back(dir, **writes, choice);
        VoidResult applied = co_await std::move(applying);
        if (applied) {
          applied_once = true;
          for (std::string& path : left) {
            if (std::find(out.put_back.begin(), out.put_back.end(), path) == out.put_back.end()) {
              out.put_back.push_back(path);
            }
          }
          continue;
        }
        failure = applied.error();
      } else {
        failure = holdings.error();
      }
    } else {
      failure = writes.error();
    }
    if (!short_of_space(dir, failure) || std::chrono::steady_clock::now() >= deadline) {
      out.left = std::move(left);
      out.error = std::move(failure);
      co_return out;
    }
    if (!told) {
      told = true;
      git_log().warn(
          "No space to put back what the failed {} wrote in {} ({}); waiting up to {} s for "
          "space",
          step.name, path_text(dir), failure,
          std::chrono::duration_cast<std::chrono::seconds>(wait_for_space).count());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kPutBackSpacePoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The commit `rev` names in `dir`; none when it names none or git cannot
// say.
asio::awaitable<std::optional<std::string>> commit_of_rev(fs::path dir, std::string rev) {
  auto args =
      in_dir(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return std::nullopt;
  const std::string commit = trimmed_git_text(run->out);
  if (commit.empty()) co_return std::nullopt;
  co_return commit;
}

// Where HEAD of `dir` stands: its ref ("" when detached) and its commit.
struct HeadPlace {
  std::string ref;
  std::optional<std::string> commit;
  friend bool operator==(const HeadPlace&, const HeadPlace&) = default;
};

asio::awaitable<HeadPlace> head_place(fs::path dir) {
  HeadPlace place;
  auto args = in_dir(dir, {"symbolic-ref", "--quiet", "HEAD"});
  auto run = co_await run_git(std::move(args), local_git());
  if (run && run->status.success()) place.ref = trimmed_git_text(run->out);
  auto naming = commit_of_rev(dir, "HEAD");
  place.commit = co_await std::move(naming);
  co_return place;
}

}  // namespace

asio::awaitable<PutBack> put_back_failed_merge(fs::path dir, std::string before, std::string source,
                                               std::chrono::milliseconds wait_for_space,
                                               PathStamps stamps,
                                               std::optional<MergeWrites> noted) {
  auto putting_back = put_back_after(
      std::move(dir), FailedStep{"merge", std::move(before), std::move(source), std::move(noted)},
      wait_for_space, std::move(stamps));
  co_return co_await std::move(putting_back);
}

std::string CheckoutSwitch::left_text() const {
  if (put.error.empty()) return {};
  if (put.left.empty()) return "; what the checkout wrote could not be checked: " + put.error;
  return "; the checkout still holds what it wrote at " + put_back_paths_text(put.left) +
         " (they could not be put back: " + put.error + ")";
}

asio::awaitable<CheckoutSwitch> switch_checkout(fs::path dir, std::string target, bool detach,
                                                GitBound bound,
                                                std::chrono::milliseconds wait_for_space) {
  // What the switch writes and what stands there now, noted before it
  // runs: a full disk leaves no room to work anything out after.
  auto placing = head_place(dir);
  const HeadPlace before = co_await std::move(placing);
  auto naming = commit_of_rev(dir, target);
  const std::optional<std::string> goal = co_await std::move(naming);
  std::optional<MergeWrites> writes;
  PathStamps stamps;
  if (before.commit && goal && *before.commit != *goal) {
    auto working_out = work_out_switch_writes(dir, *before.commit, *goal);
    Result<MergeWrites> worked = co_await std::move(working_out);
    if (worked) {
      std::vector<std::string> paths;
      for (const MergeWrite& write : worked->paths) paths.push_back(write.path);
      auto stamping = [dir, paths = std::move(paths)] { return stamp_paths(dir, paths); };
      stamps = co_await run_blocking(std::move(stamping));
      writes = std::move(*worked);
    } else {
      git_log().warn("What a checkout of {} writes in {} cannot be noted: {}", lossy_utf8(target),
                     path_text(dir), worked.error());
    }
  }

  std::vector<std::string> args = in_dir(dir, {"checkout"});
  if (detach) args.emplace_back("--detach");
  args.push_back(target);
  args.emplace_back("--");
  // Awaited on a line of its own: g++ 12 mishandles a co_await inside a
  // braced initialiser.
  auto running = run_git(std::move(args), bound);
  CheckoutSwitch out;
  out.run = co_await std::move(running);
  if (!out.run || (out.run->status.success() && !out.run->ended_early()) || !writes) co_return out;
  // HEAD moved: the switch took place, whatever else failed.
  auto looking = head_place(dir);
  if (co_await std::move(looking) != before) co_return out;
  auto putting_back = put_back_after(
      dir, FailedStep{"checkout", *before.commit, *goal, std::move(writes), /*only_written=*/true},
      wait_for_space, std::move(stamps));
  out.put = co_await std::move(putting_back);
  if (!out.put.error.empty()) {
    git_log().warn("The failed checkout of {} left {} in {}: {}", lossy_utf8(target),
                   put_back_paths_text(out.put.left), path_text(dir), out.put.error);
  }
  co_return out;
}

asio::awaitable<DoorResult<MergeBackOut>> door_back_out_merge_writes(fs::path dir,
                                                                     MergeWrites writes,
                                                                     DropStep step) {
  MergeBackOut out;
  auto comparing = compare_with_merge(dir, writes);
  Result<std::vector<PathHolding>> holdings = co_await std::move(comparing);
  if (!holdings) co_return door_fail(DoorError::Kind::save_failed, holdings.error());
  const PutBackChoice choice = choose_put_back(*holdings, PutBackRule::whole_path);
  auto probing = ref_target(dir, "MERGE_HEAD");
  Result<std::optional<std::string>> merge_head = co_await std::move(probing);
  if (!merge_head) co_return door_fail(DoorError::Kind::save_failed, merge_head.error());
  if (choice.paths.empty() && !*merge_head) co_return out;

  auto preparing =
      check_top_and_save(dir, "Not backing out a merge in " + path_text(dir), step, out.report);
  DoorResult<std::vector<std::string>> saved = co_await std::move(preparing);
  if (!saved) co_return tl::unexpected(saved.error());
  auto applying = apply_put_back(dir, writes, choice);
  if (VoidResult applied = co_await std::move(applying); !applied) {
    co_return door_fail(DoorError::Kind::step_failed, applied.error());
  }
  if (*merge_head) {
    auto quitting = run_step(dir, {"merge", "--quit"});
    if (auto quit = co_await std::move(quitting); !quit) co_return tl::unexpected(quit.error());
  }
  out.put_back = paths_of(writes, choice.paths);
  out.users = paths_of(writes, choice.users);
  git_log().info("Backed out what the unfinished merge wrote in {} for {}: {}", path_text(dir),
                 step.reason,
                 out.put_back.empty() ? "nothing staged" : put_back_paths_text(out.put_back));
  co_return out;
}

}  // namespace velkor::git
