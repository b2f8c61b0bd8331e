/*
 * Has git work out which paths a merge or a switch to another commit changes, then tells for each
 * path whether a checkout's index and working file hold the old content, the new content or
 * something else. The two functions that work out writes turn git's tree differences into a list
 * of paths, each with its entry before and after. The comparison takes that list and answers by
 * position, judging the index first because a file's verdict can depend on it. It measures the
 * index against HEAD, so HEAD must still be the commit the list started from. A failed git run
 * ends the call with an error.
 */
#include "git/merge_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "util/blocking.h"
#include "util/text_lines.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Paths handed to one git run on its command line.
constexpr std::size_t kMergePathsPerRun = 500;

// The length is not checked, so ids of either hash size work; empty text does not count as zero.
bool is_zero_oid(std::string_view oid) {
  return !oid.empty() && std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });
}

// Whether `commit` names a commit of the repository of `dir`; an error when
// git cannot say.
asio::awaitable<Result<bool>> commit_exists(fs::path dir, std::string commit) {
  // A leading dash would reach rev-parse as an option, and an empty name names nothing, so both
  // are answered without running git.
  if (commit.empty() || commit.starts_with('-')) co_return false;
  auto args = in_dir(dir, {"rev-parse", "--verify", "--quiet", commit + "^{commit}"});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git rev-parse could not be started: " + start_error_text(run.error()));
  if (run->status.success()) co_return true;
  // With --verify --quiet, an unresolvable name gives exit code 1 and no message. Code 1 with a
  // message, or another code, is an error, so that a repository git cannot read is not taken for
  // one that lacks the commit.
  if (run->status.code == 1 && trimmed_git_text(run->err).empty()) co_return false;
  co_return Err("git rev-parse failed: " + trimmed_git_text(failure_words(*run)));
}

// One raw diff record ":<old mode> <new mode> <old oid> <new oid> <status>"
// and its path; none when it is no such record.
struct RawChange {
  std::optional<TreeEntry> old_side;
  std::optional<TreeEntry> new_side;
  char status = 0;
  std::string path;
};

// Expects header and path to alternate, which holds only for diffs run with --no-renames: a rename
// record carries two paths and would shift every later pair.
std::vector<RawChange> parse_raw_diff(std::string_view out) {
  std::vector<RawChange> changes;
  std::vector<std::string_view> fields = split_nul_entries(out);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view head = fields[i];
    if (!head.starts_with(':')) break;
    head.remove_prefix(1);
    std::vector<std::string_view> words;
    while (!head.empty()) {
      const std::size_t space = head.find(' ');
      words.push_back(head.substr(0, space));
      if (space == std::string_view::npos) break;
      head.remove_prefix(space + 1);
    }
    if (words.size() < 5) break;
    RawChange change;
    // Mode 000000 marks a side without an entry. ":000000 100644 <zeros> <oid> A" gives no old
    // side and a new side of mode 100644.
    auto side = [](std::string_view mode, std::string_view oid) -> std::optional<TreeEntry> {
      if (mode == "000000") return std::nullopt;
      return TreeEntry{std::string(mode), std::string(oid)};
    };
    change.old_side = side(words[0], words[2]);
    change.new_side = side(words[1], words[3]);
    change.status = words[4].empty() ? 0 : words[4].front();
    change.path = std::string(fields[i + 1]);
    changes.push_back(std::move(change));
  }
  return changes;
}

// "<mode> <oid> <stage>\t<path>" entries (ls-files -s, merge-tree's
// conflicts) by path.
std::map<std::string, std::vector<std::string>> stages_by_path(
    const std::vector<std::string_view>& entries) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view entry : entries) {
    // The first tab ends the head, since mode, id and stage contain none. With -z the path is
    // unquoted and may hold tabs of its own.
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    out[std::string(entry.substr(tab + 1))].emplace_back(entry.substr(0, tab));
  }
  for (auto& [path, stages] : out) {
    // Sorts on the text from the last space on, such as " 1" before " 3"; a stage is one digit, so
    // text order is number order. compare_with_merge tests two such lists for equality, so both
    // must be in the same order.
    std::sort(stages.begin(), stages.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.rfind(' ')) < b.substr(b.rfind(' '));
    });
  }
  return out;
}

