// The `daemon run` role: sets up the daemon's standard-error logger, makes
// sure the access token exists, binds the listener on VELKOR_DROM_BIND
// (default "127.0.0.1:9000") and serves until SIGTERM or SIGINT. Once the
// listener is bound it tells a launching `daemon start` so (readiness.h).
//
// Called by main on the main thread, which it blocks; the server itself runs
// on a multi-threaded Runtime that it builds and shuts down.
#pragma once

namespace velkor::daemon {

inline constexpr const char* kDefaultBindAddress = "127.0.0.1:9000";

// Returns the process exit status: 0 after a stop signal; 1 after printing
// "daemon error: {}" on standard error.
int run_server();

}  // namespace velkor::daemon
