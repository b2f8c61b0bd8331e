/*
 * Runs git for three commands: listing branch names, switching to one, and finding a merge base.
 * Each handler passes its op's strings to an impl coroutine, which starts git, waits for it and
 * turns the exit status and output into a value or an error text. Listing joins two git answers,
 * the refs and the current branch, and fails if either does. Switching also reports files moved
 * aside, as an event separate from the reply.
 */
#include "workflow/commands/branch_select.h"

#include <set>
#include <utility>

#include "base/command_registry.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/git_texts.h"
#include "git/repo_queries.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/json/fields.h"
#include "util/json/record_io.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::workflow::commands {

// ---- JSON form ----

nlohmann::ordered_json branch_info_json(const BranchInfo& info) { return record_json(info); }

Result<BranchInfo> read_branch_info(JsonValue value) {
  return read_listed<BranchInfo>(value, {.expecting = "struct BranchInfo"});
}

// ---- listing ----

std::vector<std::string> branch_names_from_refs(std::string_view listing) {
  // Trimmed copies without blank lines, so both passes below walk the same list and local names
  // come first wherever git printed them.
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(listing)) {
    std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  std::vector<std::string> names;
  std::set<std::string, std::less<>> taken;
  // Keeps the first occurrence of a name and its position; the set only answers whether it was
  // seen, the vector holds the order.
  auto take = [&](std::string_view name) {
    if (taken.contains(name)) return;
    taken.emplace(name);
    names.emplace_back(name);
  };
  constexpr std::string_view kLocal = "refs/heads/";
  constexpr std::string_view kRemote = "refs/remotes/";
  for (std::string_view line : lines) {
    if (line.starts_with(kLocal)) take(line.substr(kLocal.size()));
  }
  // For "refs/remotes/origin/feature/x" the search starts at 13, finds the slash at 19 and takes
  // "feature/x" from 20. The name is dropped if a local branch or an earlier remote already gave
  // it.
  for (std::string_view line : lines) {
    if (!line.starts_with(kRemote)) continue;
    // refs/remotes/<remote>/<name…>: everything after the third "/".
    const std::size_t remote_end = line.find('/', kRemote.size());
    if (remote_end == std::string_view::npos) continue;
    std::string_view name = line.substr(remote_end + 1);
    // A remote's HEAD points at its default branch and is no branch itself, so it must not be
    // offered.
    if (name.empty() || name == "HEAD") continue;
    take(name);
  }
  return names;
}

boost::asio::awaitable<Result<BranchInfo>> list_git_branches_impl(std::string cwd) {
  // The NUL test comes first and short-circuits, so no git child is started for such a path; both
  // cases give the same message.
  if (has_nul(cwd) || !co_await git::is_git_repo(cwd)) co_return Err("Not a git repository");
  auto args = git::in_dir(cwd, {"branch", "-a", "--format=%(refname)"});
  auto run = co_await git::run_git(std::move(args), git::local_git());
  if (!run) co_return Err("Failed to run git branch: " + git::start_error_text(run.error()));
  if (!run->status.success())
    co_return Err("git branch failed: " + git::git_text(git::failure_words(*run)));
  BranchInfo info;
  info.branches = branch_names_from_refs(lossy_utf8(run->out));
  // A failed lookup discards the names already gathered: callers get a complete record or an
  // error.
  auto current = co_await git::get_current_branch(cwd);
  if (!current) co_return Err(current.error());
  info.current = std::move(*current);
  co_return info;
}

// ---- selection ----

boost::asio::awaitable<Result<std::string>> select_git_branch_impl(
    std::string cwd, std::string branch, std::vector<git::MovedAside>* moved) {
  if (has_nul(cwd) || !co_await git::is_git_repo(cwd)) co_return Err("Not a git repository");
  // ensure_on_branch checks the name before any checkout runs.
  auto switching = git::ensure_on_branch(cwd, std::move(branch), moved);
  Result<std::string> now = co_await std::move(switching);
  co_return now;
}

nlohmann::ordered_json files_moved_aside_json(const std::string& cwd, const std::string& branch,
                                              const std::vector<git::MovedAside>& moved) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const git::MovedAside& file : moved) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = file.path;
    // The native path may hold bytes that are not UTF-8, on which the JSON library's default dump
    // throws, hence the lossy conversion.
    entry["keptAt"] = lossy_utf8(file.kept_at.native());
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cwd"] = cwd;
  out["branch"] = branch;
  out["files"] = std::move(files);
  return out;
}

// ---- merge base ----

