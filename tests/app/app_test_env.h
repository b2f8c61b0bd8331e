// Helpers for the local-service tests: a temporary directory removed at the
// end, environment variables restored at the end, small scripts that record
// how they were called, and a runtime plus managed state to dispatch calls
// on and wait for their replies.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "support/run_awaitable.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "shell/state.h"
#include "util/runtime.h"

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

// A runtime, the managed state a project command needs, and calls that
// wait for their reply.
class Dispatch {
 public:
  Dispatch() : runtime_(RuntimeOptions{2, 0, 2}), registry_(app::build_command_registry()) {
    state_->manage(projects);
    state_->manage(client);
  }
  ~Dispatch() { runtime_.shutdown(); }

  // Replies are kept as they would reach the page: records in their
  // declared key order, generic values sorted.
  struct Outcome {
    bool handled = false;
    bool replied_before_return = false;
    std::shared_future<Result<nlohmann::ordered_json>> reply;

    Result<nlohmann::ordered_json> get_ordered() const {
      if (reply.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("no reply");
      return reply.get();
    }
    Result<nlohmann::json> get() const {
      auto value = get_ordered();
      if (!value) return Err(value.error());
      return nlohmann::json(*value);
    }
  };

  Outcome call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
               const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
    Outcome outcome;
    outcome.reply = promise->get_future().share();
    app::CommandCall call;
    call.command = command;
    call.args = std::move(args);
    call.window = window;
    call.reply = app::CommandReply(
        [promise](const Result<nlohmann::ordered_json>& r) { promise->set_value(r); });
    call.state = state_;
    call.executor = runtime_.executor();
    app::CommandReply reply = call.reply;
    outcome.handled = registry_.dispatch(std::move(call));
    outcome.replied_before_return = reply.sent();
    return outcome;
  }

  Result<nlohmann::json> run(const std::string& command,
                             nlohmann::json args = nlohmann::json::object(),
                             const std::string& window = "main") {
    auto outcome = call(command, std::move(args), window);
    if (!outcome.handled) throw std::runtime_error("not handled: " + command);
    return outcome.get();
  }

  // The reply with its keys in the order the page receives them.
  Result<nlohmann::ordered_json> run_ordered(const std::string& command,
                                             nlohmann::json args = nlohmann::json::object(),
                                             const std::string& window = "main") {
    auto outcome = call(command, std::move(args), window);
    if (!outcome.handled) throw std::runtime_error("not handled: " + command);
    return outcome.get_ordered();
  }

  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return ::velkor::test::run_awaitable(runtime_.executor(), std::move(task), kLimit);
  }

  Runtime& runtime() { return runtime_; }
  const app::CommandRegistry& registry() const { return registry_; }

  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();

 private:
  std::shared_ptr<shell::StateManager> state_ = std::make_shared<shell::StateManager>();
  Runtime runtime_;
  app::CommandRegistry registry_;
};

}  // namespace velkor::apptest
