#include "acp/prompt_files.h"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "util/atomic_file.h"
#include "util/keep_aside.h"
#include "util/logging.h"
#include "util/project_file.h"

namespace velkor::acp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A stable content fingerprint (FNV-1a, 64 bits), enough to recognise our
// own earlier write.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

fs::path registry_path() { return base::config_dir() / "prompt_files.json"; }

std::string key_for(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

std::optional<std::string> recorded(const std::string& key) {
  auto text = read_file(registry_path());
  if (!text) return std::nullopt;
  try {
    auto value = json::parse(*text);
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void remember(const std::string& key, const std::string& print) {
  update_json_file(
      registry_path(),
      [&](json& value) -> VoidResult {
        if (!value.is_object()) value = json::object();
        value[key] = print;
        return {};
      },
      JsonFileOptions{.mode = 0600, .unreadable_as_missing = true});
}

}  // namespace

bool is_plain_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool write_prompt_file(const ProjectFile& file, const std::string& content) {
  auto logger = log::logger("ACP");
  const fs::path path = file.path();
  const std::string key = key_for(path);
  // Beneath the project, through no link: a link at the name or on the way
  // is never followed, neither to read what is there nor to write.
  auto found = stat_project_file(file);
  if (!found && !found.error().missing()) {
    logger.warn("not writing {}: {}", path.string(), found.error().reason);
    return false;
  }
  if (found) {
    auto existing = read_project_file(file);
    const bool same = existing && *existing == content;
    const bool ours = existing && recorded(key) == fingerprint(*existing);
    if (!same && !ours) {
      // Moved under a free name (a link is moved itself); an earlier backup
      // is never replaced.
      auto backup = move_aside(file, ".velkor-backup");
      if (!backup) {
        logger.warn("not writing {}: {}", path.string(), backup.error());
        return false;
      }
      logger.info("kept the existing {} as {}", path.string(), backup->string());
    }
  }
  auto written = write_project_file(file, content, WriteOptions{}, true);
  if (!written) {
    logger.warn("could not write {}: {}", path.string(), written.error().reason);
    return false;
  }
  remember(key, fingerprint(content));
  return true;
}

}  // namespace velkor::acp
