#include "base/fs_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/blocking_stop.h"
#include "util/cancel.h"
#include "util/file_read.h"
#include "util/json/fields.h"
#include "util/json/text_writer.h"
#include "util/nul_check.h"
#include "util/open_beneath.h"
#include "util/path_components.h"
#include "util/utf8.h"

namespace velkor::base {

namespace fs = std::filesystem;

// ---- JSON form ----

namespace {

template <typename Json>
Json entry_value(const FileEntry& entry);

template <typename Json>
Json tree_value(const std::vector<FileEntry>& entries) {
  Json out = Json::array();
  out.template get_ref<typename Json::array_t&>().reserve(entries.size());
  for (const FileEntry& entry : entries) out.push_back(entry_value<Json>(entry));
  return out;
}

template <typename Json>
Json entry_value(const FileEntry& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["type"] = entry.type;
  if (entry.children) out["children"] = tree_value<Json>(*entry.children);
  if (entry.truncated) out["truncated"] = true;
  return out;
}

}  // namespace

nlohmann::ordered_json file_entry_json(const FileEntry& entry) {
  return entry_value<nlohmann::ordered_json>(entry);
}

nlohmann::ordered_json file_tree_json(const std::vector<FileEntry>& entries) {
  return tree_value<nlohmann::ordered_json>(entries);
}

namespace {

// Appends the entries as file_tree_json's array; false, with the text cut
// short, once `stop` is triggered (checked between entries).
bool append_tree_text(std::string& out, const std::vector<FileEntry>& entries,
                      const CancelToken& stop) {
  out += '[';
  bool first = true;
  for (const FileEntry& entry : entries) {
    if (stop.cancelled()) return false;
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    append_json_string(out, entry.name, true);
    out += R"(,"type":)";
    append_json_string(out, entry.type, true);
    if (entry.children) {
      out += R"(,"children":)";
      if (!append_tree_text(out, *entry.children, stop)) return false;
    }
    if (entry.truncated) out += R"(,"truncated":true)";
    out += '}';
  }
  out += ']';
  return true;
}

}  // namespace

FileTreeText file_tree_text(const std::vector<FileEntry>& entries) {
  FileTreeText tree;
  append_tree_text(tree.text, entries, CancelToken::never());
  return tree;
}

Result<FileEntry> read_file_entry(JsonValue value) {
  FileEntry entry;
  std::optional<bool> truncated;
  auto done = read_record(
      value, {.expecting = "struct FileEntry"},
      {field("name", entry.name), field("type", entry.type),
       field("children", entry.children, &read_file_tree), field("truncated", truncated)});
  if (!done) return Err(done.error());
  entry.truncated = truncated.value_or(false);
  return entry;
}

Result<std::vector<FileEntry>> read_file_tree(JsonValue value) {
  if (auto is_sequence = json_fields_detail::expect_sequence(value); !is_sequence) {
    return Err(is_sequence.error());
  }
  std::vector<FileEntry> out;
  for (JsonValue element : value.elements()) {
    auto entry = read_file_entry(element);
    if (!entry) return Err(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// ---- validate_path ----

namespace {

std::string os_error(int err) { return std::strerror(err); }

std::string traversal(const std::string& path, const std::string& base) {
  return "Path traversal attempt detected: " + path + " is outside allowed base " + base;
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> validate_path(const std::string& path, const std::string& base) {
  // Every file command's path passes here (the daemon's too): a NUL would
  // cut the path short in the calls below.
  if (auto clean = refuse_nul(path, "path"); !clean) return Err(clean.error());
  if (auto clean = refuse_nul(base, "allowed base"); !clean) return Err(clean.error());
  auto canonical_base = real_path(base);
  if (!canonical_base) return Err("Invalid base directory: " + canonical_base.error());
  const fs::path canon_base(*canonical_base);

  if (exists_following_links(path)) {
    auto canonical = real_path(path);
    if (!canonical) return Err("Invalid path: " + canonical.error());
    if (starts_with_components(*canonical, canon_base)) return *canonical;
    return Err(traversal(*canonical, *canonical_base));
  }

  auto again = real_path(base);
  const fs::path second_base = again ? fs::path(*again) : fs::path(base);

  const fs::path given(path);
  if (given.is_absolute()) {
    if (auto canonical = real_path(path)) {
      if (starts_with_components(*canonical, canon_base) ||
          starts_with_components(*canonical, second_base)) {
        return *canonical;
      }
      return Err(traversal(*canonical, *canonical_base));
    }
  }

  fs::path rest = given;
  for (const fs::path& prefix : {fs::path(base), second_base, canon_base}) {
    if (auto stripped = strip_path_prefix(given, prefix)) {
      rest = *stripped;
      break;
    }
  }
  const fs::path joined = canon_base / rest;
  if (!starts_with_components(joined.lexically_normal(), canon_base)) {
    return Err(traversal(joined.string(), *canonical_base));
  }
  // The lexical check alone would let a symbolic link inside the base lead
  // the missing part elsewhere: check where it leads, links resolved (a
  // dangling link counts as existing and fails to resolve).
  auto target = real_path_as_far_as_exists(joined);
  if (!target) return Err("Invalid path: " + target.error());
  if (!starts_with_components(*target, canon_base)) {
    return Err(traversal(*target, *canonical_base));
  }
  return *target;
}

// ---- read_recursive ----

namespace {

constexpr std::array<std::string_view, 14> kSkippedDirs = {
    ".git",  "dist",  "venv",   ".pnp",   "build",    ".next",       ".nuxt",
    ".venv", ".yarn", "target", ".turbo", "coverage", "__pycache__", "node_modules",
};

bool skipped_dir(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

// Folders (the entries with children) first, then names byte by byte
// (char_traits compares as unsigned).
bool sibling_before(const FileEntry& a, const FileEntry& b) {
  bool a_folder = a.children.has_value();
  bool b_folder = b.children.has_value();
  if (a_folder != b_folder) return a_folder;
  return a.name < b.name;
}

// Lists the open directory `dir` (taking ownership of it); unreadable
// subdirectories become empty folders. The listing is read whole before any
// subdirectory is opened and trimmed to its size, which keeps the memory a
// large tree needs (and the page faults to get it) low. Once `stop` is
// triggered no further entry is read.
std::vector<FileEntry> list_dir(DIR* dir, std::size_t depth, const CancelToken& stop) {
  std::vector<FileEntry> out;
  // Folders to descend into: their place in `out` and their name as listed
  // (the bytes, not the displayed text).
  std::vector<std::pair<std::size_t, std::string>> descend;
  // Names in one listing are distinct, so an unstable sort gives the stable
  // order, unless replacing invalid UTF-8 made two of them equal.
  bool names_replaced = false;
  const int dfd = ::dirfd(dir);
  while (!stop.cancelled()) {
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;  // the end, or an entry the listing could not deliver
    const char* raw = ent->d_name;
    if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
    bool is_dir;
    if (ent->d_type != DT_UNKNOWN) {
      is_dir = ent->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    FileEntry& entry = out.emplace_back();
    std::string_view raw_name(raw);
    if (is_valid_utf8(raw_name)) {
      entry.name.assign(raw_name);
    } else {
      entry.name = lossy_utf8(raw_name);
      names_replaced = true;
    }
    if (!is_dir) {
      entry.type = "file";
      continue;
    }
    entry.type = "folder";
    entry.children.emplace();
    if (skipped_dir(entry.name)) continue;
    if (depth >= kTreeDepthCap) {
      entry.truncated = true;
      continue;
    }
    descend.emplace_back(out.size() - 1, raw_name);
  }
  out.shrink_to_fit();
  for (auto& [index, raw_name] : descend) {
    if (stop.cancelled()) break;
    int child = ::openat(dfd, raw_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    if (DIR* sub = ::fdopendir(child)) {
      *out[index].children = list_dir(sub, depth + 1, stop);
    } else {
      ::close(child);
    }
  }
  ::closedir(dir);
  if (names_replaced) {
    std::stable_sort(out.begin(), out.end(), sibling_before);
  } else {
    std::sort(out.begin(), out.end(), sibling_before);
  }
  return out;
}

// The walk of `read_recursive`, which ends early, with an error, once `stop`
// is triggered (it is checked between entries).
Result<std::vector<FileEntry>> read_recursive_until(const std::string& path,
                                                    const CancelToken& stop) {
  if (auto clean = refuse_nul(path, "path"); !clean) return Err(clean.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err("Cannot read " + path + ": " + os_error(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Err("Cannot read " + path + ": " + os_error(err));
  }
  auto entries = list_dir(dir, 0, stop);
  if (stop.cancelled()) return Err("Cannot read " + path + ": " + os_error(ECANCELED));
  return entries;
}

}  // namespace

Result<std::vector<FileEntry>> read_recursive(const std::string& path) {
  return read_recursive_until(path, CancelToken::never());
}

boost::asio::awaitable<Result<FileTreeText>> read_dir_tree_impl(std::string path) {
  // A walk of a large tree takes seconds, and writing its reply as long:
  // never on the async workers. Both stop between entries when the process
  // ends (its context shuts down), which then does not wait for them.
  auto walk = [path = std::move(path)](const CancelToken& stop) -> Result<FileTreeText> {
    auto entries = read_recursive_until(path, stop);
    if (!entries) return Err(std::move(entries.error()));
    FileTreeText tree;
    if (!append_tree_text(tree.text, *entries, stop))
      return Err("Cannot read " + path + ": " + os_error(ECANCELED));
    return tree;
  };
  auto walked = co_await run_blocking_stoppable(std::move(walk));
  co_return walked;
}

// ---- file content ----

namespace {

// A path validate_path accepted, for opening beneath its base: the
// canonical base and the path's place under it.
struct Confined {
  std::string path;  // as validate_path returned it
  fs::path base;     // canonical
  fs::path rest;     // relative to `base`; empty for the base itself
};

Result<Confined> confine(const std::string& path, const std::string& base) {
  auto resolved = validate_path(path, base);
  if (!resolved) return Err(resolved.error());
  auto canonical_base = real_path(base);
  if (!canonical_base) return Err("Invalid base directory: " + canonical_base.error());
  auto rest = strip_path_prefix(*resolved, *canonical_base);
  // The base was moved between the two resolutions.
  if (!rest) return Err(traversal(*resolved, *canonical_base));
  return Confined{*resolved, *canonical_base, *rest};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> read_file_content_impl(
    std::string path, std::optional<std::string> allowed_base) {
  auto confined = confine(path, allowed_base.value_or("."));
  if (!confined) co_return Err(confined.error());
  auto fail = [&](const std::string& reason) {
    return Err("Cannot read " + confined->path + ": " + reason);
  };
  // What was checked is what is opened: resolved beneath the base, never
  // through a link that appeared since.
  auto file = open_under(confined->base, confined->base / confined->rest, kFileReadFlags);
  if (!file) co_return fail(open_error_text(file.error()));
  auto read = read_regular_file(std::move(*file));
  if (!read) co_return fail(read.error());
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) co_return fail("stream did not contain valid UTF-8");
  co_return text;
}

boost::asio::awaitable<VoidResult> write_file_content_impl(
    std::string path, std::string content, std::optional<std::string> allowed_base) {
  auto confined = confine(path, allowed_base.value_or("."));
  if (!confined) co_return Err(confined.error());
  // A link named as the file is never written through: the file it points
  // to is another one than the caller named (a conflicted path that is a
  // link, say), and resolving the name above followed it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
    co_return Err("Cannot write " + path + ": it is a symbolic link");
  }
  const fs::path target(confined->path);
  auto cannot_write = [&](const std::string& reason) {
    return Err("Cannot write " + confined->path + ": " + reason);
  };
  if (confined->rest.empty()) co_return cannot_write(os_error(EISDIR));
  auto base = open_canonical_dir(confined->base);
  if (!base) co_return cannot_write(open_error_text(base.error()));
  // Missing folders are made beneath the base, none of them through a link.
  auto folder = make_dirs_beneath(base->get(), confined->rest.parent_path());
  if (!folder) {
    co_return Err("Cannot create dir " + target.parent_path().string() + ": " +
                  open_error_text(folder.error()));
  }
  // Written beside the file and renamed over it: an interrupted or failed
  // write leaves the old text whole. Only a regular file is replaced.
  auto written = atomic_write_at(
      folder->get(), target.filename().string(), content,
      WriteOptions{.mode = std::nullopt, .follow_links = false, .regular_only = true});
  if (!written) co_return cannot_write(written.error().reason);
  co_return VoidResult{};
}

}  // namespace velkor::base
