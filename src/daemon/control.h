// Daemon process control: the `daemon start|stop|status|logs` actions and the
// `daemon run` server body. The control actions run synchronously on the main
// thread and print their own reports on standard output.
#pragma once

#include "util/result.h"

namespace velkor::daemon {

VoidResult start();
VoidResult stop();
VoidResult status();
VoidResult logs();

// The `daemon run` body: runs the server on a fresh multi-threaded runtime
// until it stops. Reports its own failure ("daemon error: ...") and returns
// the exit status.
int run_server();

}  // namespace velkor::daemon
