/*
 * Builds an ssh target from a command's arguments, handing the first failed read's error back as
 * it came.
 */
#include "remote/ssh_target_args.h"

#include <utility>

#include "base/command_registry.h"

namespace velkor::remote {

// Reads in a fixed order: with both `user` and `port` bad, only the `user` error is reported.
Result<SshTarget> read_ssh_target(const base::CommandArgs& args) {
  auto host = args.string("host");
  if (!host) return Err(host.error());
  auto user = args.string("user");
  if (!user) return Err(user.error());
  auto port = args.u16("port");
  if (!port) return Err(port.error());
  return SshTarget{std::move(*host), std::move(*user), *port};
}

Result<SshTarget> read_ssh_target(const base::CommandCall& call) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  return read_ssh_target(*args);
}

}  // namespace velkor::remote
