// A recording `gh`: a shell script put first on PATH that writes its
// working directory and arguments to a log and prints a pull-request
// address. `gh` is the one program faked in the tests: the real one would
// talk to the code host.
//
// It reads GH_FAIL (fail pr create/view with "boom" on standard error),
// GH_SILENT (pr create succeeds printing nothing), GH_VIEW_OUTPUT (what
// pr view prints) and GH_VERSION_FLOOD (--version prints past the 64 MiB
// budget of a run's output) from its environment.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velkor::test {

namespace fs = std::filesystem;

inline constexpr const char* kRecordedPrUrl = "https://github.com/owner/repo/pull/7";

// Writes the recording gh into `bin`, logging to `log`.
inline void write_recording_gh(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  const fs::path gh = bin / "gh";
  std::ofstream(gh) << "#!/bin/sh\n"
                    << "{ printf '%s\\037' \"$(pwd)\" \"$@\"; printf '\\036'; } >> '"
                    << log.string() << "'\n"
                    << "case \"$1 $2\" in\n"
                    << "  --version*) [ -n \"$GH_VERSION_FLOOD\" ] && { yes 'gh version 2.0.0' | "
                       "head -c 70000000; exit 0; }\n"
                    << "    echo 'gh version 2.0.0'; exit 0;;\n"
                    << "  'pr create') [ -n \"$GH_FAIL\" ] && { echo boom >&2; exit 1; }\n"
                    << "    [ -n \"$GH_SILENT\" ] && exit 0; echo " << kRecordedPrUrl
                    << "; exit 0;;\n"
                    << "  'pr view') [ -n \"$GH_FAIL\" ] && { echo boom >&2; exit 1; }\n"
                    << "    printf '%s' \"$GH_VIEW_OUTPUT\"; exit 0;;\n"
                    << "esac\nexit 2\n";
  ::chmod(gh.c_str(), 0755);
}

// Each call the recording gh logged: its working directory, then its
// arguments.
inline std::vector<std::vector<std::string>> gh_calls(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::vector<std::string>> calls;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\036', at);
    const std::string record = all.substr(at, end - at);
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t sep; (sep = record.find('\037', from)) != std::string::npos; from = sep + 1) {
      fields.push_back(record.substr(from, sep - from));
    }
    calls.push_back(std::move(fields));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return calls;
}

// The calls other than "--version".
inline std::vector<std::vector<std::string>> gh_work(const fs::path& log) {
  std::vector<std::vector<std::string>> out;
  for (auto& call : gh_calls(log)) {
    if (call.size() >= 2 && call[1] != "--version") out.push_back(std::move(call));
  }
  return out;
}

// A PATH holding git and nothing else (no gh).
inline std::string path_without_gh(const fs::path& bin) {
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_symlink("/usr/bin/git", bin / "git", ec);
  return bin.string();
}

// A folder of links to every program on this process's PATH but gh (the
// first of each name, as PATH finds it): a PATH of its own with gh missing.
inline std::string path_without_only_gh(const fs::path& bin) {
  fs::create_directories(bin);
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', at), rest.size());
    const fs::path dir = rest.substr(at, end - at);
    at = end + 1;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const fs::path name = entry.path().filename();
      if (name == "gh" || fs::exists(fs::symlink_status(bin / name, ec))) continue;
      fs::create_symlink(entry.path(), bin / name, ec);
    }
  }
  return bin.string();
}

}  // namespace velkor::test
