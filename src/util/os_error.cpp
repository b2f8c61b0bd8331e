#include "util/os_error.h"

#include <cstring>

#include "util/utf8.h"

namespace velkor {

std::string errno_text(int code) { return std::strerror(code); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace velkor
