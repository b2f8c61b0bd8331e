// The `host`, `user` and `port` arguments that every host set-up command
// takes, read with the dispatcher's own error wording. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace velkor::app {
class CommandArgs;
}

namespace velkor::remote {

struct SshTarget {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
};

Result<SshTarget> read_ssh_target(const app::CommandArgs& args);

}  // namespace velkor::remote
