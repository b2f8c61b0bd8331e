// Runs the built velkor-drom executable with arguments and collects its exit
// status and both output streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velkor::test {

struct BinaryRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `env` entries are added to (or replace) the current environment.
BinaryRun run_binary(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});

}  // namespace velkor::test
