/*
 * Copies one environment variable out as text; an empty value stays distinct from an unset one.
 */
#include "base/env_text.h"

#include <cstdlib>

#include "util/utf8.h"

namespace velkor::base {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace velkor::base
