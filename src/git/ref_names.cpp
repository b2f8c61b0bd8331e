/*
 * Checks branch names in two stages: a strict in-process test accepts ordinary names at once, and
 * whatever it turns down goes to check_ref_name for the final answer.
 */
#include "git/ref_names.h"

#include "git/git_cmd.h"

namespace velkor::git {

// False means undecided rather than invalid: "fix+1" fails here on the '+', yet check_branch_name
// still passes it on.
bool plainly_valid_branch_name(std::string_view name) {
  if (name.empty() || name == "HEAD" || name.front() == '-' || name.front() == '/' ||
      name.back() == '/' || name.back() == '.') {
    return false;
  }
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '/';
    if (!plain) return false;
  }
  if (name.find("..") != std::string_view::npos) return false;
  std::string_view rest = name;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Tested for each part between slashes, so "a//b", "a/.b" and "x.lock/y" all fail although
    // their ends look fine.
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

boost::asio::awaitable<VoidResult> check_branch_name(std::string repo, std::string name) {
  if (plainly_valid_branch_name(name)) co_return VoidResult{};
  co_return co_await check_ref_name(std::move(repo), std::move(name));
}

}  // namespace velkor::git
