#include "git/commit_history.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

#include "git/git_cmd.h"
#include "git/libgit2_handle.h"
#include "util/blocking.h"
#include "util/huge_pages.h"
#include "util/json/record_io.h"
#include "util/json/text_writer.h"
#include "util/process.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::git {

namespace {

struct OidHash {
  std::size_t operator()(const git_oid& oid) const {
    std::size_t out;
    std::memcpy(&out, oid.id, sizeof out);
    return out;
  }
};
bool same_oid(const git_oid& a, const git_oid& b) {
  return std::memcmp(a.id, b.id, GIT_OID_RAWSZ) == 0;
}
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return same_oid(a, b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

// The position in the result of each commit taken from the walk, by id.
// Open addressing over the ids (uniformly spread already), so that taking a
// commit allocates nothing and a lookup reads one or two adjacent slots.
class GraphOidIndex {
 public:
  // The position of `oid`, or kNoPosition.
  std::size_t find(const git_oid& oid) const {
    if (slots_.empty()) return kNoPosition;
    for (std::size_t i = home(oid);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.position == kNoPosition) return kNoPosition;
      if (same_oid(slot.oid, oid)) return slot.position;
    }
  }
  bool contains(const git_oid& oid) const { return find(oid) != kNoPosition; }

  // Enters `oid` at `position` unless it is there already; true when entered.
  bool insert(const git_oid& oid, std::size_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = home(oid);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.position == kNoPosition) {
        slot = Slot{oid, position};
        ++count_;
        return true;
      }
      if (same_oid(slot.oid, oid)) return false;
    }
  }

 private:
  struct Slot {
    git_oid oid;
    std::size_t position;
  };

  std::size_t home(const git_oid& oid) const {
    const std::size_t hash = OidHash{}(oid);
    return hash & mask_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{{}, kNoPosition});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == kNoPosition) continue;
      std::size_t i = home(slot.oid);
      while (slots_[i].position != kNoPosition) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

std::string summary_of(git_commit* commit) { return utf8_or_empty(git_commit_summary(commit)); }

CommitInfo commit_info(git_commit* commit) {
  CommitInfo info;
  info.sha = oid_hex(*git_commit_id(commit));
  info.short_sha = info.sha.substr(0, 7);
  info.message = summary_of(commit);
  const git_signature* author = git_commit_author(commit);
  info.author_name = author != nullptr ? utf8_or_empty(author->name) : std::string();
  info.time = static_cast<std::int64_t>(git_commit_time(commit));
  return info;
}

// Fills `out` with the records of the walked commits, in walk order, and
// notes each one's first parent. Fails with libgit2's message for the first
// commit that does not load.
VoidResult load_graph_commits(git_repository* repo, const std::vector<git_oid>& order,
                              const GraphOidIndex& index, std::vector<GraphCommit>& out,
                              std::vector<git_oid>& first_parent,
                              std::vector<char>& has_first_parent) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &order[i]) != 0) return Err(libgit2_error_text());
    CommitPtr commit(raw);
    GraphCommit& node = out[i];
    node.sha = oid_hex(order[i]);
    node.short_sha = node.sha.substr(0, 7);
    node.message = summary_of(commit.get());
    const git_signature* author = git_commit_author(commit.get());
    if (author != nullptr) {
      node.author_name = utf8_or_empty(author->name);
      node.author_email = utf8_or_empty(author->email);
    }
    node.time = static_cast<std::int64_t>(git_commit_time(commit.get()));
    // The list of parents ends at the first one that does not load. A
    // parent that is itself in the walk is loaded as its own entry (and
    // the whole query fails if it does not load), so only the others are
    // loaded here.
    const unsigned parent_count = git_commit_parentcount(commit.get());
    node.parents.reserve(parent_count);
    for (unsigned p = 0; p < parent_count; ++p) {
      const git_oid* id = git_commit_parent_id(commit.get(), p);
      if (id == nullptr) break;
      if (!index.contains(*id)) {
        git_commit* parent = nullptr;
        if (git_commit_lookup(&parent, repo, id) != 0) break;
        git_commit_free(parent);
      }
      // Formatted in place (40 hex digits, no terminator).
      node.parents.emplace_back(GIT_OID_HEXSZ, '\0');
      git_oid_fmt(node.parents.back().data(), id);
    }
    if (parent_count > 0) {
      if (const git_oid* first = git_commit_parent_id(commit.get(), 0)) {
        first_parent[i] = *first;
        has_first_parent[i] = 1;
      }
    }
  }
  return {};
}

