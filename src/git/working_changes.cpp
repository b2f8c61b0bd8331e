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

// A path as `git diff --numstat` names it: a porcelain status line quotes a
// name that holds a blank, a quote, a backslash or a control character
// ("a b.txt" in C quoting), numstat gives it bare.
std::string unquoted_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
  std::string out;
  path = path.substr(1, path.size() - 2);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '\\' || i + 1 == path.size()) {
      out.push_back(path[i]);
      continue;
    }
    const char next = path[++i];
    if (next >= '0' && next <= '7' && i + 2 < path.size()) {
      out.push_back(static_cast<char>(((next - '0') << 6) | ((path[i + 1] - '0') << 3) |
                                      (path[i + 2] - '0')));
      i += 2;
      continue;
    }
    // C's one-letter escapes; any other character after a backslash stands
    // for itself.
    constexpr std::string_view kEscapeLetters = "abfnrtv";
    constexpr std::string_view kEscapedBytes = "\a\b\f\n\r\t\v";
    const std::size_t escape = kEscapeLetters.find(next);
    out.push_back(escape == std::string_view::npos ? next : kEscapedBytes[escape]);
  }
  return out;
}

// The output of a git run that must have succeeded: a run that could not
// start, was ended, failed or was cut (past its budget it reads as failed)
// is an error naming the step, never a shorter answer.
Result<std::string> whole_output(const ProcessResult<ProcessOutput>& run, std::string_view step) {
  if (!run) return Err(start_error_text(run.error()));
  if (run->ended_early()) return Err(ended_git_text(step, *run, local_git()));
  if (!run->status.success()) {
    const std::string words = trimmed_git_text(failure_words(*run));
    return Err(std::string(step) + " failed: " + (words.empty() ? run->status.describe() : words));
  }
  return run->out;
}

// Whether `dir`'s HEAD names no commit yet (a branch without commits): git
// answers 1 without a word then.
boost::asio::awaitable<bool> head_unborn(const std::string& dir) {
  auto args = git::in_dir(dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
  auto run = co_await git::run_git(std::move(args), local_git());
  co_return run && !run->ended_early() && run->status.code == 1 &&
      trimmed_git_text(run->err).empty();
}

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
    if (auto found = counts.find(unquoted_path(path)); found != counts.end()) {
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
  auto finding = git::find_repository(worktree_path);
  Result<bool> repo = co_await std::move(finding);
  if (!repo) co_return Err(repo.error());
  if (!*repo) co_return std::vector<FileDiffStat>{};
  auto status_args = git::in_dir(worktree_path, {"status", "--porcelain"});
  auto status_run = co_await git::run_git(std::move(status_args), local_git());
  Result<std::string> status = whole_output(status_run, "git status");
  if (!status) co_return Err(status.error());
  auto numstat_args =
      git::in_dir(worktree_path, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"});
  auto numstat_run = co_await git::run_git(std::move(numstat_args), local_git());
  Result<std::string> numstat = whole_output(numstat_run, "git diff --numstat");
  if (!numstat) {
    // No commit yet: nothing to count against, every entry without counts.
    bool unborn = false;
    if (numstat_run) unborn = co_await head_unborn(worktree_path);
    if (!unborn) co_return Err(numstat.error());
    numstat = std::string();
  }
  co_return diff_stats_from(*status, *numstat);
}

boost::asio::awaitable<Result<std::vector<std::string>>> git_get_dirty_files_impl(std::string cwd) {
  if (auto clean = refuse_nul(cwd, "cwd"); !clean) co_return Err(clean.error());
  if (cwd.empty()) co_return std::vector<std::string>{};
  auto finding = git::find_repository(cwd);
  Result<bool> repo = co_await std::move(finding);
  if (!repo) co_return Err("git status failed: " + repo.error());
  if (!*repo) co_return std::vector<std::string>{};
  auto args = git::in_dir(cwd, {"status", "--porcelain"});
  auto run = co_await git::run_git(std::move(args), local_git());
  Result<std::string> status = whole_output(run, "git status");
  if (!status) {
    co_return Err(run ? status.error() : "git status failed: " + status.error());
  }
  co_return dirty_files_from(*status);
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
