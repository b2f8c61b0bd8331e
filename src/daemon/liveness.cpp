/*
 * Tells the daemon from a stranger with a reused id by signal 0 and the command line.
 */
#include "daemon/liveness.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::daemon {

bool is_daemon_cmdline(std::string_view cmdline) {
  if (cmdline.empty() || cmdline.back() != '\0') return false;
  // Without this, the final NUL would yield an empty fourth argument and the count of three would
  // fail.
  cmdline.remove_suffix(1);
  std::vector<std::string_view> args;
  for (;;) {
    auto nul = cmdline.find('\0');
    args.push_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  return args.size() == 3 && !args[0].empty() && args[1] == "daemon" && args[2] == "run";
}

bool is_running_daemon(pid_t pid) {
  // Zero and negative ids address process groups, so they are refused before `kill`.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::ostringstream raw;
  raw << in.rdbuf();
  return is_daemon_cmdline(raw.str());
}

}  // namespace velkor::daemon
