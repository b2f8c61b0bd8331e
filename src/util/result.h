// Result<T>: a value or the English message that explains why there is none.
// Used at every module boundary; the message is what the UI or the command
// line shows.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace velkor {

template <typename T>
using Result = tl::expected<T, std::string>;

using Unit = tl::monostate;
using VoidResult = tl::expected<void, std::string>;

inline tl::unexpected<std::string> Err(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace velkor
