/*
 * Makes one pass over the lines and builds one record per opening marker. An outer loop looks for
 * that marker; an inner loop sorts the lines after it into sections until the block closes or the
 * lines run out. The records own their strings, so they outlive the text.
 */
#include "git/conflict_blocks.h"

#include <algorithm>
#include <cstddef>

#include "util/json/record_io.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace {

constexpr std::size_t kContextLines = 5;

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// "=======" followed by nothing but white space; white space in front makes
// it a content line.
bool is_separator(std::string_view line) {
  return line.starts_with("=======") && trim_unicode(line.substr(7)).empty();
}

void append_line(std::string& section, std::string_view line) {
  if (!section.empty()) section += '\n';
  section += line;
}

}  // namespace

nlohmann::ordered_json to_json(const ConflictBlock& block) { return record_json(block); }

std::vector<ConflictBlock> parse_conflict_blocks(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<ConflictBlock> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!lines[i].starts_with("<<<<<<<")) {
      ++i;
      continue;
    }
    ConflictBlock block;
    block.index = blocks.size();
    block.start_line = i + 1;
    block.end_line = i + 1;
    // The test keeps the unsigned subtraction from wrapping near the top: i = 3 takes indexes 0 to
    // 2, i = 7 takes 2 to 6.
    block.context_before = join(lines, i >= kContextLines ? i - kContextLines : 0, i);

    enum class Section { ours, base, theirs } section = Section::ours;
    bool closed = false;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const std::string_view line = lines[j];
      if (line.starts_with("|||||||")) {
        // Set even if no lines follow, so an empty base differs from none and the dereference
        // below is valid.
        block.base = std::string();
        section = Section::base;
      } else if (is_separator(line)) {
        section = Section::theirs;
      } else if (line.starts_with(">>>>>>>")) {
        closed = true;
        break;
      } else if (section == Section::ours) {
        append_line(block.ours, line);
      } else if (section == Section::base) {
        append_line(*block.base, line);
      } else {
        append_line(block.theirs, line);
      }
    }
    // No lines are left to scan here, and context_after stays empty.
    if (!closed) {
      blocks.push_back(std::move(block));
      break;
    }
    block.end_line = j + 1;
    // With j = 5, end_line is 6 and the context starts at index 6, where the scan also resumes, so
    // these lines may open the next block.
    block.context_after = join(lines, j + 1, std::min(lines.size(), j + 1 + kContextLines));
    blocks.push_back(std::move(block));
    i = j + 1;
  }
  return blocks;
}

}  // namespace velkor::git
