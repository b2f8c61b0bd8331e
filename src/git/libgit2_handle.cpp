#include "git/libgit2_handle.h"

#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>

#include "util/logging.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::git {

std::string libgit2_error_text() {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown libgit2 error";
  return redact_secrets(lossy_utf8(error->message));
}

namespace {

// The repository extensions this libgit2 may open a repository with though
// it does not know them: worktreeConfig adds a per-worktree settings file
// (what git sparse-checkout and git worktree users set) and preciousObjects
// forbids pruning. Neither changes what a reader of commits, refs and the
// index sees; every write the system makes goes through git itself.
constexpr const char* kIgnorableExtensions[] = {"worktreeconfig", "preciousobjects"};

int start_libgit2() {
  const int started = git_libgit2_init();
  if (started <= 0) return started;
  if (git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, kIgnorableExtensions,
                       std::size(kIgnorableExtensions)) != 0) {
    log::warn("[Git] libgit2 would not take the extensions it may ignore: {}",
              libgit2_error_text());
  }
  return started;
}

// libgit2 refuses a repository another user owns with its own words
// ("config value 'safe.directory' was not found" when the user has no such
// setting, or "repository path '…' is not owned by current user").
bool refused_for_its_owner(std::string_view error) {
  return error.find("safe.directory") != std::string_view::npos ||
         error.find("not owned by current user") != std::string_view::npos;
}

}  // namespace

bool libgit2_ready() {
  static const int started = start_libgit2();
  return started > 0;
}

Result<RepoPtr> open_repository_at(const std::string& path) {
  if (auto clean = refuse_nul(path, "path"); !clean) return Err(clean.error());
  if (!libgit2_ready()) return Err("libgit2 could not be initialised");
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) != 0) {
    std::string error = libgit2_error_text();
    if (refused_for_its_owner(error)) {
      return Err("The repository at " + lossy_utf8(path) +
                 " belongs to another user; git works with it once it is named in "
                 "safe.directory (git config --global --add safe.directory " +
                 lossy_utf8(path) + ")");
    }
    return Err(std::move(error));
  }
  return RepoPtr(repo);
}

bool reads_as_git(git_repository* repo) {
  if (git_repository_is_shallow(repo) != 0) return false;
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return false;
  std::error_code ec;
  const bool grafted =
      std::filesystem::exists(std::filesystem::path(common) / "info" / "grafts", ec);
  if (grafted || ec) return false;
  git_reference_iterator* raw_replaced = nullptr;
  if (git_reference_iterator_glob_new(&raw_replaced, repo, "refs/replace/*") != 0) return false;
  Git2Ptr<git_reference_iterator, git_reference_iterator_free> replaced(raw_replaced);
  git_reference* raw_ref = nullptr;
  const int next = git_reference_next(&raw_ref, replaced.get());
  RefPtr ref(raw_ref);
  return next == GIT_ITEROVER;
}

std::string oid_hex(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return std::string(buffer, GIT_OID_HEXSZ);
}

std::optional<git_oid> commit_named(git_repository* repo, const std::string& ref) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, (ref + "^{commit}").c_str()) != 0) return std::nullopt;
  const git_oid id = *git_object_id(raw);
  git_object_free(raw);
  return id;
}

std::string utf8_or_empty(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  if (!is_valid_utf8(view)) return {};
  return std::string(view);
}

VoidResult for_each_branch(git_repository* repo,
                           const std::function<void(const BranchRef&)>& visit) {
  git_branch_iterator* raw_iter = nullptr;
  if (git_branch_iterator_new(&raw_iter, repo, GIT_BRANCH_ALL) != 0) {
    return Err(libgit2_error_text());
  }
  BranchIterPtr iter(raw_iter);
  for (;;) {
    git_reference* raw_ref = nullptr;
    git_branch_t kind;
    int next = git_branch_next(&raw_ref, &kind, iter.get());
    if (next == GIT_ITEROVER) return {};
    if (next != 0) return Err(libgit2_error_text());
    RefPtr ref(raw_ref);
    const char* name = nullptr;
    if (git_branch_name(&name, ref.get()) != 0) return Err(libgit2_error_text());
    visit(BranchRef{ref.get(), kind, name});
  }
}

}  // namespace velkor::git