// Frees a repository handle on the blocking pool: after a long walk its
// object cache holds every commit read, and releasing that is work the
// caller need not wait for.
void release_later(RepoPtr repo) {
  boost::asio::post(blocking_work_pool(),
                    [held = std::make_shared<RepoPtr>(std::move(repo))] { held->reset(); });
}

// A commit as git reads it: its id, its parents (after any replacement,
// graft or shallow edge), its author, its committer time and its summary.
struct GitCommit {
  git_oid oid;
  std::vector<git_oid> parents;
  std::string author_name;
  std::string author_email;
  std::int64_t time = 0;
  std::string summary;
};

// Reads `field` up to the NUL that ends it from `rest`; false when there is
// no such NUL.
bool take_field(std::string_view& rest, std::string_view& field) {
  const std::size_t end = rest.find('\0');
  if (end == std::string_view::npos) return false;
  field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

bool parse_oid(std::string_view hex, git_oid& oid) {
  if (hex.size() != GIT_OID_HEXSZ) return false;
  const std::string text(hex);
  return git_oid_fromstr(&oid, text.c_str()) == 0;
}

// The output of `kCommitFormat`: per commit, six fields each ended by a
// NUL, then a newline.
constexpr std::string_view kCommitFormat =
    "--format=tformat:%H%x00%P%x00%an%x00%ae%x00%ct%x00%s%x00";

Result<std::vector<GitCommit>> parse_git_commits(std::string_view out) {
  std::vector<GitCommit> commits;
  while (!out.empty()) {
    std::string_view id, parents, name, email, time, summary;
    if (!take_field(out, id) || !take_field(out, parents) || !take_field(out, name) ||
        !take_field(out, email) || !take_field(out, time) || !take_field(out, summary) ||
        !out.starts_with('\n')) {
      return Err("git rev-list gave output that is no list of commits");
    }
    out.remove_prefix(1);
    GitCommit commit;
    if (!parse_oid(id, commit.oid)) return Err("git rev-list gave no commit id: " + git_text(id));
    while (!parents.empty()) {
      const std::size_t space = parents.find(' ');
      const std::string_view parent = parents.substr(0, space);
      parents.remove_prefix(space == std::string_view::npos ? parents.size() : space + 1);
      git_oid oid;
      if (!parse_oid(parent, oid)) {
        return Err("git rev-list gave no parent id: " + git_text(parent));
      }
      commit.parents.push_back(oid);
    }
    // As libgit2's reads: text that is no UTF-8 reads as empty.
    auto text = [](std::string_view bytes) {
      return is_valid_utf8(bytes) ? std::string(bytes) : std::string();
    };
    commit.author_name = text(name);
    commit.author_email = text(email);
    commit.summary = text(summary);
    if (const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), commit.time);
        ec != std::errc() || end != time.data() + time.size()) {
      return Err("git rev-list gave no commit time: " + git_text(time));
    }
    commits.push_back(std::move(commit));
  }
  return commits;
}

