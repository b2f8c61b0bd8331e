// git's messages that the system decides on, in one place. git runs with
// LC_ALL=C (git_cmd.h), so these are its English texts whatever the user's
// language. Each matcher names the situation it recognises; callers never
// search git's output for text of their own.
//
// Pure functions over git's standard error (or output) as read.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace velkor::git::texts {

namespace detail {
inline bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
}  // namespace detail

// A merge refused because tracked files with local changes are in its way
// ("Your local changes to the following files would be overwritten by
// merge").
inline bool local_changes_block_merge(std::string_view text) {
  return detail::holds(text, "Your local changes") && detail::holds(text, "overwritten by merge");
}

// A merge refused because untracked files are where it adds files
// ("The following untracked working tree files would be overwritten by
// merge"); the paths follow, one a line.
inline constexpr std::string_view kUntrackedBlockMerge =
    "untracked working tree files would be overwritten by merge";
inline bool untracked_files_block_merge(std::string_view text) {
  return detail::holds(text, kUntrackedBlockMerge);
}

// A checkout or merge refused because files (local changes or untracked
// files) are in its way: "… would be overwritten by checkout:" or "… by
// merge:", the paths on the lines after it.
inline constexpr std::string_view kWouldBeOverwrittenBy = "would be overwritten by";
inline bool files_in_the_way(std::string_view text) {
  return detail::holds(text, "would be overwritten");
}

// The lines that close (or stand around) a list of paths in such a
// message: "Please commit your changes…", "Aborting", "error: …",
// "hint: …", and merge's own "Merge with strategy … failed.".
inline bool is_path_list_end(std::string_view line) {
  return line.starts_with("Please") || line.starts_with("Aborting") || line.starts_with("error:") ||
         line.starts_with("hint:");
}
inline bool is_merge_strategy_line(std::string_view line) { return line.starts_with("Merge"); }

// A commit with nothing staged ("nothing to commit, working tree clean",
// "nothing added to commit but untracked files present").
inline bool nothing_to_commit(std::string_view text) {
  return detail::holds(text, "nothing to commit") || detail::holds(text, "nothing added to commit");
}

// git found no repository at or above the folder it ran in ("fatal: not a
// git repository (or any of the parent directories): .git", also when it
// stopped at a file system boundary). Anything else that git refuses (a
// repository another user owns, a setting it does not know, a broken
// index) is no such answer.
inline bool no_repository_here(std::string_view text) {
  return detail::holds(text, "not a git repository");
}

// A failure that may pass on its own: a lock held by another git ("Unable
// to create '….lock': File exists", "could not lock config file …", "Lock
// file", "Index lock"), another git's worktree caught half made ("failed to
// read …/worktrees/<id>/commondir: Success": git read the file before its
// maker wrote it), a remote that could not be reached ("unable to access"),
// a time-out ("timed out"). Case-sensitive.
inline constexpr std::array<std::string_view, 7> kTransientTexts = {
    "Lock file",          "Index lock",          "unable to access",
    "timed out",          ".lock': File exists", "could not lock config file",
    "/commondir: Success"};
inline bool transient_failure(std::string_view text) {
  return std::any_of(kTransientTexts.begin(), kTransientTexts.end(),
                     [&](std::string_view t) { return detail::holds(text, t); });
}

}  // namespace velkor::git::texts
