#include "acp/state.h"

#include <signal.h>

namespace velkor::acp {

void AcpState::kill_all_children() const {
  std::lock_guard lock(child_pids->mutex);
  for (auto pid : child_pids->value) {
    // Only the system's own agent processes are recorded here.
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace velkor::acp
