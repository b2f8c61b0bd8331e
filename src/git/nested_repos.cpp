#include "git/nested_repos.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "git/git_executor.h"
#include "git/gitlinks.h"
#include "git/repo_queries.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> untracked_repositories(const fs::path& top, std::string_view status) {
  std::vector<std::string> out;
  for (const std::string_view entry : split_nul_entries(status)) {
    if (!entry.starts_with("?? ") || !entry.ends_with('/') || entry.size() < 5) continue;
    const std::string path(entry.substr(3, entry.size() - 4));
    struct stat st {};
    if (::lstat((top / path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((top / path / ".git").c_str(), &st) == 0) out.push_back(path);
  }
  return out;
}

std::string excluding_pathspec(std::string_view path) {
  return ":(exclude,top,literal)" + std::string(path);
}

asio::awaitable<Result<std::vector<std::string>>> registered_submodule_paths(fs::path dir,
                                                                             CancelToken cancel) {
  std::vector<std::string> args{
      "-C",          dir.string(), "config",       "--file",
      ".gitmodules", "--null",     "--get-regexp", "^submodule\\..*\\.path$"};
  auto running = run_git(std::move(args), local_git(std::move(cancel)));
  auto run = co_await std::move(running);
  if (!run) co_return Err("git config could not be started: " + start_error_text(run.error()));
  std::vector<std::string> out;
  // 1: no .gitmodules, or nothing registered in it.
  if (run->status.code == 1 && !run->ended_early()) co_return out;
  if (!run->status.success()) {
    co_return Err("git config --file .gitmodules failed: " + trimmed_git_text(failure_words(*run)));
  }
  // "<key>\n<path>\0" per entry.
  for (const std::string_view entry : split_nul_entries(run->out)) {
    const std::size_t newline = entry.find('\n');
    if (newline != std::string_view::npos) out.emplace_back(entry.substr(newline + 1));
  }
  co_return out;
}

namespace {

// What one keep of nested repositories shares.
struct NestedKeep {
  fs::path worktree;
  fs::path common;  // the git folder the backups go to
  std::string name;
  std::string reason;
  CancelToken cancel;
  KeptNotice notice;
  std::vector<KeptWork>& kept;
  std::vector<std::string>& large;
};

// `path` as part of a ref name: each component made plain. A component
// the making plain changed gets a short hash of its bytes, so that "a b"
// and "a.b" keep their backups under names of their own (one name's
// backups are pruned to the newest few).
std::string ref_path(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('/');
    std::string plain = sanitize_component(part);
    if (plain != part) {
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (const unsigned char c : part) hash = (hash ^ c) * 1099511628211ull;
      char tag[10];
      std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(hash >> 32));
      plain += tag;
    }
    out += plain;
  }
  return out;
}

// HEAD's commit in `dir`; none on an unborn branch. Any other failure is
// an error, never read as no commit.
asio::awaitable<Result<std::optional<std::string>>> head_commit(fs::path dir, CancelToken cancel) {
  std::vector<std::string> args{"-C",       dir.string(), "rev-parse",
                                "--verify", "--quiet",    "HEAD^{commit}"};
  auto running = run_git(std::move(args), local_git(cancel));
  auto run = co_await std::move(running);
  if (!run) co_return Err("git rev-parse could not be started: " + start_error_text(run.error()));
  if (run->status.success()) co_return std::optional<std::string>(trimmed_git_text(run->out));
  if (run->status.code == 1 && trimmed_git_text(run->err).empty()) {
    co_return std::optional<std::string>();
  }
  co_return Err("git rev-parse HEAD failed: " + trimmed_git_text(failure_words(*run)));
}

// A ref of a nested repository to keep: the commit it leads to and its
// full name (bytes, as git wrote it).
struct RefTip {
  std::string commit;
  std::string ref;
};

