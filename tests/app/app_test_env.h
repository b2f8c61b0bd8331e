// Helpers for the local-service tests: small text files, scripts that
// record how they were called, a wait for a file another process writes,
// and the command harness with the state a project command needs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/all_commands.h"
#include "base/command_registry.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::test {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kLimit{60};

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
class Dispatch : public CommandHarness {
 public:
  Dispatch() : CommandHarness(app::build_command_registry(), kLimit) {
    manage(projects);
    manage(client);
    manage_services();
  }

  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
};

}  // namespace velkor::test

// The names the tests that dispatch through `Dispatch` use without
// qualification: one `using namespace test::dispatch_names;` takes them.
namespace velkor::test::dispatch_names {

using nlohmann::json;
using test::Dispatch;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::wait_for_file;
using test::write_script;
using test::write_text;

}  // namespace velkor::test::dispatch_names
