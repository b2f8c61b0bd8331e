// Helpers for the local-service tests: a temporary directory removed at the
// end, environment variables restored at the end, small scripts that record
// how they were called, and the command harness with the state a project
// command needs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "support/command_harness.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"

namespace velkor::apptest {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kLimit{60};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velkor-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so paths compare equal to what realpath gives.
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    // Make everything removable again first.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

// Sets variables for the scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // `dir` first on PATH.
  void prepend_path(const fs::path& dir) {
    const char* old = ::getenv("PATH");
    set("PATH", dir.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// An executable /bin/sh script named `name` in `dir`.
inline void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  write_text(dir / name, "#!/bin/sh\n" + body);
  ::chmod((dir / name).c_str(), 0755);
}

// Waits (generously) for a file that another process writes.
inline bool wait_for_file(const fs::path& path, std::chrono::seconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The command harness over the app's registry, with the managed state a
// project command needs.
class Dispatch : public ::velkor::test::CommandHarness {
 public:
  Dispatch() : CommandHarness(app::build_command_registry(), kLimit) {
    manage(projects);
    manage(client);
  }

  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
};

}  // namespace velkor::apptest
