// The command line both executables share. The desktop executable
// (`velkor-drom`) has every role: the desktop app (the default), daemon
// control and server, and the worker stub. The daemon executable
// (`velkor-drom-daemon`), built for hosts without a desktop, has only
// `daemon start|stop|status|logs|run`, with the same bodies. The desktop
// roles come from the caller, so this file (and the daemon executable)
// reaches no desktop code.
//
// Runs on the main thread; returns the process exit status.
#pragma once

#include <cstdint>

namespace velkor::app {

struct DesktopRoles {
  int (*desktop)();               // `app`, and no subcommand
  void (*worker)(std::uint64_t);  // `worker --id`
};

// `desktop` null: the daemon executable's command line.
int run_command_line(int argc, char** argv, const DesktopRoles* desktop);

}  // namespace velkor::app
