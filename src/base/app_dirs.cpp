/*
 * Finds the configuration directory, brings older configuration files into it and works out where
 * the predefined agents live. Asking for the directory also creates it and tightens its mode, so
 * migration and the settings path both start from there. Migration copies only what the directory
 * lacks, which makes it repeatable at each start.
 */
#include "base/app_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "base/env_text.h"
#include "shell/app.h"
#include "util/file_read.h"
#include "util/keep_aside.h"
#include "util/utf8.h"

namespace velkor::base {

namespace fs = std::filesystem;

namespace {

// A link whose target is missing counts as absent, and so does a path that `stat` cannot reach.
bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Copies a legacy configuration file into the configuration directory as a
// new file of mode 0600, whatever the old file's mode was: these files hold
// tokens and keys. Never replaces a file; a failed copy leaves nothing.
VoidResult copy_private(const fs::path& src, const fs::path& dest) {
  auto bytes = read_regular_file(src);
  if (!bytes) return Err(bytes.error());
  if (int err = create_private_file(dest, *bytes); err != 0) return Err(std::strerror(err));
  return {};
}

}  // namespace

fs::path config_dir() {
  auto home = env_text("HOME");
  fs::path dir = fs::path(home ? *home : ".") / ".velkor_drom";
  // The error code is not read: if the parents cannot be made, `mkdir` fails too and the path is
  // returned all the same, so callers learn of it when they use the directory.
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // Private to the user from the start, never widened in between.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) {
    struct stat st;
    // `lstat` keeps a symbolic link in this place from counting as a directory. The mask picks out
    // group and other access: 0755 leaves 0055 and is tightened, 0700 leaves 0 and is left alone.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077)) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  return dir;
}

void migrate_legacy_files() {
  fs::path dest_dir = config_dir();
  auto home = env_text("HOME");
  static constexpr const char* kFiles[] = {"env.json", "session_ownership.json", "settings.json",
                                           "mcp_servers.json"};
  for (const char* name : kFiles) {
    fs::path dest = dest_dir / name;
    // A file already in place wins, so later starts do not overwrite newer settings with old ones.
    if (exists_following_links(dest)) continue;
    if (!home) continue;
    fs::path src = fs::path(*home) / "Library/Application Support/velkor-drom" / name;
    if (!exists_following_links(src)) continue;
    // A failure is only logged. The destination is still absent, so the next start tries again.
    if (auto copied = copy_private(src, dest)) {
      std::cout << "[app_dirs] migrated " << name << "\n" << std::flush;
    } else {
      std::cerr << "[app_dirs] migrate " << src.string() << " \u2192 " << dest.string() << ": "
                << copied.error() << "\n";
    }
  }
  // The second old location holds only `settings.json` and comes after the loop, so a copy made
  // there takes precedence.
  if (!home) return;
  fs::path src = fs::path(*home) / ".local/share/com.pelmor.velkor-drom" / "settings.json";
  fs::path dest = dest_dir / "settings.json";
  if (exists_following_links(src) && !exists_following_links(dest)) {
    if (auto copied = copy_private(src, dest)) {
      std::cout << "[app_dirs] migrated settings.json\n" << std::flush;
    } else {
      std::cerr << "[app_dirs] migrate settings.json: " << copied.error() << "\n";
    }
  }
}

std::string get_settings_store_path() {
  // Bytes of the path that are not UTF-8 are replaced, so the text may then differ from the real
  // path.
  return lossy_utf8((config_dir() / "settings.json").string());
}

fs::path resolve_predefined_agents_dir_from(const fs::path& build_source_dir,
                                            const std::optional<fs::path>& resource_dir,
                                            const std::optional<fs::path>& executable) {
  // For a source folder of /x/src the candidate is /x/.claude/agents. Only this choice is checked
  // for existence; the later ones are returned unchecked.
  if (build_source_dir.has_parent_path()) {
    fs::path candidate = build_source_dir.parent_path() / ".claude" / "agents";
    if (exists_following_links(candidate)) return candidate;
  }
  if (resource_dir) return *resource_dir / ".claude" / "agents";
  // Without an executable path, \".\" has no parent, so the result is the relative path below.
  fs::path exe = executable.value_or(".");
  if (exe.has_parent_path()) return exe.parent_path() / ".claude" / "agents";
  return fs::path(".claude/agents");
}

fs::path resolve_predefined_agents_dir(const shell::AppHandle& app) {
  std::optional<fs::path> exe;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, `exe` stays empty and the resolver falls back to its default.
  if (!ec) exe = self;
  // The application's own sources are the build's src/ folder.
  return resolve_predefined_agents_dir_from(fs::path(VELKOR_SOURCE_DIR) / "src",
                                            app ? app.resource_dir() : std::nullopt, exe);
}

}  // namespace velkor::base