// The commits `git rev-list <args>` lists in `repo_path` from the starting
// points on its standard input (`input`), in its order, as git reads them:
// for a repository libgit2 does not read as git does (`reads_as_git`).
Result<std::vector<GitCommit>> commits_by_git(const std::string& repo_path,
                                              std::vector<std::string> args, std::string input) {
  ProcessSpec spec = git_cmd();
  spec.argv.insert(spec.argv.end(), {"-C", repo_path, "rev-list", "--no-commit-header",
                                     "--encoding=UTF-8", std::string(kCommitFormat)});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.argv.push_back("--stdin");
  const GitBound bound = local_git();
  auto run = run_process_sync(spec, bound.limit, bound.cancel, std::move(input));
  if (!run) return Err("git rev-list failed: " + start_error_text(run.error()));
  if (run->ended_early()) return Err(ended_git_text("git rev-list", *run, bound));
  if (run->out_dropped > 0)
    return Err("git rev-list failed: " + run->budget_notice("git rev-list"));
  if (!run->status.success()) {
    return Err("git rev-list failed: " + trimmed_git_text(failure_words(*run)));
  }
  return parse_git_commits(run->out);
}

// The starting points of `commits_by_git`: one id a line.
std::string rev_list_input(const std::vector<git_oid>& tips) {
  std::string input;
  input.reserve(tips.size() * (GIT_OID_HEXSZ + 1));
  for (const git_oid& tip : tips) input += oid_hex(tip) + "\n";
  return input;
}

// The branch tips of the repository, in iteration order; a name may
// repeat (a local branch named like a remote-tracking one). `distinct` holds
// each tip commit once, in order of first appearance.
struct GraphTip {
  std::string name;
  git_oid oid;
};
struct GraphTips {
  std::vector<GraphTip> all;
  std::vector<git_oid> distinct;
};

Result<GraphTips> graph_branch_tips(git_repository* repo) {
  GraphTips tips;
  OidSet seen;
  auto walked = for_each_branch(repo, [&](const BranchRef& found) {
    if (!is_valid_utf8(found.name)) return;
    const git_oid* target = git_reference_target(found.ref);
    if (target == nullptr) return;
    tips.all.push_back(GraphTip{found.name, *target});
    if (seen.insert(*target).second) tips.distinct.push_back(*target);
  });
  if (!walked) return Err(walked.error());
  return tips;
}

// The commits reachable from the tips, newest first in topological order,
// at most `max_count` of them, each entered in `index` at its position. A
// failure of the walk itself ends it and is kept in `error`: the commits
// walked so far are still loaded, and a load failure among them wins.
struct GraphWalk {
  std::vector<git_oid> order;
  std::optional<std::string> error;
};

Result<GraphWalk> walk_graph_order(git_repository* repo, const std::vector<git_oid>& tips,
                                   std::uint64_t max_count, GraphOidIndex& index) {
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo) != 0) return Err(libgit2_error_text());
  RevwalkPtr walk(raw_walk);
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0) {
    return Err(libgit2_error_text());
  }
  for (const git_oid& tip : tips) (void)git_revwalk_push(walk.get(), &tip);

  GraphWalk out;
  std::uint64_t counter = max_count;
  git_oid oid;
  while (counter > 0) {
    --counter;
    int next = git_revwalk_next(&oid, walk.get());
    if (next == GIT_ITEROVER) break;
    if (next != 0) {
      out.error = libgit2_error_text();
      break;
    }
    if (index.insert(oid, out.order.size())) out.order.push_back(oid);
  }
  return out;
}

// Each walked commit's first parent, where it has one.
struct GraphFirstParents {
  std::vector<git_oid> oid;
  std::vector<char> known;
};

// `count` empty records, and room for their first parents. Tens of
// megabytes for a long history, written once.
std::vector<GraphCommit> sized_graph_records(std::size_t count, GraphFirstParents& first_parents) {
  std::vector<GraphCommit> out;
  out.reserve(count);
  advise_huge_pages(out.data(), count * sizeof(GraphCommit));
  out.resize(count);
  first_parents.oid.resize(count);
  first_parents.known.assign(count, 0);
  return out;
}

// Each branch labels its tip and every commit of its first-parent line that
// is in the result, following the line to its end. A label is the
// branch's position in `tips` (four bytes, however long its name): the
// labels of commit i are `tip[start[i]]` up to `tip[end[i]]`, in the order
// of the tips. Lines share most of their commits, so the labels are many.
struct GraphLabels {
  std::vector<std::size_t> start;
  std::vector<std::size_t> end;
  std::vector<std::uint32_t> tip;
};

