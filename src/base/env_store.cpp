#include "base/env_store.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/keep_aside.h"
#include "util/logging.h"

namespace velkor::base {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kEnvFileMode = 0600;

// What a read found: the map, and why the file could not be used when it
// exists but could not be read or parsed.
struct EnvRead {
  EnvMap env;
  std::optional<std::string> unreadable;
};

EnvRead read_env_file(const fs::path& path) {
  EnvRead out;
  auto text = read_regular_file(path);
  if (!text) {
    if (!file_absent(path)) out.unreadable = text.error();
    return out;
  }
  auto document = parse_json(std::move(*text));
  if (!document) {
    out.unreadable = document.error();
    return out;
  }
  EnvMap env;
  if (auto read = read_into(document->root(), env); !read) {
    out.unreadable = read.error();
    return out;
  }
  out.env = std::move(env);
  return out;
}

VoidResult write_env_file(const fs::path& path, const EnvMap& env) {
  return atomic_write_file(path, env_file_text(env),
                           WriteOptions{.mode = kEnvFileMode, .enforce_mode = true});
}

// Read, change and write back under the file's lock. A file that cannot be
// read or parsed is moved aside first (env.json.unreadable, numbered when
// taken), so the write that replaces it loses nothing the user typed by
// hand; when it cannot be moved, the file is left alone. The error of the
// move or of the write is the change's.
boost::asio::awaitable<VoidResult> change_env(std::function<void(EnvMap&)> change) {
  fs::path path = env_file_path();
  PathLock lock = co_await PathLocks::instance().async_lock(path);
  EnvRead read = read_env_file(path);
  if (read.unreadable) {
    if (auto kept = set_aside_unreadable(path, *read.unreadable, "Env"); !kept) {
      co_return Err(kept.error());
    }
  }
  change(read.env);
  co_return write_env_file(path, read.env);
}

}  // namespace

fs::path env_file_path() { return config_dir() / "env.json"; }

std::string env_file_text(const EnvMap& env) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : env) object[key] = value;
  return json_file_text(object);
}

EnvMap load_env() { return read_env_file(env_file_path()).env; }

void save_env(const EnvMap& env) {
  fs::path path = env_file_path();
  PathLock lock = PathLocks::instance().lock(path);
  (void)write_env_file(path, env);
}

boost::asio::awaitable<VoidResult> env_set_impl(std::string key, std::string value) {
  std::function<void(EnvMap&)> change = [&](EnvMap& env) { env[key] = value; };
  auto changing = change_env(std::move(change));  // named first
  co_return co_await std::move(changing);
}

boost::asio::awaitable<VoidResult> env_delete_impl(std::string key) {
  std::function<void(EnvMap&)> change = [&](EnvMap& env) { env.erase(key); };
  auto changing = change_env(std::move(change));  // named first
  co_return co_await std::move(changing);
}

}  // namespace velkor::base
