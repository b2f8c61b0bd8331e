#include "daemon/control.h"

#include <cstdio>

namespace velkor::daemon {

VoidResult start() { return Err("daemon is not built yet"); }
VoidResult stop() {
  std::printf("daemon not running (no PID file)\n");
  return {};
}
VoidResult status() {
  std::printf("stopped\n");
  return {};
}
VoidResult logs() { return {}; }
int run_server() {
  std::fprintf(stderr, "daemon error: not built yet\n");
  return 1;
}

}  // namespace velkor::daemon
