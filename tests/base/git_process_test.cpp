// The environment of every git child: what git names as local to a
// repository, and what changes how it reads pathspecs and refs, is left
// out, whatever our own environment holds; the user's other settings go
// through.
#include "base/git_process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"
#include "util/process.h"
#include "util/text_lines.h"

namespace velkor::base {
namespace {

// The environment a child started from `spec` sees, by name.
std::map<std::string, std::string> environment_seen_by(ProcessSpec spec) {
  spec.argv = {"env", "-0"};
  auto run = run_process_sync(spec, std::chrono::minutes(1), CancelToken::never());
  EXPECT_TRUE(run && run->status.success());
  std::map<std::string, std::string> seen;
  if (!run) return seen;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    const std::size_t eq = entry.find('=');
    seen[std::string(entry.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(entry.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return seen;
}

TEST(GitProcess, LeavesOutEveryVariableGitNamesAsLocalToARepository) {
  // git's own list, asked here as the user would.
  ProcessSpec ask;
  ask.argv = {"git", "rev-parse", "--local-env-vars"};
  auto asked = run_process_sync(ask, std::chrono::minutes(1), CancelToken::never());
  ASSERT_TRUE(asked && asked->status.success());
  std::vector<std::string> local;
  for (std::string_view line : split_lines(asked->out)) {
    if (!line.empty()) local.emplace_back(line);
  }
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR",
                           "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    EXPECT_NE(std::find(local.begin(), local.end(), name), local.end()) << name;
  }
  std::vector<std::string> left_out = local;
  left_out.insert(left_out.end(),
                  {"GIT_NAMESPACE", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_7",
                   "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
                   "GIT_ICASE_PATHSPECS", "GIT_QUARANTINE_PATH", "GIT_REF_PARANOIA"});
  const std::vector<std::string> kept = {"GIT_CONFIG_GLOBAL", "GIT_AUTHOR_NAME", "GIT_SSH_COMMAND",
                                         "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_KEYS"};

  velkor::test::ScopedEnv env;
  for (const std::string& name : left_out) env.set(name, "/elsewhere/" + name);
  for (const std::string& name : kept) env.set(name, "kept " + name);

  for (std::string_view program : {"git", "gh"}) {
    SCOPED_TRACE(program);
    ProcessSpec spec = git_process(program);
    EXPECT_EQ(spec.argv, std::vector<std::string>{std::string(program)});
    // A variable the caller sets itself (an index of the system's own) wins.
    spec.env["GIT_INDEX_FILE"] = "/ours/index";
    const auto seen = environment_seen_by(spec);
    for (const std::string& name : left_out) {
      if (name == "GIT_INDEX_FILE") continue;
      EXPECT_FALSE(seen.contains(name)) << name << " reached the child";
    }
    for (const std::string& name : kept) {
      ASSERT_TRUE(seen.contains(name)) << name << " was left out";
      EXPECT_EQ(seen.at(name), "kept " + name);
    }
    ASSERT_TRUE(seen.contains("GIT_INDEX_FILE"));
    EXPECT_EQ(seen.at("GIT_INDEX_FILE"), "/ours/index");
  }
}

}  // namespace
}  // namespace velkor::base
