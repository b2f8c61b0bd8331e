// Sets (or, with nullopt, unsets) one environment variable for the lifetime
// of the object and restores its earlier state afterwards. Child processes
// started meanwhile inherit the change. Not for tests that run threads
// reading the environment concurrently.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace velkor::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velkor::test