GraphLabels label_graph_tips(const std::vector<GraphTip>& tips, const GraphOidIndex& index,
                             const GraphFirstParents& first_parents, std::size_t count) {
  constexpr std::size_t kNone = kNoPosition;
  std::vector<std::size_t> next_on_line(count, kNone);
  for (std::size_t i = 0; i < count; ++i) {
    if (!first_parents.known[i]) continue;
    next_on_line[i] = index.find(first_parents.oid[i]);
  }
  std::unordered_map<std::string, std::size_t> name_uses;
  for (const GraphTip& tip : tips) ++name_uses[tip.name];
  // Count first (an upper bound where a name repeats), then fill once.
  GraphLabels labels;
  labels.start.assign(count + 1, 0);
  std::vector<std::size_t> tip_at(tips.size(), kNone);
  for (std::size_t t = 0; t < tips.size(); ++t) {
    tip_at[t] = index.find(tips[t].oid);
    if (tip_at[t] == kNone) continue;
    for (std::size_t at = tip_at[t]; at != kNone; at = next_on_line[at]) ++labels.start[at + 1];
  }
  for (std::size_t i = 0; i < count; ++i) labels.start[i + 1] += labels.start[i];
  labels.tip.resize(labels.start[count]);
  labels.end.assign(labels.start.begin(), labels.start.end() - 1);
  for (std::size_t t = 0; t < tips.size(); ++t) {
    if (tip_at[t] == kNone) continue;
    const std::string& name = tips[t].name;
    // A name given once reaches each commit of its line once; a repeated
    // one may have labelled the commit already through its other tip.
    const bool repeated = name_uses[name] > 1;
    for (std::size_t at = tip_at[t]; at != kNone; at = next_on_line[at]) {
      if (repeated &&
          std::any_of(labels.tip.begin() + static_cast<std::ptrdiff_t>(labels.start[at]),
                      labels.tip.begin() + static_cast<std::ptrdiff_t>(labels.end[at]),
                      [&](std::uint32_t other) { return tips[other].name == name; })) {
        continue;
      }
      labels.tip[labels.end[at]++] = static_cast<std::uint32_t>(t);
    }
  }
  return labels;
}

// One page of the graph before its labels: the tips, the walked commits'
// records (no branches yet) and their first parents.
struct GraphPage {
  GraphTips tips;
  GraphOidIndex index;
  GraphFirstParents first_parents;
  std::vector<GraphCommit> records;
};

// The page's commits as git reads them, newest first in topological order:
// for a repository libgit2 does not read as git does.
VoidResult read_graph_commits_by_git(const std::string& repo_path, std::uint64_t max_count,
                                     GraphPage& page) {
  if (page.tips.distinct.empty() || max_count == 0) return {};
  auto listed =
      commits_by_git(repo_path, {"--date-order", "--max-count=" + std::to_string(max_count)},
                     rev_list_input(page.tips.distinct));
  if (!listed) return Err(listed.error());
  page.records = sized_graph_records(listed->size(), page.first_parents);
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const GitCommit& commit = (*listed)[i];
    page.index.insert(commit.oid, i);
    GraphCommit& node = page.records[i];
    node.sha = oid_hex(commit.oid);
    node.short_sha = node.sha.substr(0, 7);
    node.message = commit.summary;
    node.author_name = commit.author_name;
    node.author_email = commit.author_email;
    node.time = commit.time;
    node.parents.reserve(commit.parents.size());
    for (const git_oid& parent : commit.parents) node.parents.push_back(oid_hex(parent));
    if (!commit.parents.empty()) {
      page.first_parents.oid[i] = commit.parents.front();
      page.first_parents.known[i] = 1;
    }
  }
  return {};
}

