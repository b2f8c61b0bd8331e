// A project folder named from outside (the page, the wire): it must already
// be there. Commands that write into a project never create the folder
// chain of a path that does not exist, and a relative path would land in
// the process's own working folder.
// Any thread.
#pragma once

#include <string_view>

#include "util/result.h"

namespace velkor {

// In this order: "<what> contains a NUL byte", "<what> must be an absolute
// path: <path>", "<what> does not exist: <path>", "<what> is not a folder:
// <path>" (links followed).
VoidResult require_project_folder(std::string_view path, std::string_view what);

}  // namespace velkor
