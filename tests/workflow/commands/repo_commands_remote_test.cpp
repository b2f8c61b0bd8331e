// The conflict, repository-setup and branch commands asked from a local
// window (run here) and from a remote window (run by the real daemon
// executable, with the window's project root translated to the host's),
// each on a fresh copy of the same repositories: the answers, errors
// included, and the repositories left behind must be the same.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/conflict_repo.h"
#include "git/git_engine_fixture.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/repo_commands.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

struct Call {
  std::string command;
  json args;  // paths in it start with "<root>"
};

class RepoCommandsBothSides : public WindowCommandTest {
 protected:
  RepoCommandsBothSides() {
    h.manage_services();
    register_repo_commands(h.registry());
  }

  // Runs the calls from `window` with "<root>" standing for `root` as that
  // window names it; the transcript names it "<root>" again.
  std::string run(const std::string& window, const fs::path& root, const std::vector<Call>& calls) {
    std::string root_arg = root.string();
    if (window == "remote") {
      // The remote window knows the folder under a desktop path of its own.
      projects->set_remote("remote", {"/desktop/projects", root.parent_path().string()});
      root_arg = "/desktop/projects/" + root.filename().string();
    }
    std::string transcript;
    for (const Call& call : calls) {
      std::string args = call.args.dump();
      replace_all(args, "<root>", root_arg);
      auto reply = h.run_ordered(call.command, json::parse(args), window);
      std::string line = call.command + " " + call.args.dump() + " -> " +
                         (reply ? "ok " + reply->dump() : "error " + reply.error());
      replace_all(line, root.string(), "<root>");
      transcript += line + "\n";
    }
    return transcript;
  }

  git::test_support::EngineGitEnv identity;
  velkor::test::DaemonProcess daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
};

TEST_F(RepoCommandsBothSides, ConflictVersionsAndResolution) {
  auto p = [](std::string file) {
    return json{{"worktreePath", "<root>"}, {"filePath", std::move(file)}};
  };
  auto with = [&](std::string file, const char* key, std::string value) {
    json args = p(std::move(file));
    args[key] = std::move(value);
    return args;
  };
  const std::vector<Call> calls = {
      {"git_get_conflict_versions", p("both.txt")},
      {"git_get_conflict_versions", p("added.txt")},
      {"git_get_conflict_versions", p("img.bin")},
      {"git_get_conflict_versions", p("README.md")},
      {"git_get_conflict_versions", p("../outside")},
      {"git_get_conflict_versions", {{"worktreePath", "<root>/sub"}, {"filePath", "both.txt"}}},
      {"git_read_conflict_file", p("both.txt")},
      {"git_read_conflict_file", p("missing.txt")},
      {"git_read_conflict_file", p("/etc/passwd")},
      {"git_resolve_conflict", with("both.txt", "resolution", "Ours")},
      {"git_resolve_conflict", with("README.md", "resolution", "ours")},
      {"git_resolve_conflict", with("both.txt", "resolution", "ours")},
      {"git_resolve_conflict", with("img.bin", "resolution", "theirs")},
      {"git_resolve_conflict", with("theirs_del.txt", "resolution", "theirs")},
      {"git_write_resolved_file", with("added.txt", "content", "settled\n")},
      {"git_write_resolved_file", with("../escape.txt", "content", "x")},
      {"git_resolve_conflict", with("ours_del.txt", "resolution", "resolved")},
  };
  auto side = [&](const std::string& window) {
    velkor::test::ConflictRepo c;
    fs::create_directories(c.path() / "sub");
    std::string out = run(window, c.path(), calls);
    out += c.repo.git({"ls-files", "--stage"});
    out += c.repo.git({"status", "--porcelain"});
    out += git::test_support::bytes_of(c.path() / "img.bin");
    return out;
  };
  const std::string local = side("local");
  const std::string remote = side("remote");
  EXPECT_EQ(local, remote);
  EXPECT_NE(local.find(R"(-> ok {"ours":"ours\n","theirs":"theirs\n","base":"base\n")"),
            std::string::npos)
      << local;
  EXPECT_NE(local.find(R"("img.bin","resolution":"theirs","worktreePath":"<root>"} -> ok null)"),
            std::string::npos)
      << local;
  EXPECT_NE(local.find(velkor::test::kBinTheirs), std::string::npos);
}

