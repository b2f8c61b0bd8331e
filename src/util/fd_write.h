// Writing a whole buffer to a file descriptor. Blocking; any thread.
#pragma once

#include <string_view>

namespace velkor {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR.
// 0 on success, else the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace velkor
