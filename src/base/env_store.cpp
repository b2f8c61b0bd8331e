#include "base/env_store.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/keep_aside.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::base {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kEnvFileMode = 0600;

// What a read found: the map, the names whose values are not strings (left
// out), and why the file could not be used when it exists but could not be
// read or parsed.
struct EnvRead {
  EnvMap env;
  std::vector<std::string> not_strings;
  std::optional<std::string> unreadable;
};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The map in the file's text, or why the text is not one. A byte-order mark
// is read past (as settings.json's reader does); a member whose value is
// not a string is left out, the others kept.
EnvRead parse_env_text(std::string text) {
  EnvRead out;
  if (std::string_view(text).starts_with(kUtf8ByteOrderMark))
    text.erase(0, kUtf8ByteOrderMark.size());
  auto document = parse_json(std::move(text));
  if (!document) {
    out.unreadable = document.error();
    return out;
  }
  const JsonValue root = document->root();
  if (!root.is_object()) {
    EnvMap env;
    auto read = read_into(root, env);
    out.unreadable = read ? std::string("not a JSON object") : read.error();
    return out;
  }
  for (const JsonMember& member : root.members()) {
    if (member.value.is_string()) {
      out.env[std::string(member.key)] = std::string(member.value.as_string());
    } else {
      out.env.erase(std::string(member.key));  // a repeated key keeps its last value
      out.not_strings.emplace_back(member.key);
    }
  }
  return out;
}

// The notice of the values left out (by name only: a value may be a secret).
std::string left_out_notice(const fs::path& path, const std::vector<std::string>& names) {
  return fmt::format("{}: the value of {} is not a string and is left out", path.string(),
                     fmt::join(names, ", "));
}

EnvRead read_env_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) {
    EnvRead out;
    if (!file_absent(path)) out.unreadable = text.error();
    return out;
  }
  return parse_env_text(std::move(*text));
}

const WriteOptions kEnvWrite{.mode = kEnvFileMode, .enforce_mode = true};

// Read, change and write back under the lock every process of the user
// takes (util/atomic_file.h): the change applies to the file as it is now.
// A file that cannot be read or parsed is moved aside first
// (env.json.unreadable, numbered when taken), so the write that replaces it
// loses nothing the user typed by hand; when it cannot be moved, the file
// is left alone. The error of the move or of the write is the change's.
boost::asio::awaitable<VoidResult> change_env(std::function<VoidResult(EnvMap&)> change) {
  fs::path path = env_file_path();
  FileChange text_change =
      [path, change = std::move(change)](const FileNow& now) -> Result<std::optional<std::string>> {
    EnvRead read;
    if (now.text) {
      read = parse_env_text(*now.text);
    } else if (now.unreadable) {
      read.unreadable = now.unreadable;
    }
    // The file is written whole: one whose values were not all strings is
    // kept aside first too, so that nothing the user typed is lost.
    if (!read.unreadable && !read.not_strings.empty())
      read.unreadable = left_out_notice(path, read.not_strings);
    if (read.unreadable) {
      if (auto kept = set_aside_unreadable(path, *read.unreadable, "Env"); !kept) {
        return Err(kept.error());
      }
    }
    if (auto changed = change(read.env); !changed) return Err(changed.error());
    return env_file_text(read.env);
  };
  auto updating = async_update_file(path, std::move(text_change), kEnvWrite);
  co_return co_await std::move(updating);
}

}  // namespace

fs::path env_file_path() { return config_dir() / "env.json"; }

std::string env_file_text(const EnvMap& env) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : env) object[key] = value;
  return json_file_text(object);
}

EnvMap load_env() {
  const fs::path path = env_file_path();
  EnvRead read = read_env_file(path);
  if (!read.not_strings.empty()) log::warn("[Env] {}", left_out_notice(path, read.not_strings));
  return std::move(read.env);
}

namespace {

// A name and a value at their caps make one "KEY=VALUE" string below the
// kernel's 128 KiB limit on each string a program starts with.
constexpr std::size_t kEnvNameCap = 4 * 1024;

std::size_t env_bytes(const EnvMap& env) {
  std::size_t total = 0;
  for (const auto& [key, value] : env) total += key.size() + value.size() + 2;  // "K=V\0"
  return total;
}

VoidResult check_env_entry(const std::string& key, const std::string& value) {
  auto refuse = [&](const std::string& why) {
    return Err("Refusing environment variable '" + lossy_utf8(key) + "': " + why);
  };
  if (key.empty()) return Err(std::string("Refusing environment variable: the name is empty"));
  // Too long to be worth quoting back.
  if (key.size() > kEnvNameCap)
    return Err(
        fmt::format("Refusing environment variable: the name is {} bytes; the most is {} bytes",
                    key.size(), kEnvNameCap));
  if (has_nul(key)) return refuse("the name contains a NUL byte");
  if (key.find('=') != std::string::npos) return refuse("the name contains '='");
  if (has_nul(value)) return refuse("the value contains a NUL byte");
  if (value.size() > kEnvValueCap)
    return refuse(
        fmt::format("the value is {} bytes; the most is {} bytes", value.size(), kEnvValueCap));
  return {};
}

}  // namespace

boost::asio::awaitable<VoidResult> env_set_impl(std::string key, std::string value) {
  if (auto valid = check_env_entry(key, value); !valid) co_return valid;
  std::function<VoidResult(EnvMap&)> change = [&](EnvMap& env) -> VoidResult {
    EnvMap after = env;
    after[key] = value;
    if (const std::size_t total = env_bytes(after); total > kEnvTotalCap) {
      return Err(fmt::format(
          "Refusing environment variable '{}': all variables together would take {} bytes; the "
          "most is {} bytes",
          lossy_utf8(key), total, kEnvTotalCap));
    }
    env = std::move(after);
    return {};
  };
  auto changing = change_env(std::move(change));  // named first
  co_return co_await std::move(changing);
}

boost::asio::awaitable<VoidResult> env_delete_impl(std::string key) {
  std::function<VoidResult(EnvMap&)> change = [&](EnvMap& env) -> VoidResult {
    env.erase(key);
    return {};
  };
  auto changing = change_env(std::move(change));  // named first
  co_return co_await std::move(changing);
}

}  // namespace velkor::base
