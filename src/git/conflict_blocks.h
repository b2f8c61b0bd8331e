// The conflict blocks of a file that a merge left with git's markers: each
// block's sides ("ours", "theirs" and, in the diff3 form, the common
// ancestor "base"), a few lines of context around it and where it lies.
// This is what an agent is shown when it is asked for an opinion on a
// conflict. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::git {

struct ConflictBlock {
  std::uint64_t index = 0;  // position among the file's blocks, from 0
  std::string ours;
  std::string theirs;
  std::optional<std::string> base;  // none without a common-ancestor section
  std::string context_before;       // up to five lines before the opening marker
  std::string context_after;        // up to five lines after the closing marker
  std::uint64_t start_line = 0;     // the opening marker's line, from 1
  std::uint64_t end_line = 0;       // the closing marker's line; start_line when unclosed

  bool operator==(const ConflictBlock&) const = default;
};

// Keys in the order "index", "ours", "theirs", "base", "context_before",
// "context_after", "start_line", "end_line".
nlohmann::ordered_json to_json(const ConflictBlock& block);

// Cuts `text` into its conflict blocks. Lines end at a line feed (a
// carriage return before it is dropped). A line starting with "<<<<<<<"
// opens a block; inside it "|||||||" starts the base section, a line that
// is "=======" once trailing white space is removed starts theirs, and
// ">>>>>>>" closes it. An unclosed block takes the rest of the file. Blocks
// do not nest. Never fails.
std::vector<ConflictBlock> parse_conflict_blocks(std::string_view text);

}  // namespace velkor::git
