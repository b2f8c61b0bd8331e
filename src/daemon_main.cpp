// Entry point of the daemon executable (`velkor-drom-daemon`): the daemon
// roles only, `daemon start|stop|status|logs|run`, for a host without a
// desktop. It links no GTK, WebKit or JavaScriptCore; `daemon start` starts
// this same executable again with `daemon run`.

#include "app/command_line.h"

int main(int argc, char** argv) { return velkor::app::run_command_line(argc, argv, nullptr); }
