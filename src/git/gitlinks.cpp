#include "git/gitlinks.h"

#include "util/text_lines.h"

namespace velkor::git {

std::vector<Gitlink> gitlinks_of(std::string_view listing, GitlinkListing form) {
  std::vector<Gitlink> out;
  for (const std::string_view entry : split_nul_entries(listing)) {
    // The fields before the first tab hold no tab; the path after it may.
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || tab + 1 == entry.size()) continue;
    const std::string_view head = entry.substr(0, tab);
    const std::size_t first = head.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
    if (second == std::string_view::npos || head.substr(0, first) != "160000") continue;
    const std::string_view middle = head.substr(first + 1, second - first - 1);
    const std::string_view last = head.substr(second + 1);
    if (form == GitlinkListing::tree && middle != "commit") continue;
    const std::string_view commit = form == GitlinkListing::index ? middle : last;
    if (commit.empty() || commit.find(' ') != std::string_view::npos) continue;
    std::string path(entry.substr(tab + 1));
    // The index lists the stages of one path next to each other.
    if (out.empty() || out.back().path != path)
      out.push_back({std::move(path), std::string(commit)});
  }
  return out;
}

}  // namespace velkor::git