// The entry of `path` in `tree`; none when the tree lacks it.
asio::awaitable<Result<std::optional<TreeEntry>>> entry_in_tree(fs::path dir, std::string tree,
                                                                std::string path) {
  // --literal-pathspecs keeps a path holding characters such as "*" or a leading ":" from being
  // read as a pattern.
  auto asking =
      git_bytes(dir, {"--literal-pathspecs", "ls-tree", "-z", tree, "--", path}, local_git());
  Result<std::string> out = co_await std::move(asking);
  if (!out) co_return Err(out.error());
  for (std::string_view entry : split_nul_entries(*out)) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || entry.substr(tab + 1) != path) continue;
    std::string_view head = entry.substr(0, tab);  // "<mode> <type> <oid>"
    const std::size_t first = head.find(' ');
    const std::size_t last = head.rfind(' ');
    // "100644 blob <oid>" splits at its first and last space into mode and id, dropping the type.
    // A head with fewer than two spaces is skipped.
    if (first == std::string_view::npos || last == first) continue;
    co_return std::optional<TreeEntry>(
        TreeEntry{std::string(head.substr(0, first)), std::string(head.substr(last + 1))});
  }
  co_return std::optional<TreeEntry>();
}

// What a working file is, for hashing.
enum class FileKind { absent, regular, link, other };

// The defaults describe a missing file. `executable` is set only for a regular file and
// `link_text` only for a link.
struct FileLook {
  FileKind kind = FileKind::absent;
  bool executable = false;
  std::string link_text;
};

FileLook look_at_file(const fs::path& file) {
  FileLook look;
  struct stat st {};
  // lstat looks at the link itself, not its target, because git stores a link as an entry of its
  // own whose content is the target's text.
  if (::lstat(file.c_str(), &st) != 0) return look;
  if (S_ISREG(st.st_mode)) {
    look.kind = FileKind::regular;
    // Git records only whether a file is executable, as 100755 or 100644, so the owner's bit is
    // enough.
    look.executable = (st.st_mode & S_IXUSR) != 0;
  } else if (S_ISLNK(st.st_mode)) {
    look.kind = FileKind::link;
    std::string text(4096, '\0');
    const ssize_t n = ::readlink(file.c_str(), text.data(), text.size());
    if (n < 0) {
      // The link can vanish or be replaced between the two calls. As `other` it matches no entry,
      // so the path is not taken for the old or the merged content.
      look.kind = FileKind::other;
    } else {
      // readlink adds no terminator and returns the length; padding left in the text would change
      // its hash.
      text.resize(static_cast<std::size_t>(n));
      look.link_text = std::move(text);
    }
  } else {
    look.kind = FileKind::other;
  }
  return look;
}

// Whether the file `look` with the object id `oid` is `entry`.
bool file_is(const FileLook& look, const std::string& oid, const std::optional<TreeEntry>& entry) {
  if (!entry) return look.kind == FileKind::absent;
  if (entry->mode == "160000") return false;  // a submodule: no file of ours
  if (look.kind == FileKind::link) return entry->mode == "120000" && oid == entry->oid;
  if (look.kind != FileKind::regular || entry->mode == "120000") return false;
  return oid == entry->oid;
}

}  // namespace

