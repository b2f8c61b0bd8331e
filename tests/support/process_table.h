// The processes of this machine as /proc shows them, for tests that look for
// what a run left behind.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::test {

// The whole of a file under /proc; empty when it cannot be read, as when the
// process ended meanwhile (a stream read would throw then).
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Whether process `pid` has ended: gone, or a zombie its parent has not
// reaped yet.
inline bool process_ended(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return true;  // gone, perhaps during the read
  return close + 2 < stat.size() && stat[close + 2] == 'Z';
}

struct ProcessRow {
  pid_t pid = 0;
  char state = '?';  // 'Z': a zombie
  pid_t ppid = 0;
  std::vector<std::string> argv;  // empty unless asked for
};

// Every process running now, zombies included; with `with_argv`, each one's
// arguments too. Processes that end while the table is read are left out.
inline std::vector<ProcessRow> process_table(bool with_argv = false) {
  namespace fs = std::filesystem;
  std::vector<ProcessRow> rows;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (command) state ppid ...": the command may hold blanks and ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcessRow row;
    row.pid = std::stoi(name);
    std::istringstream rest(line.substr(close + 2));
    rest >> row.state >> row.ppid;
    if (with_argv) {
      const std::string text = read_proc_file(entry.path() / "cmdline");
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        row.argv.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The live processes at or below `root` (it, its children, theirs and so
// on) for which `wanted` holds; the table is read with arguments. Other runs on this
// machine (tests in parallel) start processes of the same shape, so a test
// looks only at what it started itself.
inline std::vector<pid_t> processes_below(pid_t root,
                                          const std::function<bool(const ProcessRow&)>& wanted) {
  const std::vector<ProcessRow> rows = process_table(true);
  std::map<pid_t, pid_t> parent;
  for (const ProcessRow& row : rows) parent[row.pid] = row.ppid;
  std::vector<pid_t> out;
  for (const ProcessRow& row : rows) {
    if (row.state == 'Z' || !wanted(row)) continue;
    for (pid_t p = row.pid, hops = 0; p > 1 && hops < 64; p = parent[p], ++hops) {
      if (p == root) {
        out.push_back(row.pid);
        break;
      }
    }
  }
  return out;
}

// Whether one of `row`'s arguments holds `needle`.
inline bool argv_holds(const ProcessRow& row, const std::string& needle) {
  for (const std::string& arg : row.argv) {
    if (arg.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velkor::test
