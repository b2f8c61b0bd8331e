// Component-wise path comparison: a path lies under a base when the base's
// components are a prefix of its own, never by string prefix ("/a/bc" is
// not under "/a/b"). The comparisons touch no file system; callers resolve
// links first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velkor {

// Components of a path, without empty ones (a trailing "/") or ".".
std::vector<std::string> path_components(const std::filesystem::path& path);

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// `path` with the components of `prefix` removed; nullopt when it does not
// start with them.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& prefix);

// realpath(3): the absolute path with every link resolved, or the system's
// error text. The path must exist.
tl::expected<std::string, std::string> real_path(const std::string& path);

// The absolute `path`, "." and ".." taken by name, with the deepest part
// that exists resolved by realpath(3) and the rest appended as written: where
// the path leads, links included, for a confinement check. A link whose
// target is missing counts as existing and fails to resolve (with the
// system's error text), since where it leads cannot be told.
tl::expected<std::string, std::string> real_path_as_far_as_exists(
    const std::filesystem::path& path);

// `path` with its links resolved as far as it exists (the rest taken
// lexically), for telling whether two spellings name one place; `path`
// lexically normalised when even that fails.
std::filesystem::path resolved_as_far_as_exists(const std::filesystem::path& path);

// `path` made absolute (against our current folder), with its links
// resolved as far as it exists and no trailing separator: one key for every
// spelling of a place, whether or not it exists yet.
std::filesystem::path resolved_place(const std::filesystem::path& path);

// Whether anything stands at `path`: a link counts itself, whether or not
// its target exists.
bool entry_exists(const std::filesystem::path& path);

}  // namespace velkor
