// Extending PATH at desktop start so that agent executables installed by
// the usual package managers are found by every child process. Runs once,
// on the main thread, before any other thread starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor::base {

// The candidate folders in order: the fixed ones, the home-relative ones
// (`home` is "" when HOME is unusable) and each NVM node version's "bin".
std::vector<std::string> path_candidates(const std::string& home,
                                         const std::optional<std::string>& nvm_dir);

// The new PATH: the candidates that exist joined with ":", then ":" and
// `old_path`; nullopt when none exists.
std::optional<std::string> extended_path(const std::vector<std::string>& candidates,
                                         const std::string& old_path);

// Reads HOME, NVM_DIR and PATH and sets PATH.
void extend_path();

}  // namespace velkor::base
