/*
 * Lists branches with their tips and divergence counts, counts a single named pair, and turns the
 * results into JSON and back. The asynchronous listing checks that the repository opens, asks git
 * for the upstreams and passes that map to the blocking listing, which opens the repository again
 * and looks up each local branch in it. Both the listing and the single pair end in
 * count_ahead_behind, where either libgit2 or a git process does the counting. Calls share no
 * state: paths and maps go by value into the coroutines and the blocking tasks.
 */
#include "git/branch_queries.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "git/git_cmd.h"
#include "git/libgit2_handle.h"
#include "util/blocking.h"
#include "util/json/record_io.h"
#include "util/process.h"

namespace velkor::git {

namespace {

// Clamps instead of wrapping: a count of 3000000000 becomes 2147483647, not a negative number.
std::int32_t as_i32(std::size_t count) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(count, kMax));
}

// The commits only `local` and only `upstream` reach, as git counts them:
// for a repository libgit2 does not read as git does (`reads_as_git`).
Result<AheadBehind> ahead_behind_by_git(const std::string& repo_path, const git_oid& local,
                                        const git_oid& upstream) {
  ProcessSpec spec = git_cmd();
  // The three dots select commits reachable from just one side, and --left-right counts the sides
  // apart, so the order local, upstream is what makes the first number "ahead". The closing "--"
  // keeps git from taking the range for a path.
  spec.argv.insert(spec.argv.end(), {"-C", repo_path, "rev-list", "--left-right", "--count",
                                     oid_hex(local) + "..." + oid_hex(upstream), "--"});
  const GitBound bound = local_git();
  auto run = run_process_sync(spec, bound.limit, bound.cancel);
  constexpr std::string_view kStep = "git rev-list --left-right --count";
  if (!run) return Err(std::string(kStep) + " failed: " + start_error_text(run.error()));
  if (run->ended_early()) return Err(ended_git_text(kStep, *run, bound));
  if (!run->status.success()) {
    return Err(std::string(kStep) + " failed: " + trimmed_git_text(failure_words(*run)));
  }
  // "<ahead>\t<behind>\n"
  std::string_view out = run->out;
  std::size_t ahead = 0;
  std::size_t behind = 0;
  const auto [mid, ahead_ec] = std::from_chars(out.data(), out.data() + out.size(), ahead);
  const char* end = out.data() + out.size();
  // For "3\t12\n" the first parse stops at the tab with 3, and the second starts just after it and
  // stops at the line break with 12. The end is tested before the character is read, as the output
  // need not end in a zero byte.
  if (ahead_ec != std::errc() || mid == end || *mid != '\t') {
    return Err(std::string(kStep) + " gave no counts: " + git_text(out));
  }
  const auto [last, behind_ec] = std::from_chars(mid + 1, end, behind);
  // The line break must be the last byte, so further output is refused rather than ignored.
  if (behind_ec != std::errc() || last == end || *last != '\n' || last + 1 != end) {
    return Err(std::string(kStep) + " gave no counts: " + git_text(out));
  }
  return AheadBehind{as_i32(ahead), as_i32(behind)};
}

// The counts of `local` against `upstream`: libgit2's where it reads the
// repository as git does (`by_git` false), git's otherwise.
Result<AheadBehind> count_ahead_behind(git_repository* repo, const std::string& repo_path,
                                       bool by_git, const git_oid& local, const git_oid& upstream) {
  if (by_git) return ahead_behind_by_git(repo_path, local, upstream);
  std::size_t ahead = 0;
  std::size_t behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, &local, &upstream) != 0) {
    return Err(libgit2_error_text());
  }
  return AheadBehind{as_i32(ahead), as_i32(behind)};
}

// The local branch's counts against its upstream; 0 and 0 whenever
// something needed is missing or libgit2 fails to count; git failing to
// count is an error.
Result<AheadBehind> upstream_counts(git_repository* repo, const std::string& repo_path, bool by_git,
                                    git_reference* branch, const Upstreams& upstreams) {
  const char* name = git_reference_name(branch);
  if (name == nullptr) return AheadBehind{};
  const auto found = upstreams.find(name);
  if (found == upstreams.end()) return AheadBehind{};
  git_reference* raw_upstream = nullptr;
  if (git_reference_lookup(&raw_upstream, repo, found->second.c_str()) != 0) return AheadBehind{};
  // Owns the reference until the function returns; upstream_tip below points into it, as local_tip
  // points into the caller's branch.
  RefPtr upstream(raw_upstream);
  const git_oid* local_tip = git_reference_target(branch);
  const git_oid* upstream_tip = git_reference_target(upstream.get());
  // A symbolic reference has no direct target, so libgit2 gives null for it and the counts stay 0
  // and 0.
  if (local_tip == nullptr || upstream_tip == nullptr) return AheadBehind{};
  auto counts = count_ahead_behind(repo, repo_path, by_git, *local_tip, *upstream_tip);
  // Only libgit2's failure is turned into zeros here. An error from the git process goes on to the
  // caller and fails the whole listing.
  if (!counts && !by_git) return AheadBehind{};
  return counts;
}

