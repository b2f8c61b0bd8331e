#include "git/working_changes.h"

#include <charconv>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/repo_queries.h"
#include "util/json/fields.h"
#include "util/json/record_io.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::git {

namespace {

// An unsigned decimal with an optional leading "+"; 0 when it does not
// parse (git's "-" for binary content, empty text, overflow).
std::uint64_t count_of(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) return 0;
  return value;
}

// The path part of a porcelain status line (from its fourth byte), trimmed.
std::string porcelain_path(std::string_view line) {
  std::string_view rest = line.substr(3);
  if (is_valid_utf8(rest)) return std::string(trim_unicode(rest));
  // The columns were not plain ASCII: the cut may have split a character.
  std::string text = lossy_utf8(rest);
  return std::string(trim_unicode(text));
}

bool only_white_space(std::string_view line) { return trim_unicode(line).empty(); }

}  // namespace

std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> parse_numstat(
    std::string_view output) {
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  const std::string text = lossy_utf8(output);
  for (std::string_view line : split_lines(text)) {
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    counts[std::string(line.substr(second + 1))] = {
        count_of(line.substr(0, first)), count_of(line.substr(first + 1, second - first - 1))};
  }
  return counts;
}

std::string_view status_letter(char x, char y) {
  if (x == 'U' || y == 'U') return "C";
  if ((x == 'A' && y == 'A') || (x == 'D' && y == 'D')) return "C";
  if (x == '?' && y == '?') return "A";
  if (x == 'A') return "A";
  if (x == 'D' || y == 'D') return "D";
  return "M";
}

std::vector<FileDiffStat> diff_stats_from(std::string_view status_output,
                                          std::string_view numstat_output) {
  const auto counts = parse_numstat(numstat_output);
  std::vector<FileDiffStat> out;
  const std::string text = lossy_utf8(status_output);
  for (std::string_view line : split_lines(text)) {
    if (line.size() < 3) continue;
    std::string path = porcelain_path(line);
    if (path.empty()) continue;
    FileDiffStat stat;
    stat.status = std::string(status_letter(line[0], line[1]));
    if (auto found = counts.find(path); found != counts.end()) {
      stat.additions = found->second.first;
      stat.deletions = found->second.second;
    }
    stat.path = std::move(path);
    out.push_back(std::move(stat));
  }
  return out;
}

std::vector<std::string> dirty_files_from(std::string_view status_output) {
  std::vector<std::string> out;
  const std::string text = lossy_utf8(status_output);
  for (std::string_view line : split_lines(text)) {
    if (only_white_space(line) || line.starts_with("??")) continue;
    if (line.size() < 3) continue;  // never in porcelain output
    out.push_back(porcelain_path(line));
  }
  return out;
}

boost::asio::awaitable<Result<std::vector<FileDiffStat>>> git_get_diff_stats_impl(
    std::string worktree_path) {
  if (auto clean = refuse_nul(worktree_path, "worktree_path"); !clean) co_return Err(clean.error());
  // `git -C ""` would run in this process's own folder.
  if (worktree_path.empty()) co_return std::vector<FileDiffStat>{};
  auto status_args = git::in_dir(worktree_path, {"status", "--porcelain"});
  auto status = co_await git::run_git(std::move(status_args), local_git());
  if (!status) co_return Err(git::start_error_text(status.error()));
  auto numstat_args =
      git::in_dir(worktree_path, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"});
  auto numstat = co_await git::run_git(std::move(numstat_args), local_git());
  if (!numstat) co_return Err(git::start_error_text(numstat.error()));
  co_return diff_stats_from(status->out, numstat->out);
}

boost::asio::awaitable<Result<std::vector<std::string>>> git_get_dirty_files_impl(std::string cwd) {
  if (auto clean = refuse_nul(cwd, "cwd"); !clean) co_return Err(clean.error());
  if (cwd.empty()) co_return std::vector<std::string>{};
  const bool repo = co_await git::is_git_repo(cwd);
  if (!repo) co_return std::vector<std::string>{};
  auto args = git::in_dir(cwd, {"status", "--porcelain"});
  auto status = co_await git::run_git(std::move(args), local_git());
  if (!status) co_return Err("git status failed: " + git::start_error_text(status.error()));
  co_return dirty_files_from(status->out);
}

// ---- JSON forms ----

nlohmann::ordered_json file_diff_stat_json(const FileDiffStat& stat) { return record_json(stat); }

nlohmann::ordered_json diff_stats_json(const std::vector<FileDiffStat>& stats) {
  return records_json(stats);
}

Result<FileDiffStat> read_file_diff_stat(JsonValue value) {
  return read_listed<FileDiffStat>(value, {.expecting = "struct FileDiffStat"});
}

Result<std::vector<FileDiffStat>> read_diff_stats(JsonValue value) {
  return read_list(value, &read_file_diff_stat);
}

}  // namespace velkor::git
