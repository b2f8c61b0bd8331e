// The file-tree and file-content bodies: a whole directory tree as
// `FileEntry` values (`read_recursive`), and text file reads and writes
// confined to an allowed base directory (`validate_path`). Used by the
// desktop's command tasks and by the daemon. Blocking file-system calls,
// no locks; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::base {

struct FileEntry {
  std::string name;                                // the file name, invalid UTF-8 replaced
  std::string type;                                // "folder" or "file"
  std::optional<std::vector<FileEntry>> children;  // present for every folder
  // A folder at the listing's depth cap: its contents were not listed (its
  // children are empty).
  bool truncated = false;
};

// Folders below the listed one that a tree listing descends into; deeper
// folders are listed empty and marked truncated. Each level nests the
// reply's JSON two levels deeper, and the desktop's reader takes 127.
inline constexpr std::size_t kTreeDepthCap = 48;

// {"name", "type", "children", "truncated"} in this order; "children"
// omitted when absent, "truncated" present (true) only for a cut folder.
nlohmann::ordered_json file_entry_json(const FileEntry& entry);
nlohmann::ordered_json file_tree_json(const std::vector<FileEntry>& entries);
// A tree written as JSON text, as file_tree_json writes it and with every
// character past ASCII escaped (util/json/text_writer.h): the page's reply
// and the daemon's Json reply carry it as it stands.
struct FileTreeText {
  std::string text;
};
FileTreeText file_tree_text(const std::vector<FileEntry>& entries);
// "name" and "type" required, "children" and "truncated" optional (null
// means absent), repeated keys refused, other keys ignored.
Result<FileEntry> read_file_entry(JsonValue value);
Result<std::vector<FileEntry>> read_file_tree(JsonValue value);

// The canonical path of `path` when it lies inside `base` once symbolic
// links are resolved (for a path that does not exist yet: its deepest
// existing ancestor), or "Invalid base directory: …", "Invalid path: …" or
// "Path traversal attempt detected: … is outside allowed base …".
Result<std::string> validate_path(const std::string& path, const std::string& base);

// The entries of a directory, sorted (folders first, then names byte by
// byte), folders filled recursively. Symbolic links are never followed; the
// contents of folders named like build outputs and dependency caches
// (".git", "node_modules", …) are not read, nor those past kTreeDepthCap
// levels (marked truncated). Errors below the top level only
// shorten the tree; "Cannot read …: …" when the top level cannot be listed.
Result<std::vector<FileEntry>> read_recursive(const std::string& path);
// read_recursive's tree as text, walked and written off the async workers.
boost::asio::awaitable<Result<FileTreeText>> read_dir_tree_impl(std::string path);

// The file's text, after validate_path against the allowed base ("." when
// none): "Cannot read …: …" when it cannot be read or is not UTF-8. The
// checked path is opened beneath the base without following a link, so a
// folder swapped for a link meanwhile fails the read.
boost::asio::awaitable<Result<std::string>> read_file_content_impl(
    std::string path, std::optional<std::string> allowed_base);

// After validate_path against the allowed base ("." when none): creates
// missing parent directories and writes the file whole to a temporary file
// beside it, flushed and renamed over it (an existing file keeps its mode),
// so a failed or interrupted write leaves the old file whole. Everything is
// opened beneath the base without following links: a folder swapped for a
// link meanwhile, or anything but a regular file at the path, fails the
// write ("Cannot write …: …", "Cannot create dir …: …").
boost::asio::awaitable<VoidResult> write_file_content_impl(std::string path, std::string content,
                                                           std::optional<std::string> allowed_base);

}  // namespace velkor::base