// The refs of `dir` whose commits `tip` does not reach (every ref when
// there is no tip): an annotated tag peeled to its commit, a ref whose
// object is no commit left out. refs/stash is not among them: its whole
// reflog is `stash_entries`.
asio::awaitable<Result<std::vector<RefTip>>> refs_to_keep(fs::path dir,
                                                          std::optional<std::string> tip,
                                                          CancelToken cancel) {
  // A ref name holds no space or newline (git refuses them).
  std::vector<std::string> args{
      "for-each-ref",
      "--format=%(objectname) %(objecttype) %(*objectname) %(*objecttype) %(refname)"};
  if (tip) args.push_back("--no-merged=" + *tip);
  auto listing = git_bytes(dir, std::move(args), local_git(cancel));
  Result<std::string> listed = co_await std::move(listing);
  if (!listed) co_return Err(listed.error());
  std::vector<RefTip> out;
  for (const std::string& line : answer_lines(*listed)) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (fields.size() < 4) {
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) break;
      fields.push_back(rest.substr(0, space));
      rest.remove_prefix(space + 1);
    }
    if (fields.size() < 4 || rest.empty() || rest == "refs/stash") continue;
    std::string commit;
    if (fields[1] == "commit") {
      commit = fields[0];
    } else if (fields[1] == "tag" && fields[3] == "commit") {
      commit = fields[2];
    } else if (fields[1] == "tag" && fields[3] == "tag") {
      // A tag of a tag: git peels it the rest of the way.
      auto peeling = resolve_ref(dir, std::string(fields[2]) + "^{commit}");
      std::optional<std::string> peeled = co_await std::move(peeling);
      if (!peeled) continue;
      commit = std::move(*peeled);
    } else {
      continue;
    }
    out.push_back({std::move(commit), std::string(rest)});
  }
  co_return out;
}

// Every entry of the stash of `dir`, newest (stash@{0}) first; none
// without a stash.
asio::awaitable<Result<std::vector<std::string>>> stash_entries(fs::path dir, CancelToken cancel) {
  auto listing =
      git_bytes(dir, {"rev-list", "--walk-reflogs", "--ignore-missing", "refs/stash", "--"},
                local_git(std::move(cancel)));
  Result<std::string> listed = co_await std::move(listing);
  if (!listed) co_return Err(listed.error());
  std::vector<std::string> out;
  for (std::string& line : answer_lines(*listed)) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  co_return out;
}

// One commit of a nested repository to keep, and how it is named.
struct NestedCommit {
  std::string commit;
  std::string name;   // the backup's name under refs/velkor-backup/
  std::string label;  // "repository vendor/lib", ", branch fix" appended for a branch
  bool uncommitted = false;
};

asio::awaitable<VoidResult> keep_nested_repository(const NestedKeep& keep, std::string path,
                                                   int depth);

