// The `host`, `user` and `port` arguments that every host set-up command
// takes, read with the dispatcher's own error wording. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/base_fwd.h"
#include "util/result.h"

namespace velkor::remote {

struct SshTarget {
  std::string host;
  std::string user;
  std::uint16_t port = 0;
};

Result<SshTarget> read_ssh_target(const base::CommandArgs& args);
// The same from the call's arguments (an error in them first).
Result<SshTarget> read_ssh_target(const base::CommandCall& call);

}  // namespace velkor::remote