// refs/<prefix>/<name>, or else `name` as a full reference name (whose
// lookup error is the one reported).
Result<RefPtr> find_reference(git_repository* repo, const std::string& prefix,
                              const std::string& name) {
  git_reference* raw = nullptr;
  const std::string qualified = prefix + name;
  if (git_reference_lookup(&raw, repo, qualified.c_str()) == 0) return RefPtr(raw);
  // This lookup replaces libgit2's last error, which is why the text below is about the name as
  // given and not the qualified one.
  if (git_reference_lookup(&raw, repo, name.c_str()) == 0) return RefPtr(raw);
  return Err(libgit2_error_text());
}

Result<std::int32_t> read_i32(JsonValue value) {
  auto n = read_signed(value, SignedType::i32);
  if (!n) return Err(std::move(n.error()));
  // Loses nothing as long as read_signed keeps to the i32 range it is asked for.
  return static_cast<std::int32_t>(*n);
}

// `git for-each-ref` records of "<ref>\0<upstream>\0\n" (a ref name holds
// neither byte); a branch without an upstream has an empty one.
Result<Upstreams> parse_upstreams(std::string_view out) {
  // For "refs/heads/main\0refs/remotes/origin/main\0\n" the zero bytes are at 15 and 40 and the
  // line break at 41, so the upstream is the 24 bytes from 16 and 42 bytes are removed.
  // "refs/heads/dev\0\0\n" gives an upstream of length 0 and no entry. Empty output is an empty
  // map, not an error.
  Upstreams upstreams;
  while (!out.empty()) {
    const std::size_t ref_end = out.find('\0');
    const std::size_t upstream_end =
        ref_end == std::string_view::npos ? ref_end : out.find('\0', ref_end + 1);
    // Covers a missing second zero byte, output cut off right after it, and a record that does not
    // end in a line break. One bad record rejects the whole output.
    if (upstream_end == std::string_view::npos || upstream_end + 1 >= out.size() ||
        out[upstream_end + 1] != '\n')
      return Err(std::string("git for-each-ref gave output that is no list of branches"));
    std::string_view upstream = out.substr(ref_end + 1, upstream_end - ref_end - 1);
    if (!upstream.empty()) upstreams.emplace(out.substr(0, ref_end), upstream);
    out.remove_prefix(upstream_end + 2);
  }
  return upstreams;
}

}  // namespace

boost::asio::awaitable<Result<Upstreams>> read_upstreams(std::string repo_path) {
  // git writes each %00 as a zero byte, the separators parse_upstreams looks for. The full names
  // keep the map's keys equal to what git_reference_name returns in upstream_counts.
  std::vector<std::string> args{"-C", std::move(repo_path), "for-each-ref",
                                "--format=%(refname)%00%(upstream)%00", "refs/heads/"};
  GitBound bound = local_git();
  auto running = run_git(std::move(args), bound);
  ProcessResult<ProcessOutput> run = co_await std::move(running);
  constexpr std::string_view kStep = "git for-each-ref";
  if (!run)
    co_return Err(std::string(kStep) + " could not be started: " + start_error_text(run.error()));
  if (run->ended_early()) co_return Err(ended_git_text(kStep, *run, bound));
  if (!run->status.success())
    co_return Err(std::string(kStep) + " failed: " + trimmed_git_text(failure_words(*run)));
  co_return parse_upstreams(run->out);
}

boost::asio::awaitable<Result<std::vector<BranchInfo>>> git_get_all_branches(
    std::string repo_path) {
  // Opens just to get the error; the handle is closed again when the lambda returns, and the query
  // opens its own.
  auto open = [repo_path]() -> VoidResult {
    auto repo = open_repository_at(repo_path);
    if (!repo) return Err(repo.error());
    return {};
  };
  VoidResult opened = co_await run_blocking(std::move(open));
  if (!opened) co_return Err(opened.error());
  auto reading = read_upstreams(repo_path);
  Result<Upstreams> upstreams = co_await std::move(reading);
  if (!upstreams) co_return Err(upstreams.error());
  // The path is moved only now, since both steps before needed their own copy.
  auto query = [repo_path = std::move(repo_path), upstreams = std::move(*upstreams)] {
    return git_get_all_branches_impl(repo_path, upstreams);
  };
  co_return co_await run_blocking(std::move(query));
}

