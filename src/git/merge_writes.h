// What a merge writes into a checkout, worked out again from the two
// commits it merges (`git merge-tree --write-tree`), and how a checkout's
// index and files stand against it.
//
// Every path the merge changes is one of its writes: its entry before the
// merge, the merge's entry, and, where the merge leaves a conflict, the
// unmerged index entries it leaves. A checkout then holds, on each such
// path and separately in its index and its working file, the content from
// before the merge, the merge's, or another — the user's own, as a rule.
// Paths the merge does not change are never looked at: whatever they hold
// is no work of the merge.
//
// Coroutines awaiting git runs one after another; file looks run on the
// blocking pool. Any executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::git {

// A tree or index entry: "100644" and the object's id.
struct TreeEntry {
  std::string mode;
  std::string oid;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// One path the merge writes (bytes, relative to the checkout's top).
struct MergeWrite {
  std::string path;
  std::optional<TreeEntry> before;  // none: the merge adds the path
  std::optional<TreeEntry> merged;  // none: the merge deletes it
  // The unmerged entries the merge leaves there ("<mode> <oid> <stage>",
  // in stage order); empty when it merges the path cleanly.
  std::vector<std::string> stages;
};

struct MergeWrites {
  std::vector<MergeWrite> paths;
};

// What the merge of `source` into `before` writes, worked out in the
// repository of `dir`. None when it cannot be worked out because one of
// the commits is gone; an error when git could not say (a full disk, for
// one: the merge's objects are written).
boost::asio::awaitable<Result<std::optional<MergeWrites>>> work_out_merge_writes(
    std::filesystem::path dir, std::string before, std::string source);

// What a checkout of the commit `target` writes into a checkout whose HEAD
// is the commit `before`: every path their trees differ on, `merged` being
// `target`'s entry. Reads only, so it answers on a full disk.
boost::asio::awaitable<Result<MergeWrites>> work_out_switch_writes(std::filesystem::path dir,
                                                                   std::string before,
                                                                   std::string target);

// What one side of a checkout holds on a path the merge writes.
enum class Holding { before, merge, other };

struct PathHolding {
  Holding index = Holding::before;
  Holding file = Holding::before;
};

// How the index and the working files of the checkout `dir` (whose HEAD is
// the merge's `before`) stand on each path of `writes`, in its order. On a
// path where the index holds the merge's conflict, the working file counts
// as the merge's too: it is the merge's conflict, as git wrote it or as it
// is being resolved. Reads only: nothing is written, not even the index's
// stat cache, so it answers on a full disk.
boost::asio::awaitable<Result<std::vector<PathHolding>>> compare_with_merge(
    std::filesystem::path dir, const MergeWrites& writes);

}  // namespace velkor::git