asio::awaitable<Result<std::optional<MergeWrites>>> work_out_merge_writes(fs::path dir,
                                                                          std::string before,
                                                                          std::string source) {
  // Both commits are probed first, so that one that is gone yields none instead of a merge-tree
  // failure.
  for (const std::string* commit : {&before, &source}) {
    auto probing = commit_exists(dir, *commit);
    Result<bool> exists = co_await std::move(probing);
    if (!exists) co_return Err(exists.error());
    if (!*exists) co_return std::optional<MergeWrites>();
  }
  auto merge_args =
      in_dir(dir, {"merge-tree", "--write-tree", "-z", "--no-messages", before, source});
  auto merge = co_await run_git(std::move(merge_args), local_git());
  if (!merge)
    co_return Err("git merge-tree could not be started: " + start_error_text(merge.error()));
  // Exit code 0 is a clean merge and 1 a merge with conflicts; both name a tree. Other codes are
  // failures.
  if (merge->status.code != 0 && merge->status.code != 1) {
    co_return Err("git merge-tree failed: " + trimmed_git_text(failure_words(*merge)));
  }
  std::vector<std::string_view> fields = split_nul_entries(merge->out);
  if (fields.empty()) co_return Err(std::string("git merge-tree named no tree"));
  const std::string tree(fields.front());
  // Once the tree id is taken off, the fields left are the conflict entries stages_by_path
  // expects.
  fields.erase(fields.begin());
  std::map<std::string, std::vector<std::string>> conflicts = stages_by_path(fields);

  // -r descends into subtrees, so files are listed and not their folders. With --no-renames a
  // moved file appears as one deletion and one addition, each a write of its own.
  auto diff_args = in_dir(dir, {"diff-tree", "-r", "-z", "--no-renames", before, tree});
  auto diff = co_await run_git(std::move(diff_args), local_git());
  if (!diff) co_return Err("git diff-tree could not be started: " + start_error_text(diff.error()));
  if (!diff->status.success()) {
    co_return Err("git diff-tree failed: " + trimmed_git_text(failure_words(*diff)));
  }
  MergeWrites writes;
  for (RawChange& change : parse_raw_diff(diff->out)) {
    // The path is copied, not moved, because the lookup below still needs it.
    MergeWrite write{change.path, std::move(change.old_side), std::move(change.new_side), {}};
    if (auto it = conflicts.find(change.path); it != conflicts.end()) {
      write.stages = std::move(it->second);
      // Erasing the matched conflicts leaves just those whose paths the diff did not list, for the
      // loop below.
      conflicts.erase(it);
    }
    writes.paths.push_back(std::move(write));
  }
  // A conflict whose path the merged tree holds as before (one side
  // deleted what the other changed).
  for (auto& [path, stages] : conflicts) {
    auto finding = entry_in_tree(dir, tree, path);
    Result<std::optional<TreeEntry>> entry = co_await std::move(finding);
    if (!entry) co_return Err(entry.error());
    // The diff did not list this path, so both trees agree on it and one lookup serves as `before`
    // and `merged`. Both are none when neither tree has the path.
    writes.paths.push_back(MergeWrite{path, *entry, *entry, std::move(stages)});
  }
  co_return std::optional<MergeWrites>(std::move(writes));
}

asio::awaitable<Result<MergeWrites>> work_out_switch_writes(fs::path dir, std::string before,
                                                            std::string target) {
  auto args = in_dir(dir, {"diff-tree", "-r", "-z", "--no-renames", before, target});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("git diff-tree could not be started: " + start_error_text(run.error()));
  if (!run->status.success()) {
    co_return Err("git diff-tree failed: " + trimmed_git_text(failure_words(*run)));
  }
  MergeWrites writes;
  for (RawChange& change : parse_raw_diff(run->out)) {
    // A switch leaves no conflicts, so `stages` stays empty and compare_with_merge judges each
    // path like a cleanly merged one.
    writes.paths.push_back(
        MergeWrite{change.path, std::move(change.old_side), std::move(change.new_side), {}});
  }
  co_return writes;
}

