// Starting a GUI program under Xvfb for tests: a private HOME and XDG tree
// below a temp folder, no inherited display, and the program's output in a
// log file. The program leads its own process group so that the test can
// signal everything it started at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velkor::test {

// The current environment with HOME and the XDG folders under `root`
// (created here), DISPLAY and WAYLAND_DISPLAY removed, GDK on X11, and
// WebKit's sandbox switched off only where bubblewrap cannot run as root.
std::map<std::string, std::string> gui_environment(const std::filesystem::path& root);

// Runs `xvfb-run -a -n <first_display> -s "-screen 0 1280x1024x24" argv...`
// with `env`, standard output and error to `log_path`. Returns the pid of
// xvfb-run; the caller waits for it.
pid_t spawn_under_xvfb(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& log_path, int first_display);

}  // namespace velkor::test