Result<std::vector<BranchInfo>> git_get_all_branches_impl(const std::string& repo_path,
                                                          const Upstreams& upstreams) {
  auto repo = open_repository_at(repo_path);
  if (!repo) return Err(repo.error());
  // Settled once, so all branches of one listing are counted by the same means.
  const bool by_git = !reads_as_git(repo->get());
  std::vector<BranchInfo> out;
  // The callback returns nothing and so cannot pass on a failure. The first counting error is kept
  // here while the walk goes on, and it discards the list afterwards; an error of the walk itself
  // comes first.
  std::optional<std::string> counting_error;
  auto walked = for_each_branch(repo->get(), [&](const BranchRef& found) {
    const std::string name = utf8_or_empty(found.name);
    BranchInfo branch;
    const git_oid* target = git_reference_target(found.ref);
    // A symbolic reference, such as a remote's HEAD, has no target and keeps an empty sha.
    if (target != nullptr) branch.sha = oid_hex(*target);
    // libgit2 answers 1, 0 or a negative error; an error counts as not being HEAD.
    branch.is_head = git_branch_is_head(found.ref) == 1;
    if (found.kind == GIT_BRANCH_LOCAL) {
      branch.is_local = true;
      branch.name = name;
      Result<AheadBehind> counts =
          upstream_counts(repo->get(), repo_path, by_git, found.ref, upstreams);
      if (!counts) {
        if (!counting_error) counting_error = counts.error();
        return;
      }
      branch.ahead = counts->ahead;
      branch.behind = counts->behind;
    } else {
      // Split at the first slash: "origin/feature/x" gives remote "origin" and name "feature/x".
      // Without a slash, both are the whole name.
      const auto slash = name.find('/');
      branch.remote = slash == std::string::npos ? name : name.substr(0, slash);
      branch.name = slash == std::string::npos ? name : name.substr(slash + 1);
    }
    out.push_back(std::move(branch));
  });
  if (!walked) return Err(walked.error());
  if (counting_error) return Err(*counting_error);
  // Remote names are not compared, so "main" of two remotes ties, and the stable sort leaves such
  // ties in the order of the walk.
  std::stable_sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (a.is_local != b.is_local) return a.is_local;
    return a.name < b.name;  // byte order: std::string compares as unsigned char
  });
  return out;
}

// Takes the two references as named and does not ask which upstream is configured. Unlike
// upstream_counts, it reports a missing reference, a missing target or a failed count as an error,
// so 0 and 0 here means the tips have not diverged.
Result<AheadBehind> git_get_ahead_behind_impl(const std::string& repo_path,
                                              const std::string& local,
                                              const std::string& upstream) {
  auto repo = open_repository_at(repo_path);
  if (!repo) return Err(repo.error());
  auto local_ref = find_reference(repo->get(), "refs/heads/", local);
  if (!local_ref) return Err(local_ref.error());
  auto upstream_ref = find_reference(repo->get(), "refs/remotes/", upstream);
  if (!upstream_ref) return Err(upstream_ref.error());
  const git_oid* local_tip = git_reference_target(local_ref->get());
  if (local_tip == nullptr) return Err("No local OID");
  const git_oid* upstream_tip = git_reference_target(upstream_ref->get());
  if (upstream_tip == nullptr) return Err("No upstream OID");
  return count_ahead_behind(repo->get(), repo_path, !reads_as_git(repo->get()), *local_tip,
                            *upstream_tip);
}

// ---- JSON forms ----

nlohmann::ordered_json branch_info_json(const BranchInfo& branch) { return record_json(branch); }

nlohmann::ordered_json branches_json(const std::vector<BranchInfo>& branches) {
  return records_json(branches);
}

nlohmann::ordered_json ahead_behind_json(const AheadBehind& counts) {
  return nlohmann::ordered_json::array({counts.ahead, counts.behind});
}

Result<BranchInfo> read_branch_info(JsonValue value) {
  return read_listed<BranchInfo>(value, {.expecting = "struct BranchInfo"}, &read_i32);
}

Result<std::vector<BranchInfo>> read_branches(JsonValue value) {
  return read_list(value, &read_branch_info);
}

Result<AheadBehind> read_ahead_behind(JsonValue value) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!value.is_array()) return Err(value.locate(invalid_type(value, kExpected)));
  const std::size_t size = value.size();
  // Checked before the iterator is used: the two reads below rely on exactly two elements. [1, 2,
  // 3] is refused with length 3 instead of losing its last number.
  if (size != 2) return Err(value.locate(invalid_length(size, kExpected)));
  AheadBehind out;
  auto element = value.elements().begin();
  auto ahead = read_i32(*element);
  if (!ahead) return Err(ahead.error());
  ++element;
  auto behind = read_i32(*element);
  if (!behind) return Err(behind.error());
  out.ahead = *ahead;
  out.behind = *behind;
  return out;
}

}  // namespace velkor::git
