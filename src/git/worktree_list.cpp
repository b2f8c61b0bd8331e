/*
 * Lists a repository's checkouts through libgit2 and counts the files of each with its own
 * directory walk. The main checkout is filled in first, then each linked worktree that can be
 * looked up; both go through the same HEAD reader and the same walk. The walk works on open
 * descriptors and carries the chain of directories it is in, which is what stops link cycles. The
 * finished records convert to and from JSON at the end.
 */
#include "git/worktree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "git/libgit2_handle.h"
#include "util/json/record_io.h"
#include "util/path_components.h"
#include "util/utf8.h"

namespace velkor::git {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Device and inode together identify a directory whatever path led to it; an inode number alone
// can repeat on another file system.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// Counts under the open directory `fd` (taken over and closed here).
// `inside` holds the directories the walk is in, outermost first.
void count_in(int fd, std::vector<DirId>& inside, std::uint64_t& counter) {
  struct stat self;
  if (fstat(fd, &self) != 0) {
    close(fd);
    return;
  }
  // With a link a/b/up that leads to a, the walk holds a and b when it opens up, finds a's pair
  // again and returns. This check comes before the push, so the early return leaves the chain
  // unchanged.
  for (const DirId& id : inside) {
    if (id.dev == self.st_dev && id.ino == self.st_ino) {
      close(fd);  // a link back to an enclosing directory
      return;
    }
  }
  // From here the stream owns fd, and closedir closes it; only a failed fdopendir leaves it to be
  // closed by hand. One descriptor stays open per level of depth.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  inside.push_back(DirId{self.st_dev, self.st_ino});
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0') ||
                           std::strcmp(name, ".git") == 0)) {
      continue;
    }
    switch (entry->d_type) {
      case DT_DIR: {
        // O_NOFOLLOW makes the open fail if the entry has become a link since it was read.
        int child = openat(dir_fd, name, kDirFlags | O_NOFOLLOW);
        if (child >= 0) count_in(child, inside, counter);
        break;
      }
      case DT_LNK:
      // Some file systems report no entry type, so both cases ask fstatat, which follows links
      // here.
      case DT_UNKNOWN: {
        struct stat target;
        if (fstatat(dir_fd, name, &target, 0) == 0) {
          if (S_ISDIR(target.st_mode)) {
            int child = openat(dir_fd, name, kDirFlags);
            if (child >= 0) count_in(child, inside, counter);
          } else {
            ++counter;
          }
        } else if (entry->d_type == DT_LNK ||
                   fstatat(dir_fd, name, &target, AT_SYMLINK_NOFOLLOW) == 0) {
          ++counter;  // a broken link
        }
        break;
      }
      default:
        ++counter;
    }
  }
  inside.pop_back();
  closedir(dir);
}

// HEAD's short name and commit; nothing when HEAD does not resolve.
struct HeadInfo {
  bool resolved = false;
  std::string branch;  // empty when not valid UTF-8
  std::string sha;
};

// A branch without commits makes git_repository_head fail, which leaves all fields at their
// defaults. A detached HEAD resolves, with "HEAD" as its short name.
HeadInfo head_of(git_repository* repo) {
  HeadInfo out;
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return out;
  RefPtr head(raw);
  out.resolved = true;
  out.branch = utf8_or_empty(git_reference_shorthand(head.get()));
  const git_oid* target = git_reference_target(head.get());
  if (target != nullptr) out.sha = oid_hex(*target);
  return out;
}

// Frees the names on every way out of the listing; the zeroed value makes this valid even when
// git_worktree_list fails.
struct StrArray {
  git_strarray value{};
  ~StrArray() { git_strarray_dispose(&value); }
};

}  // namespace

void count_files(const std::filesystem::path& directory, std::uint64_t& counter) {
  int fd = open(directory.c_str(), kDirFlags);
  if (fd < 0) return;
  std::vector<DirId> inside;
  count_in(fd, inside, counter);
}

Result<std::vector<WorktreeInfo>> git_get_worktrees_impl(const std::string& repo_path) {
  auto repo = open_repository_at(repo_path);
  if (!repo) return Err(repo.error());
  std::vector<WorktreeInfo> out;

  WorktreeInfo main;
  main.name = "main";
  main.path = repo_path;
  main.is_main = true;
  HeadInfo head = head_of(repo->get());
  // Only the main checkout falls back to "HEAD"; a linked worktree without a usable branch name
  // keeps an empty one.
  main.branch = head.resolved && !head.branch.empty() ? head.branch : "HEAD";
  main.head_sha = head.sha;
  count_files(repo_path, main.file_count);
  out.push_back(std::move(main));

  StrArray names;
  if (git_worktree_list(&names.value, repo->get()) != 0) return Err(libgit2_error_text());
  const auto wanted = path_components(repo_path);
  for (std::size_t i = 0; i < names.value.count; ++i) {
    const char* name = names.value.strings[i];
    // One unusable worktree is skipped, whereas a failure of the listing itself discards the whole
    // result, main checkout included.
    if (name == nullptr || !is_valid_utf8(name)) continue;
    git_worktree* raw = nullptr;
    if (git_worktree_lookup(&raw, repo->get(), name) != 0) continue;
    WorktreePtr worktree(raw);
    const char* raw_path = git_worktree_path(worktree.get());
    WorktreeInfo info;
    info.name = name;
    info.path = raw_path != nullptr ? lossy_utf8(raw_path) : std::string();
    info.is_main = raw_path != nullptr && path_components(raw_path) == wanted;
    git_repository* raw_repo = nullptr;
    // A worktree whose folder is gone cannot be opened but is still listed, with just its name,
    // path and is_main set.
    if (raw_path != nullptr && git_repository_open(&raw_repo, raw_path) == 0) {
      RepoPtr checkout(raw_repo);
      HeadInfo wt_head = head_of(checkout.get());
      info.branch = wt_head.branch;
      info.head_sha = wt_head.sha;
      count_files(raw_path, info.file_count);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// ---- JSON forms ----

nlohmann::ordered_json worktree_info_json(const WorktreeInfo& worktree) {
  return record_json(worktree);
}

nlohmann::ordered_json worktrees_json(const std::vector<WorktreeInfo>& worktrees) {
  return records_json(worktrees);
}

Result<WorktreeInfo> read_worktree_info(JsonValue value) {
  return read_listed<WorktreeInfo>(value, {.expecting = "struct WorktreeInfo"});
}

Result<std::vector<WorktreeInfo>> read_worktrees(JsonValue value) {
  return read_list(value, &read_worktree_info);
}

}  // namespace velkor::git