// The conflict-file commands and the git directory, and names a command
// line would have to screen: refused alike (the remote window's through the
// daemon's own check of the file on its host), written and staged alike.
TEST_F(RepoCommandsBothSides, GitDirectoryRefusedAndAnyNameResolved) {
  auto p = [](std::string file) {
    return json{{"worktreePath", "<root>"}, {"filePath", std::move(file)}};
  };
  auto write = [&](std::string file, std::string content) {
    json args = p(std::move(file));
    args["content"] = std::move(content);
    return args;
  };
  const std::string evil = "[core]\n\tfsmonitor = touch <root>/ran\n";
  const std::vector<Call> calls = {
      {"git_read_conflict_file", p(".git/config")},
      {"git_read_conflict_file", p("gd/config")},
      {"git_write_resolved_file", write(".git/config", evil)},
      {"git_write_resolved_file", write("gd/config", evil)},
      {"git_write_resolved_file", write("gd/hooks/post-checkout", "#!/bin/sh\ntouch ran\n")},
      {"git_get_conflict_versions", p("gd/config")},
      {"git_resolve_conflict",
       {{"worktreePath", "<root>"}, {"filePath", "gd/config"}, {"resolution", "ours"}}},
      {"git_write_resolved_file", write("R&D.md", "settled\n")},
      {"git_write_resolved_file", write("a;b|c$`d`.md", "settled too\n")},
      {"git_read_conflict_file", p("R&D.md")},
  };
  auto side = [&](const std::string& window) {
    velkor::test::NamedConflictRepo c({"R&D.md", "a;b|c$`d`.md"});
    const std::string config = git::test_support::bytes_of(c.path() / ".git" / "config");
    std::string out = run(window, c.path(), calls);
    out += c.repo.git({"ls-files", "--stage"});
    out += c.repo.git({"status", "--porcelain"});
    out += git::test_support::bytes_of(c.path() / ".git" / "config") == config
               ? "config untouched\n"
               : "config changed\n";
    out +=
        fs::exists(c.path() / ".git" / "hooks" / "post-checkout") ? "hook written\n" : "no hook\n";
    c.repo.git({"status", "--porcelain"});
    out += fs::exists(c.path() / "ran") ? "ran\n" : "nothing ran\n";
    return out;
  };
  const std::string local = side("local");
  const std::string remote = side("remote");
  EXPECT_EQ(local, remote);
  for (const char* file : {".git/config", "gd/config", "gd/hooks/post-checkout"}) {
    EXPECT_NE(local.find(std::string("\"filePath\":\"") + file), std::string::npos);
    EXPECT_NE(
        local.find(std::string("error File path cannot reach into the git directory: ") + file),
        std::string::npos)
        << file << "\n"
        << local;
  }
  EXPECT_NE(local.find("R&D.md\",\"worktreePath\":\"<root>\"} -> ok null"), std::string::npos)
      << local;
  EXPECT_NE(local.find("-> ok \"settled\\n\""), std::string::npos) << local;
  EXPECT_EQ(local.find("UU "), std::string::npos) << local;
  EXPECT_NE(local.find("config untouched\nno hook\nnothing ran\n"), std::string::npos) << local;
}

