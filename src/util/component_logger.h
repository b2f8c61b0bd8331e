// `component_logger<"Name">()`: the logger of a component, made on first use
// and kept for the program's life, for the files that log under one fixed
// component name.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/logging.h"

namespace velkor::log {

// A component's name fixed at compile time.
template <std::size_t N>
struct ComponentName {
  char text[N];
  constexpr ComponentName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <ComponentName Name>
const Logger& component_logger() {
  static const Logger instance = logger(Name.view());
  return instance;
}

}  // namespace velkor::log
