/*
 * Reads or creates the desktop's id file and remembers the id for the rest of the process.
 * this_desktop_identity takes its mutex and asks desktop_identity for the configuration folder's
 * id, which is checked and, if need be, replaced inside update_file's callback.
 */
#include "remote/desktop_identity.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "base/app_dirs.h"
#include "proto/window_header.h"
#include "util/atomic_file.h"
#include "util/ids.h"
#include "util/logging.h"

namespace velkor::remote {

namespace {

// The id a file holds: its text less one trailing line break.
std::optional<std::string> id_in(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view id = *text;
  if (id.ends_with('\n')) id.remove_suffix(1);
  if (!proto::is_desktop_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

Result<std::string> desktop_identity(const std::filesystem::path& dir) {
  const auto path = dir / kDesktopIdFile;
  std::string id;
  auto change = [&id, &path](const FileNow& now) -> Result<std::optional<std::string>> {
    if (auto kept = id_in(now.text)) {
      id = std::move(*kept);
      // An id already there needs no new text, so the callback hands back an empty optional.
      return std::optional<std::string>();
    }
    if (now.text || now.unreadable) {
      log::logger("remote").warn("{} holds no desktop id; this desktop takes a new one",
                                 path.string());
    }
    // The id leaves the callback through the captured reference, and is returned only once
    // update_file has succeeded.
    id = new_uuid();
    return std::optional<std::string>(id + "\n");
  };
  VoidResult kept = update_file(path, change, WriteOptions{.mode = 0600, .enforce_mode = true});
  if (!kept) return Err(kept.error());
  return id;
}

std::string this_desktop_identity() {
  static std::mutex mutex;
  static std::string id;
  std::lock_guard lock(mutex);
  // The lock is held during the file access too, so threads that call at once wait for one read.
  if (!id.empty()) return id;
  Result<std::string> read = desktop_identity(base::config_dir());
  if (!read) {
    log::logger("remote").warn("no desktop id: {}; linking as a desktop that names none",
                               read.error());
    return {};
  }
  id = std::move(*read);
  return id;
}

}  // namespace velkor::remote
