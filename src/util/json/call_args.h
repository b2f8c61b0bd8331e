// Reading the arguments of one call from the web view by key: the IPC
// commands (base/command_registry.h) and the framework's plugins
// (shell/plugins) read them the same way, with the error vocabulary of
// util/json/fields.h. A missing or ill-typed argument is the argument error
// "invalid args `key` for command `name`: <reason>", e.g. "missing field
// `url`" or "invalid type: string \"zero\", expected i32"; the caller replies
// with it and does not run the command.
//
// Arguments are a JSON object (null reads as no arguments). When a key is
// repeated, its last value counts. Immutable after `of`; copies share the
// parsed arguments; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velkor {

class CallArgs {
 public:
  // Fails when `args` is neither an object nor null.
  static Result<CallArgs> of(std::string command, const nlohmann::json& args);

  const std::string& command() const;

  Result<std::string> string(std::string_view key) const;
  // Missing or null: none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // An unsigned 16-bit number (a port).
  Result<std::uint16_t> u16(std::string_view key) const;
  // Missing or null: none.
  Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
  // An unsigned 64-bit number (an id).
  Result<std::uint64_t> u64(std::string_view key) const;
  // A signed 32-bit number (an exit status).
  Result<std::int32_t> i32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Missing or null: none.
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  // Any value; missing: none (null is a value here).
  std::optional<nlohmann::json> value(std::string_view key) const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace velkor
