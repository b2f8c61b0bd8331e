#include "shell/plugins/store_file.h"

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/keep_aside.h"

namespace velkor::shell {

namespace fs = std::filesystem;

namespace {

// The settings in the file's text, or why it holds none.
Result<nlohmann::json> parse_settings(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) return parsed;
  return Err(parsed.is_discarded() ? "not valid JSON" : "not a JSON object");
}

// What the file holds now, with an unreadable file moved aside first;
// `blocked` when it could not be moved.
StoreFile settings_now(const fs::path& path, const FileNow& now) {
  StoreFile out;
  std::string reason;
  if (now.text) {
    auto parsed = parse_settings(*now.text);
    if (parsed) {
      out.data = std::move(*parsed);
      return out;
    }
    reason = parsed.error();
  } else if (now.unreadable) {
    reason = *now.unreadable;
  } else {
    return out;  // no settings yet
  }
  if (auto kept = set_aside_unreadable(path, reason, "store"); !kept) {
    out.blocked = path.string() + " could not be read (" + reason + ") and " + kept.error() +
                  "; not replacing it";
  }
  return out;
}

}  // namespace

StoreFile load_store_file(const fs::path& path, LockDeadline deadline) {
  // The common cases need no lock: the file is only ever replaced whole.
  auto text = read_regular_file(path);
  if (text) {
    if (auto parsed = parse_settings(*text)) return StoreFile{std::move(*parsed), std::nullopt};
  } else if (file_absent(path)) {
    return {};
  }
  // Moving a bad file aside happens under the lock, on the file as it is
  // then (another process may have replaced it meanwhile).
  StoreFile out;
  auto looked = update_file(
      path,
      [&](const FileNow& now) -> Result<std::optional<std::string>> {
        out = settings_now(path, now);
        return std::nullopt;
      },
      WriteOptions{}, deadline);
  if (!looked) out.blocked = looked.error() + "; not replacing it";
  return out;
}

Result<bool> change_store_file(const fs::path& path, const StoreChange& change,
                               LockDeadline deadline) {
  if (auto made = make_dirs(path.parent_path()); !made) return Err(made.error());
  bool changed = false;
  auto updated = update_file(
      path,
      [&](const FileNow& now) -> Result<std::optional<std::string>> {
        StoreFile file = settings_now(path, now);
        if (file.blocked) return Err(*file.blocked);
        changed = change(file.data);
        if (!changed) return std::nullopt;
        return json_file_text(file.data);
      },
      WriteOptions{}, deadline);
  if (!updated) return Err(updated.error());
  return changed;
}

VoidResult save_store_file(const fs::path& path, const nlohmann::json& data,
                           LockDeadline deadline) {
  auto saved = change_store_file(
      path,
      [&](nlohmann::json& now) {
        now = data;
        return true;
      },
      deadline);
  if (!saved) return Err(saved.error());
  return {};
}

}  // namespace velkor::shell
