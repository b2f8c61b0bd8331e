#include "git/libgit2_handle.h"

#include "util/logging.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::git {

std::string libgit2_error_text() {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown libgit2 error";
  return redact_secrets(lossy_utf8(error->message));
}

bool libgit2_ready() {
  static const int started = git_libgit2_init();
  return started > 0;
}

Result<RepoPtr> open_repository_at(const std::string& path) {
  if (auto clean = refuse_nul(path, "path"); !clean) return Err(clean.error());
  if (!libgit2_ready()) return Err("libgit2 could not be initialised");
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) != 0) return Err(libgit2_error_text());
  return RepoPtr(repo);
}

std::string oid_hex(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return std::string(buffer, GIT_OID_HEXSZ);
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
