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

#include "util/json/field_list.h"

namespace velkor::git {

#define VELKOR_CONFLICT_BLOCK_FIELDS(X)                                                \
  X(std::uint64_t, index) /* position among the file's blocks, from 0 */               \
  X(std::string, ours)                                                                 \
  X(std::string, theirs)                                                               \
  X(std::optional<std::string>, base) /* none without a common-ancestor section */     \
  X(std::string, context_before)      /* up to five lines before the opening marker */ \
  X(std::string, context_after)       /* up to five lines after the closing marker */  \
  X(std::uint64_t, start_line)        /* the opening marker's line, from 1 */          \
  X(std::uint64_t, end_line)          /* the closing marker's line; start_line when unclosed */

struct ConflictBlock {
  VELKOR_FIELDS(VELKOR_CONFLICT_BLOCK_FIELDS)

  bool operator==(const ConflictBlock&) const = default;
};

// Keys in listed order.
nlohmann::ordered_json to_json(const ConflictBlock& block);

// Cuts `text` into its conflict blocks. Lines end at a line feed (a
// carriage return before it is dropped). A line starting with "<<<<<<<"
// opens a block; inside it "|||||||" starts the base section, a line that
// is "=======" once trailing white space is removed starts theirs, and
// ">>>>>>>" closes it. An unclosed block takes the rest of the file. Blocks
// do not nest. Never fails.
std::vector<ConflictBlock> parse_conflict_blocks(std::string_view text);

}  // namespace velkor::git
