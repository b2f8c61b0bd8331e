// Shared helpers of the agent definition tests: a scoped environment
// variable and an agents directory filler.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::test {

inline std::filesystem::path agents_of(const std::filesystem::path& base) {
  return base / ".claude" / "agents";
}

}  // namespace velkor::test
