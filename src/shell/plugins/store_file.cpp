#include "shell/plugins/store_file.h"

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/keep_aside.h"

namespace velkor::shell {

namespace fs = std::filesystem;

StoreFile load_store_file(const fs::path& path) {
  StoreFile out;
  std::string reason;
  auto text = read_regular_file(path);
  if (text) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
      out.data = std::move(parsed);
      return out;
    }
    reason = parsed.is_discarded() ? "not valid JSON" : "not a JSON object";
  } else {
    if (file_absent(path)) return out;  // no settings yet
    reason = text.error();
  }
  if (auto kept = set_aside_unreadable(path, reason, "store"); !kept) {
    out.blocked = path.string() + " could not be read (" + reason + ") and " + kept.error() +
                  "; not replacing it";
  }
  return out;
}

VoidResult save_store_file(const fs::path& path, const nlohmann::json& data) {
  if (auto made = make_dirs(path.parent_path()); !made) return made;
  return write_json_file(path, data);
}

}  // namespace velkor::shell
