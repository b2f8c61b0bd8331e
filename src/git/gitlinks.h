// The gitlinks (submodule entries) in git's NUL-separated listings: the
// index (`ls-files --stage -z`) and a tree (`ls-tree -r -z <tree-ish>`).
// One reader for both, so the work door (which walks a worktree's index)
// and the completion check (which walks the commits HEAD names) see the
// same submodules. Pure text work; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::git {

// How deep submodules inside submodules are walked. Deeper nesting is
// refused with an error rather than left behind: a save that cannot reach
// some work drops nothing.
inline constexpr int kSubmoduleDepthLimit = 8;

// Which listing a text is.
enum class GitlinkListing {
  index,  // "<mode> <object> <stage>\t<path>" (ls-files --stage -z)
  tree,   // "<mode> <type> <object>\t<path>" (ls-tree -r -z)
};

struct Gitlink {
  std::string path;    // relative to the listing's top, as git stores it (raw bytes)
  std::string commit;  // the commit the gitlink names
  friend bool operator==(const Gitlink&, const Gitlink&) = default;
};

// The gitlinks of `listing`, in its order, one per path (the first stage
// of a conflicted one). Entries that are no gitlink, or that do not have
// the listing's shape, are passed over.
std::vector<Gitlink> gitlinks_of(std::string_view listing, GitlinkListing form);

}  // namespace velkor::git
