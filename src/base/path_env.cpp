/*
 * Puts install folders that exist on this machine ahead of the current PATH: one function lists
 * candidates, the next keeps those that `stat` finds, and the last reads the environment, chains
 * the two and stores the result.
 */
#include "base/path_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/env_text.h"
#include "util/utf8.h"

namespace velkor::base {

namespace fs = std::filesystem;

std::vector<std::string> path_candidates(const std::string& home,
                                         const std::optional<std::string>& nvm_dir) {
  std::vector<std::string> out = {
      "/opt/homebrew/bin",       "/opt/homebrew/sbin", "/usr/local/bin",       "/usr/local/sbin",
      home + "/.npm-global/bin", home + "/.local/bin", home + "/Library/pnpm",
  };
  fs::path nvm = nvm_dir ? fs::path(*nvm_dir) : fs::path(home + "/.nvm");
  std::error_code ec;
  // With `ec` a missing folder is reported, not thrown, so a machine without NVM still gets the
  // entries above.
  fs::directory_iterator it(nvm / "versions" / "node", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Added unchecked and in unspecified directory order; extended_path later drops any that do
    // not exist.
    out.push_back(lossy_utf8((it->path() / "bin").string()));
  }
  return out;
}

std::optional<std::string> extended_path(const std::vector<std::string>& candidates,
                                         const std::string& old_path) {
  std::string joined;
  bool any = false;
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) continue;  // follows links; files count too
    if (any) joined += ":";
    joined += c;
    any = true;
  }
  if (!any) return std::nullopt;
  // Candidates come first and so win lookups: "/usr/local/bin" with old "/usr/bin:/bin" gives
  // "/usr/local/bin:/usr/bin:/bin". A folder already in `old_path` is repeated.
  return joined + ":" + old_path;
}

void extend_path() {
  std::string home = env_text("HOME").value_or("");
  auto candidates = path_candidates(home, env_text("NVM_DIR"));
  auto path = extended_path(candidates, env_text("PATH").value_or(""));
  // With no existing candidate, PATH stays untouched.
  if (path) ::setenv("PATH", path->c_str(), 1);
}

}  // namespace velkor::base
