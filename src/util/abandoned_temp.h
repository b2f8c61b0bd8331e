// Temporary files a writer left when it died between creating its file and
// renaming it into place. A writer holds an exclusive flock on its
// temporary file for as long as it writes; a file no one holds is
// abandoned. Blocking file-system calls; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velkor {

// Takes the writer's hold on a temporary file it has just created (an
// exclusive flock, let go when the file is closed).
void hold_temp_file(int fd);

// Removes the entries of the folder `dir_fd` for which `is_temp_name` holds
// and that are regular files no one holds, last changed at least `min_age`
// ago (a writer takes its hold right after creating its file: a younger
// file may be one whose writer has not taken it yet). Errors are ignored:
// a file that cannot be removed stays.
void remove_abandoned_temps(int dir_fd, const std::function<bool(std::string_view)>& is_temp_name,
                            std::chrono::seconds min_age);

}  // namespace velkor
