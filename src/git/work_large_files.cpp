// Large untracked files at the work door: an untracked file over 64 MiB
// (`kLargeUntrackedBytes`) is not copied into the object store for good.
// The save leaves it out of its snapshot and names it; before the step that
// would drop it, it is moved into the recovery folder of the repository's
// main checkout (<repo>/.velkordrom/recovery/<timestamp>/) and the answer
// names where (`DoorReport::files_aside`).
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "git/git_cmd.h"
#include "git/recovery_files.h"
#include "git/work_door.h"
#include "git/work_door_internal.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/text_lines.h"

namespace velkor::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<std::string> large_untracked(const fs::path& worktree, std::string_view status) {
  std::vector<std::string> out;
  for (const std::string_view entry : split_nul_entries(status)) {
    if (entry.starts_with("?? ")) {
      const std::string path(entry.substr(3));
      struct stat st {};
      if (::lstat((worktree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uintmax_t>(st.st_size) > kLargeUntrackedBytes) {
        out.push_back(path);
      }
    }
  }
  return out;
}

asio::awaitable<DoorResult<void>> set_large_files_aside(fs::path dir,
                                                        std::vector<std::string> large,
                                                        DropStep step, DoorReport& report) {
  if (large.empty()) co_return DoorResult<void>{};
  auto locating =
      git_bytes(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, local_git());
  Result<std::string> common = co_await std::move(locating);
  if (!common) co_return door_fail(DoorError::Kind::save_failed, common.error());
  const fs::path common_dir(answer_lines(*common).front());
  const fs::path aside = recovery_root(common_dir.parent_path()) / recovery_timestamp();
  for (const std::string& path : large) {
    auto moving = [source = dir / path, target = aside / path] {
      return move_to_recovery(source, target);
    };
    Result<Moved> moved = co_await run_blocking(std::move(moving));
    if (!moved) {
      co_return door_fail(DoorError::Kind::save_failed,
                          "Could not move the large untracked file " + path_text(dir / path) +
                              " aside: " + moved.error() + "; nothing was dropped");
    }
    git_log().warn("{} is too large to keep in git: moved it aside to {} before {}",
                   path_text(dir / path), path_text(moved->target), step.reason);
    report.files_aside.push_back(moved->target);
  }
  co_return DoorResult<void>{};
}

}  // namespace velkor::git