boost::asio::awaitable<Result<std::optional<std::string>>> git_merge_base_impl(std::string cwd,
                                                                               std::string a,
                                                                               std::string b) {
  if (auto clean = refuse_nul(cwd, "cwd"); !clean) co_return Err(clean.error());
  if (auto clean = refuse_nul(a, "revision"); !clean) co_return Err(clean.error());
  if (auto clean = refuse_nul(b, "revision"); !clean) co_return Err(clean.error());
  const git::GitBound bound = git::local_git();
  auto args = git::in_dir(cwd, {"merge-base", "--end-of-options", a, b});
  auto run = co_await git::run_git(std::move(args), bound);
  if (!run) co_return Err("git spawn failed: " + git::start_error_text(run.error()));
  // Must come before the exit status is read: a git that was stopped early says nothing about the
  // two histories, and its status could pass for "no common commit".
  if (run->ended_early()) co_return Err(git::ended_git_text("git merge-base", *run, bound));
  if (run->status.success()) {
    // The trimmed view points into converted text that may be a temporary, so it is copied into a
    // string within the same statement.
    std::string id(trim_unicode(lossy_utf8(run->out)));
    if (id.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(id));
  }
  // Kept for three uses: telling a silent exit 1 from a real complaint, spotting a missing
  // repository, and wording the final error.
  const std::string words = git::trimmed_git_text(git::failure_words(*run));
  // 1 and nothing said: the two histories share no commit.
  if (run->status.code == 1 && words.empty()) co_return std::optional<std::string>();
  if (git::texts::no_repository_here(words)) co_return std::optional<std::string>();
  // A revision that names no commit has no merge base either; anything else
  // (git ended by a signal, a corrupt repository, one git refuses) is an
  // error, never a missing base.
  for (const std::string& revision : {a, b}) {
    // Asks about each revision in turn, since merge-base's failure alone does not show which kind
    // it was. With a = "main" and b = "gone", main verifies and the loop goes on; gone exits 1
    // silently and the answer is no merge base. If both verify, or the check itself fails, control
    // falls through to the error below.
    auto verify_args =
        git::in_dir(cwd, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision});
    auto verify = co_await git::run_git(std::move(verify_args), bound);
    if (verify && !verify->ended_early() && verify->status.code == 1 &&
        git::trimmed_git_text(verify->err).empty()) {
      co_return std::optional<std::string>();
    }
  }
  // A git that died without a word still yields a readable message, from its status.
  co_return Err("git merge-base failed: " + (words.empty() ? run->status.describe() : words));
}

}  // namespace velkor::workflow::commands

namespace velkor::handler {

// A specialisation has to be declared before anything instantiates the template for this type, so
// it stands ahead of the handler and the registration.
template <>
struct ReplyCodec<workflow::commands::BranchInfo>
    : RecordCodec<workflow::commands::BranchInfo, workflow::commands::branch_info_json,
                  workflow::commands::read_branch_info> {};

// Not a coroutine itself: it returns the inner one, whose by-value parameter takes over the
// string, so op may go away before the work starts.
boost::asio::awaitable<Result<workflow::commands::BranchInfo>> handle(
    const Services&, proto::ops::ListGitBranches op) {
  return workflow::commands::list_git_branches_impl(std::move(op.cwd));
}

// The answer stays the branch's name; files the switch moved aside are
// announced beside it, so the user learns where their edits went.
boost::asio::awaitable<Result<std::string>> handle(const Services& services,
                                                   proto::ops::SelectGitBranch op) {
  // The switch fills this vector through a pointer, so it must live in this frame until the await
  // ends. The op's strings are copied rather than moved because the event needs them afterwards.
  std::vector<git::MovedAside> moved;
  auto running = workflow::commands::select_git_branch_impl(op.cwd, op.branch, &moved);
  Result<std::string> branch = co_await std::move(running);
  // Tested before the result is looked at, so files already moved aside are announced even when
  // the switch then fails.
  if (!moved.empty()) {
    services.sink.emit_json(workflow::commands::kFilesMovedAsideEvent,
                            workflow::commands::files_moved_aside_json(op.cwd, op.branch, moved));
  }
  co_return branch;
}

boost::asio::awaitable<Result<std::optional<std::string>>> handle(const Services&,
                                                                  proto::ops::GitMergeBase op) {
  return workflow::commands::git_merge_base_impl(std::move(op.cwd), std::move(op.a),
                                                 std::move(op.b));
}

}  // namespace velkor::handler

namespace velkor::workflow::commands {

void register_branch_select_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::ListGitBranches>(registry);
  handler::add_op<proto::ops::SelectGitBranch>(registry);
  handler::add_op<proto::ops::GitMergeBase>(registry);
}

}  // namespace velkor::workflow::commands