// What `dir` (the repository at `path`) holds that must be kept: its
// snapshot or HEAD, the commit of each ref that does not reach, and every
// entry of its stash.
asio::awaitable<Result<std::vector<NestedCommit>>> commits_to_keep(const NestedKeep& keep,
                                                                   fs::path dir, std::string path,
                                                                   int depth) {
  std::vector<std::string> large;
  std::vector<std::string> inner;
  const std::string shown = path_text(fs::path(path));
  auto snapshotting = snapshot_checkout_changes(
      dir, "chore: uncommitted work in repository " + shown + ", kept before " + keep.reason, large,
      inner, keep.cancel);
  Result<std::optional<std::string>> snapshot = co_await std::move(snapshotting);
  if (!snapshot) co_return Err("could not save its uncommitted changes: " + snapshot.error());
  for (const std::string& file : large) keep.large.push_back(path + "/" + file);
  for (const std::string& repo : inner) {
    if (depth + 1 >= kSubmoduleDepthLimit) {
      co_return Err("repositories are nested deeper than " + std::to_string(kSubmoduleDepthLimit) +
                    " levels there");
    }
    auto keeping = keep_nested_repository(keep, path + "/" + repo, depth + 1);
    if (VoidResult kept = co_await std::move(keeping); !kept) co_return Err(kept.error());
  }

  auto heading = head_commit(dir, keep.cancel);
  Result<std::optional<std::string>> head = co_await std::move(heading);
  if (!head) co_return Err(head.error());
  const std::string base = keep.name + "/repos/" + ref_path(path);
  std::vector<NestedCommit> out;
  std::optional<std::string> tip = *snapshot ? *snapshot : *head;
  if (tip) out.push_back({*tip, base, "repository " + shown, snapshot->has_value()});

  auto listing = refs_to_keep(dir, tip, keep.cancel);
  Result<std::vector<RefTip>> refs = co_await std::move(listing);
  if (!refs) co_return Err("could not list its refs: " + refs.error());
  for (RefTip& r : *refs) {
    if (r.ref.starts_with("refs/heads/")) {
      const std::string branch = r.ref.substr(11);
      out.push_back({std::move(r.commit), base + "/branches/" + branch,
                     "repository " + shown + ", branch " + lossy_utf8(branch), false});
    } else {
      // Tags, remote-tracking refs, notes, anything else: under their full
      // name, which no branch's or the stash's backup name can take.
      out.push_back({std::move(r.commit), base + "/" + r.ref,
                     "repository " + shown + ", " + lossy_utf8(r.ref), false});
    }
  }
  auto stashing = stash_entries(dir, keep.cancel);
  Result<std::vector<std::string>> stashes = co_await std::move(stashing);
  if (!stashes) co_return Err("could not list its stash: " + stashes.error());
  for (std::size_t i = 0; i < stashes->size(); ++i) {
    const std::string n = std::to_string(i);
    out.push_back({std::move((*stashes)[i]), i == 0 ? base + "/stash" : base + "/stash/" + n,
                   "repository " + shown + (i == 0 ? ", stash" : ", stash@{" + n + "}"), false});
  }
  co_return out;
}

asio::awaitable<VoidResult> keep_nested_repository(const NestedKeep& keep, std::string path,
                                                   int depth) {
  const fs::path dir = keep.worktree / path;
  auto failed = [&](const std::string& why) {
    return Err("Could not keep the repository " + path_text(fs::path(path)) + " in " +
               path_text(keep.worktree) + ": " + why);
  };
  // git must work in that folder itself, never walk up into the worktree.
  // The answer is a path as bytes: a folder name of invalid UTF-8 or with
  // spaces at its ends stays itself.
  auto asking = git_bytes(dir, {"rev-parse", "--path-format=absolute", "--show-toplevel"},
                          local_git(keep.cancel));
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) co_return failed(answer.error());
  const fs::path top(answer_lines(*answer).front());
  if (resolved_as_far_as_exists(top) != resolved_as_far_as_exists(dir)) {
    co_return failed("git would work in " + path_text(top));
  }

  auto gathering = commits_to_keep(keep, dir, path, depth);
  Result<std::vector<NestedCommit>> commits = co_await std::move(gathering);
  if (!commits) co_return failed(commits.error());
  if (commits->empty()) co_return VoidResult{};

  // The commits come into the repository first (no ref of the fetch's
  // own), then each gets its backup ref.
  std::vector<std::string> args = local_commit_fetch(keep.common, dir);
  for (const NestedCommit& c : *commits) args.push_back(c.commit);
  auto fetching = run_git(std::move(args), local_git(keep.cancel));
  auto fetched = co_await std::move(fetching);
  if (!fetched)
    co_return failed("git fetch could not be started: " + start_error_text(fetched.error()));
  if (fetched->ended_early()) {
    co_return failed(ended_git_text("git fetch from " + path, *fetched, local_git(keep.cancel)));
  }
  if (!fetched->status.success()) {
    co_return failed("git fetch failed: " + trimmed_git_text(failure_words(*fetched)));
  }
  for (const NestedCommit& c : *commits) {
    auto backing_up = keep_backup_ref(keep.common, c.name, c.commit,
                                      "backup of " + c.label + " before " + keep.reason);
    Result<std::string> ref = co_await std::move(backing_up);
    if (!ref) co_return failed("could not keep commit " + c.commit + ": " + ref.error());
    git_log().warn("Kept {} of {}{} as {} before {}", c.commit, c.label,
                   c.uncommitted ? " (uncommitted changes included)" : "", *ref, keep.reason);
    keep.kept.push_back(KeptWork{c.label, *ref, c.commit, c.uncommitted});
    if (keep.notice) keep.notice(keep.kept.back());
  }
  co_return VoidResult{};
}

}  // namespace

