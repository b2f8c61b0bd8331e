// The desktop role: builds the runtime, the window and its web view, and runs
// the GTK main loop on the calling (main) thread until the last window closes.
#pragma once

namespace velkor::app {

// Returns the process exit status the desktop wants; does not return before
// the event loop has ended.
int run();

}  // namespace velkor::app
