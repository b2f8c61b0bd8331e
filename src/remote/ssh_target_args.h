// The `host`, `user` and `port` arguments that every host set-up command
// takes, read with the dispatcher's own error wording. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace velkor::app {
class CommandArgs;
struct CommandCall;
}  // namespace velkor::app

namespace velkor::remote {

struct SshTarget {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
};

Result<SshTarget> read_ssh_target(const app::CommandArgs& args);
// The same from the call's arguments (an error in them first).
Result<SshTarget> read_ssh_target(const app::CommandCall& call);

}  // namespace velkor::remote