Result<GraphPage> read_graph_page(const std::string& repo_path, std::uint64_t max_count) {
  auto repo = open_repository_at(repo_path);
  if (!repo) return Err(repo.error());
  auto tips = graph_branch_tips(repo->get());
  if (!tips) return Err(tips.error());
  GraphPage page;
  page.tips = std::move(*tips);
  if (!reads_as_git(repo->get())) {
    if (auto read = read_graph_commits_by_git(repo_path, max_count, page); !read) {
      return Err(read.error());
    }
    return page;
  }
  auto walked = walk_graph_order(repo->get(), page.tips.distinct, max_count, page.index);
  if (!walked) return Err(walked.error());
  page.records = sized_graph_records(walked->order.size(), page.first_parents);
  auto loaded = load_graph_commits(repo->get(), walked->order, page.index, page.records,
                                   page.first_parents.oid, page.first_parents.known);
  release_later(std::move(*repo));
  // A commit that does not load comes before a walk failure further on.
  if (!loaded) return Err(loaded.error());
  if (walked->error) return Err(*walked->error);
  return page;
}

void append_graph_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, list[i], true);
  }
  out.push_back(']');
}

// The text of one commit up to its list of branches: "{" (",{" after the
// first), every key but "branches" in their declared order, then
// ',"branches":'.
void append_graph_head(std::string& out, const GraphCommit& c, bool first) {
  out.append(first ? "{\"sha\":" : ",{\"sha\":");
  append_json_string(out, c.sha, true);
  out.append(",\"short_sha\":");
  append_json_string(out, c.short_sha, true);
  out.append(",\"message\":");
  append_json_string(out, c.message, true);
  out.append(",\"author_name\":");
  append_json_string(out, c.author_name, true);
  out.append(",\"author_email\":");
  append_json_string(out, c.author_email, true);
  out.append(",\"time\":");
  append_json_int(out, c.time);
  out.append(",\"parents\":");
  append_graph_string_list(out, c.parents);
  out.append(",\"branches\":");
}

}  // namespace

Result<std::vector<CommitInfo>> git_get_commits_impl(const std::string& repo_path,
                                                     std::uint64_t count) {
  auto repo = open_repository_at(repo_path);
  if (!repo) return Err(repo.error());
  std::vector<CommitInfo> out;
  if (!reads_as_git(repo->get())) {
    git_oid head;
    if (git_reference_name_to_id(&head, repo->get(), "HEAD") != 0) {
      return Err(libgit2_error_text());
    }
    if (count == 0) return out;
    auto listed =
        commits_by_git(repo_path, {"--max-count=" + std::to_string(count)}, rev_list_input({head}));
    if (!listed) return Err(listed.error());
    for (GitCommit& commit : *listed) {
      CommitInfo info;
      info.sha = oid_hex(commit.oid);
      info.short_sha = info.sha.substr(0, 7);
      info.message = std::move(commit.summary);
      info.author_name = std::move(commit.author_name);
      info.time = commit.time;
      out.push_back(std::move(info));
    }
    return out;
  }
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo->get()) != 0) return Err(libgit2_error_text());
  RevwalkPtr walk(raw_walk);
  if (git_revwalk_push_head(walk.get()) != 0) return Err(libgit2_error_text());

  git_oid oid;
  while (out.size() < count) {
    int next = git_revwalk_next(&oid, walk.get());
    if (next == GIT_ITEROVER) break;
    if (next != 0) return Err(libgit2_error_text());
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo->get(), &oid) != 0) return Err(libgit2_error_text());
    CommitPtr commit(raw);
    out.push_back(commit_info(commit.get()));
  }
  return out;
}

Result<std::vector<GraphCommit>> git_get_commit_graph_impl(const std::string& repo_path,
                                                           std::uint64_t max_count) {
  auto page = read_graph_page(repo_path, max_count);
  if (!page) return Err(page.error());
  std::vector<GraphCommit> out = std::move(page->records);
  const GraphLabels labels =
      label_graph_tips(page->tips.all, page->index, page->first_parents, out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].branches.reserve(labels.end[i] - labels.start[i]);
    for (std::size_t l = labels.start[i]; l < labels.end[i]; ++l) {
      out[i].branches.push_back(page->tips.all[labels.tip[l]].name);
    }
  }
  return out;
}

