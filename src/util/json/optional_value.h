// An optional record field as JSON: null when absent. Header only.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace velkor {

template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

}  // namespace velkor