// A conflicted path that is a link in the working tree: the resolved text
// never lands in the file the link points to, and the conflict stays.
TEST_F(RepoCommandsBothSides, ResolvedTextIsNeverWrittenThroughALink) {
  const std::vector<Call> calls = {
      {"git_write_resolved_file",
       {{"worktreePath", "<root>"}, {"filePath", "cfg"}, {"content", "settled\n"}}},
  };
  auto side = [&](const std::string& window) {
    velkor::test::LinkConflictRepo c;
    std::string out = run(window, c.path(), calls);
    out += c.repo.git({"ls-files", "--stage"});
    out += "target: " + git::test_support::bytes_of(c.path() / "target.txt");
    out += fs::is_symlink(c.path() / "cfg") ? "cfg is a link\n" : "cfg is no link\n";
    return out;
  };
  const std::string local = side("local");
  const std::string remote = side("remote");
  EXPECT_EQ(local, remote);
  EXPECT_NE(local.find("-> error Cannot write <root>/cfg: it is a symbolic link\n"),
            std::string::npos)
      << local;
  EXPECT_NE(local.find(" 2\tcfg\n"), std::string::npos) << local;
  EXPECT_NE(local.find("target: precious\ncfg is a link\n"), std::string::npos) << local;
}

TEST_F(RepoCommandsBothSides, RepositorySetupAndBranches) {
  velkor::test::TempDir shared;
  velkor::test::TempGitRepo source;
  source.commit_file("a.txt", "a\n", "one");
  source.branch("release");
  source.commit_file("b.txt", "b\n", "two");
  const std::string origin = (shared / "origin.git").string();
  source.git({"clone", "-q", "--bare", source.path().string(), origin});
  const std::string url = "file://" + origin;

  auto cwd = [](const std::string& rel) { return json{{"cwd", "<root>/" + rel}}; };
  auto merge_base = [](std::string a, std::string b) {
    return json{{"cwd", "<root>/clone"}, {"a", std::move(a)}, {"b", std::move(b)}};
  };
  const std::vector<Call> calls = {
      {"git_repo_state", cwd("empty")},
      {"git_repo_state", cwd("missing")},
      {"git_init", {{"cwd", "<root>/empty"}, {"initialBranch", "dev"}}},
      {"git_repo_state", cwd("empty")},
      {"git_init", {{"cwd", "<root>/empty"}, {"initialBranch", nullptr}}},
      {"git_init", {{"cwd", "<root>/other"}, {"initialBranch", "--orphan=x"}}},
      {"git_clone", {{"url", url}, {"cwd", "<root>/clone"}}},
      {"git_clone", {{"url", "--upload-pack=touch <root>/ran"}, {"cwd", "<root>/c2"}}},
      {"git_clone", {{"url", "ext::sh -c touch% <root>/ran@x"}, {"cwd", "<root>/c3"}}},
      {"git_clone", {{"url", url}, {"cwd", "<root>/clone"}}},
      {"list_git_branches", cwd("clone")},
      {"list_git_branches", cwd("other")},
      {"select_git_branch", {{"cwd", "<root>/clone"}, {"branch", "release"}}},
      {"select_git_branch", {{"cwd", "<root>/clone"}, {"branch", "-f"}}},
      {"list_git_branches", cwd("clone")},
      {"git_merge_base", merge_base("main", "release")},
      {"git_merge_base", merge_base("--all", "main")},
      {"git_merge_base", merge_base("main", "nothing")},
      {"git_repo_state", cwd("clone")},
  };
  auto side = [&](const std::string& window) {
    velkor::test::TempDir root;
    fs::create_directories(root / "empty");
    fs::create_directories(root / "other");
    std::string out = run(window, root.path(), calls);
    out += fs::exists(root / "ran") ? "ran\n" : "nothing ran\n";
    out += fs::exists(root / "other" / ".git") ? "other is a repository\n" : "other untouched\n";
    return out;
  };
  const std::string local = side("local");
  const std::string remote = side("remote");
  EXPECT_EQ(local, remote);
  EXPECT_NE(local.find("-> ok \"Cloned " + url + " into <root>/clone\""), std::string::npos)
      << local;
  EXPECT_NE(local.find(R"(-> ok {"branches":["main","release"],"current":"release"})"),
            std::string::npos)
      << local;
  EXPECT_NE(local.find("nothing ran\nother untouched\n"), std::string::npos) << local;
}

}  // namespace
}  // namespace velkor::workflow
