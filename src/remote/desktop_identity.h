// The desktop's identity towards the daemons it links to: a random id made
// once and kept in the configuration folder (file "desktop_id", mode 0600),
// so that the desktop is the same one after the app starts again, and a
// daemon serving several desktops tells them apart by it
// (proto/window_header.h). Every process of the user reads the same file;
// the first to find none writes it under the lock they all take, so two
// processes started at once still agree.
//
// Free functions; any thread. They read or write a file: never on the GUI
// thread.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace velkor::remote {

inline constexpr const char* kDesktopIdFile = "desktop_id";

// The id kept in `dir`/desktop_id, made there first when the file is
// missing or holds no id (a file that holds something else is replaced,
// and the log says so).
Result<std::string> desktop_identity(const std::filesystem::path& dir);

// The id of this desktop, from the configuration folder, read once per
// process; empty when it could neither be read nor made (logged): the
// desktop then links as a client that names none (and tries again at
// the next call).
std::string this_desktop_identity();

}  // namespace velkor::remote
