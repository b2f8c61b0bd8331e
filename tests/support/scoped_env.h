// Sets (or, with nullopt, unsets) environment variables for the lifetime of
// the object and restores their earlier state afterwards. Child processes
// started meanwhile inherit the changes. Not for tests that run threads
// reading the environment concurrently.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velkor::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable, set (or unset with nullopt) right away.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) apply(name, old);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }
  // `dir` first on PATH.
  void prepend_path(const std::filesystem::path& dir) {
    const char* old = ::getenv("PATH");
    set("PATH", dir.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkor::test