namespace {

// Appends to `found` each folder at or below `dir` (relative `rel`) that
// holds a `.git`, not looking inside one; links are not followed.
void find_repositories(const fs::path& dir, const std::string& rel,
                       std::vector<std::string>& found) {
  struct stat st {};
  if (::lstat((dir / ".git").c_str(), &st) == 0) {
    found.push_back(rel);
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    find_repositories(it->path(), rel + "/" + name, found);
  }
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> repositories_in_ignored_folders(
    fs::path worktree, CancelToken cancel) {
  auto listing = git_bytes(worktree,
                           {"status", "--porcelain", "-z", "--ignored=traditional",
                            "--untracked-files=normal", "--no-renames"},
                           local_git(std::move(cancel)));
  Result<std::string> listed = co_await std::move(listing);
  if (!listed) co_return Err("could not list its ignored files: " + listed.error());
  std::vector<std::string> folders = ignored_folders_of(*listed);
  if (folders.empty()) co_return std::vector<std::string>{};
  auto walking = [worktree, folders = std::move(folders)] {
    return repositories_in_folders(worktree, folders);
  };
  co_return co_await run_blocking(std::move(walking));
}

std::vector<std::string> repositories_in_folders(const fs::path& worktree,
                                                 const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    struct stat st {};
    const fs::path dir = worktree / folder;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    find_repositories(dir, folder, found);
  }
  return found;
}

std::vector<std::string> ignored_folders_of(std::string_view status, std::string* rest) {
  std::vector<std::string> folders;
  if (rest != nullptr) rest->clear();
  const std::vector<std::string_view> entries = split_nul_entries(status);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = entries[i];
    if (entry.starts_with("!! ")) {
      if (entry.size() > 4 && entry.ends_with('/')) {
        folders.emplace_back(entry.substr(3, entry.size() - 4));
      }
      continue;
    }
    if (rest != nullptr) {
      rest->append(entry);
      rest->push_back('\0');
    }
    // A rename or copy names its source in the next field: it goes with
    // its entry, never read as an entry of its own.
    const bool paired = entry.size() > 1 &&
                        (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C');
    if (paired && i + 1 < entries.size() && rest != nullptr) {
      rest->append(entries[i + 1]);
      rest->push_back('\0');
    }
    if (paired) ++i;
  }
  return folders;
}

asio::awaitable<VoidResult> keep_nested_repositories(fs::path worktree,
                                                     std::vector<std::string> repos,
                                                     std::string name, std::string reason,
                                                     CancelToken cancel, KeptNotice notice,
                                                     std::vector<KeptWork>& kept,
                                                     std::vector<std::string>& large) {
  if (repos.empty()) co_return VoidResult{};
  auto locating = git_bytes(worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                            local_git(cancel));
  Result<std::string> common = co_await std::move(locating);
  if (!common) {
    co_return Err("Could not keep the repositories in " + path_text(worktree) + ": " +
                  common.error());
  }
  const NestedKeep keep{worktree,
                        fs::path(answer_lines(*common).front()),
                        std::move(name),
                        std::move(reason),
                        std::move(cancel),
                        std::move(notice),
                        kept,
                        large};
  for (const std::string& path : repos) {
    auto keeping = keep_nested_repository(keep, path, 0);
    if (VoidResult done = co_await std::move(keeping); !done) co_return done;
  }
  co_return VoidResult{};
}

}  // namespace velkor::git