Result<std::string> git_get_commit_graph_text(const std::string& repo_path, std::uint64_t max_count,
                                              std::size_t spare) {
  auto page = read_graph_page(repo_path, max_count);
  if (!page) return Err(page.error());
  const std::vector<GraphCommit>& records = page->records;
  const GraphLabels labels =
      label_graph_tips(page->tips.all, page->index, page->first_parents, records.size());
  // Each branch's name once, as JSON text; each commit's text up to its
  // labels. Small beside the labels, and with them the text's size is
  // known to the byte, so it is written into one buffer of its own size.
  std::vector<std::string> names(page->tips.all.size());
  for (std::size_t t = 0; t < names.size(); ++t) {
    append_json_string(names[t], page->tips.all[t].name, true);
  }
  std::vector<std::string> heads(records.size());
  std::size_t size = 2 + spare;
  for (std::size_t i = 0; i < records.size(); ++i) {
    append_graph_head(heads[i], records[i], i == 0);
    size += heads[i].size() + 3;  // "[", "]" and "}"
    for (std::size_t l = labels.start[i]; l < labels.end[i]; ++l) {
      size += names[labels.tip[l]].size() + 1;
    }
  }
  std::string out;
  out.reserve(size);
  advise_huge_pages(out.data(), out.capacity());
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    out.append(heads[i]);
    std::string().swap(heads[i]);
    out.push_back('[');
    for (std::size_t l = labels.start[i]; l < labels.end[i]; ++l) {
      if (l > labels.start[i]) out.push_back(',');
      out.append(names[labels.tip[l]]);
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

// ---- JSON forms ----

nlohmann::ordered_json commit_info_json(const CommitInfo& commit) { return record_json(commit); }

nlohmann::ordered_json commits_json(const std::vector<CommitInfo>& commits) {
  return records_json(commits);
}

nlohmann::ordered_json graph_commit_json(const GraphCommit& commit) { return record_json(commit); }

nlohmann::ordered_json graph_json(const std::vector<GraphCommit>& commits) {
  return records_json(commits);
}

std::string graph_json_text(const std::vector<GraphCommit>& commits) {
  // Room for plain ASCII content (escapes grow it further); the keys and
  // punctuation take about 120 bytes a commit. The spare bytes let the page's
  // reply write its call around the text in place.
  std::size_t size = 2 + 256;
  for (const GraphCommit& c : commits) {
    size += 128 + c.sha.size() + c.short_sha.size() + c.message.size() + c.author_name.size() +
            c.author_email.size() + c.parents.size() * (GIT_OID_HEXSZ + 3);
    for (const std::string& name : c.branches) size += name.size() + 3;
  }
  std::string out;
  out.reserve(size);
  advise_huge_pages(out.data(), out.capacity());
  out.push_back('[');
  for (std::size_t i = 0; i < commits.size(); ++i) {
    append_graph_head(out, commits[i], i == 0);
    append_graph_string_list(out, commits[i].branches);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::int64_t> read_i64(JsonValue value) { return read_signed(value, SignedType::i64); }

Result<CommitInfo> read_commit_info(JsonValue value) {
  return read_listed<CommitInfo>(value, {.expecting = "struct CommitInfo"}, &read_i64);
}

Result<std::vector<CommitInfo>> read_commits(JsonValue value) {
  return read_list(value, &read_commit_info);
}

Result<GraphCommit> read_graph_commit(JsonValue value) {
  return read_listed<GraphCommit>(value, {.expecting = "struct GraphCommit"}, &read_i64);
}

Result<std::vector<GraphCommit>> read_graph(JsonValue value) {
  return read_list(value, &read_graph_commit);
}

}  // namespace velkor::git