// `writes` is held by reference across every await, so the caller must keep it alive and unchanged
// until the result arrives. Entry i of the result belongs to entry i of `writes.paths`.
asio::awaitable<Result<std::vector<PathHolding>>> compare_with_merge(fs::path dir,
                                                                     const MergeWrites& writes) {
  std::vector<PathHolding> out(writes.paths.size());
  if (writes.paths.empty()) co_return out;

  // The index against HEAD (the merge's `before`): a path not listed
  // holds what it held before.
  auto index_args = in_dir(dir, {"diff-index", "--cached", "-z", "--no-renames", "HEAD"});
  auto index = co_await run_git(std::move(index_args), local_git());
  if (!index)
    co_return Err("git diff-index could not be started: " + start_error_text(index.error()));
  if (!index->status.success()) {
    co_return Err("git diff-index failed: " + trimmed_git_text(failure_words(*index)));
  }
  std::map<std::string, RawChange> staged;
  for (RawChange& change : parse_raw_diff(index->out)) staged[change.path] = std::move(change);
  auto unmerged_args = in_dir(dir, {"ls-files", "-u", "-z"});
  auto unmerged = co_await run_git(std::move(unmerged_args), local_git());
  if (!unmerged) {
    co_return Err("git ls-files could not be started: " + start_error_text(unmerged.error()));
  }
  if (!unmerged->status.success()) {
    co_return Err("git ls-files failed: " + trimmed_git_text(failure_words(*unmerged)));
  }
  std::map<std::string, std::vector<std::string>> stages =
      stages_by_path(split_nul_entries(unmerged->out));

  for (std::size_t i = 0; i < writes.paths.size(); ++i) {
    const MergeWrite& write = writes.paths[i];
    auto unmerged_at = stages.find(write.path);
    if (unmerged_at != stages.end()) {
      // The whole list must match in modes, ids and stage numbers. Unmerged entries on a path the
      // merge resolves cleanly meet an empty list and count as `other`.
      out[i].index = unmerged_at->second == write.stages ? Holding::merge : Holding::other;
      continue;
    }
    auto it = staged.find(write.path);
    if (it == staged.end()) continue;  // as before
    std::optional<TreeEntry> now = it->second.new_side;
    if (now && is_zero_oid(now->oid)) now.reset();  // 'U' without stages: none
    // For a path the merge deletes, a staged deletion makes both sides none and counts as `merge`.
    // Where the merge leaves a conflict, a staged entry without stages is `other`, even if it
    // equals the merged tree's entry.
    out[i].index = write.stages.empty() && now == write.merged ? Holding::merge : Holding::other;
  }

  // The working files, hashed as git would add them (the path's filters).
  auto looking = [dir, &writes] {
    std::vector<FileLook> looks;
    looks.reserve(writes.paths.size());
    for (const MergeWrite& write : writes.paths) looks.push_back(look_at_file(dir / write.path));
    return looks;
  };
  std::vector<FileLook> looks = co_await run_blocking(std::move(looking));
  std::vector<std::string> oids(writes.paths.size());
  std::vector<std::size_t> regular;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].kind == FileKind::regular) regular.push_back(i);
    if (looks[i].kind != FileKind::link) continue;
    // Given the path, hash-object would follow the link and hash its target, so the link's text
    // goes in through stdin. --no-filters applies since git stores that text unconverted.
    auto args = in_dir(dir, {"hash-object", "--no-filters", "--stdin"});
    auto run = co_await run_git(std::move(args), local_git(), looks[i].link_text);
    if (!run || !run->status.success()) {
      co_return Err("git hash-object failed: " +
                    (run ? trimmed_git_text(failure_words(*run)) : start_error_text(run.error())));
    }
    oids[i] = trimmed_git_text(run->out);
  }
  // Batches keep the command line within bounds: 1200 regular files make runs of 500, 500 and 200.
  for (std::size_t from = 0; from < regular.size(); from += kMergePathsPerRun) {
    const std::size_t to = std::min(regular.size(), from + kMergePathsPerRun);
    std::vector<std::string> args = in_dir(dir, {"hash-object", "--"});
    for (std::size_t k = from; k < to; ++k) args.push_back(writes.paths[regular[k]].path);
    auto run = co_await run_git(std::move(args), local_git());
    if (!run)
      co_return Err("git hash-object could not be started: " + start_error_text(run.error()));
    if (!run->status.success()) {
      co_return Err("git hash-object failed: " + trimmed_git_text(failure_words(*run)));
    }
    std::vector<std::string> lines = answer_lines(run->out);
    // Ids are matched to files by position, so a missing line would give later files the wrong id.
    if (lines.size() != to - from) co_return Err(std::string("git hash-object answered in part"));
    for (std::size_t k = from; k < to; ++k) oids[regular[k]] = std::move(lines[k - from]);
  }
  for (std::size_t i = 0; i < writes.paths.size(); ++i) {
    const MergeWrite& write = writes.paths[i];
    // A file with conflict markers would match neither entry by hash, so the index's verdict is
    // carried over without comparing.
    if (!write.stages.empty() && out[i].index == Holding::merge) {
      out[i].file = Holding::merge;
      continue;
    }
    const FileLook& look = looks[i];
    // Also true where there is no bit to compare: no entry, or no regular file.
    auto exec_matches = [&](const std::optional<TreeEntry>& entry) {
      return !entry || look.kind != FileKind::regular ||
             (entry->mode == "100755") == look.executable;
    };
    const bool is_before = file_is(look, oids[i], write.before);
    const bool is_merge = file_is(look, oids[i], write.merged);
    // Content fits both sides, so `merge` needs the bit to fit the merged entry and not the old
    // one. From 100644 to 100755 with one id, an executable file is `merge` and a plain one
    // `before`. With identical entries the answer is `before`.
    if (is_before && is_merge) {
      // Only the mode changes: the executable bit tells.
      out[i].file = exec_matches(write.merged) && !exec_matches(write.before) ? Holding::merge
                                                                              : Holding::before;
    } else if (is_before) {
      out[i].file = Holding::before;
    } else if (is_merge) {
      out[i].file = Holding::merge;
    } else {
      out[i].file = Holding::other;
    }
  }
  co_return out;
}

}  // namespace velkor::git
