// Entry point of the desktop executable: every role — the desktop app
// (default), daemon control and server, and the worker stub. The command
// line itself is app/command_line.cpp, shared with the daemon executable.

#include "app/command_line.h"
#include "app/desktop.h"
#include "app/worker.h"

int main(int argc, char** argv) {
  static constexpr velkor::app::DesktopRoles kDesktopRoles{&velkor::app::run,
                                                           &velkor::app::worker::run};
  return velkor::app::run_command_line(argc, argv, &kDesktopRoles);
}
