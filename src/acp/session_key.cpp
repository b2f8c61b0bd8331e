/*
 * Maps the keys that windows send to registry keys and decides which window may see which session.
 */
#include "acp/session_key.h"

#include "acp/session_meta.h"

namespace velkor::acp {

std::string window_prefix(std::string_view window_label) {
  std::string prefix(window_label);
  prefix += ':';
  return prefix;
}

bool is_workflow_key(std::string_view key) {
  return key.starts_with("workflow-") || key.starts_with("wt-resolve-");
}

std::string resolve_key(std::string_view window_label, const std::optional<std::string>& key) {
  const bool given = is_given(key);
  if (given && is_workflow_key(*key)) return *key;
  std::string candidate = given ? *key : std::string("default");
  std::string prefix = window_prefix(window_label);
  if (candidate.starts_with(prefix)) return candidate;
  return prefix + candidate;
}

bool key_visible_to_window(std::string_view key, std::string_view window_label) {
  if (is_workflow_key(key)) return true;
  // The size test comes first so that the index stays in range. For window "main", key "main2:a"
  // has '2' at index 4 and is not visible, while "main:a" is.
  return key.size() > window_label.size() && key[window_label.size()] == ':' &&
         key.starts_with(window_label);
}

}  // namespace velkor::acp
