// The project template, the refiner's answer reading and key, the launch
// settings query and the installed-executables ordering.
#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/commands/md_config_query.h"
#include "agents/project_template.h"
#include "agents/prompt_refiner.h"
#include "fixtures.h"
#include "support/run_awaitable.h"

namespace velkor::agents {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::run_awaitable;
using test::ScopedEnv;
using test::TempDir;
using test::write_text_file;

// The result tells whether the template was written: true on the first call, false when something
// was already there. Both are successes; an error is a separate case.
TEST(ProjectTemplate, WritesOnceWhereTheLoaderReads) {
  TempDir dir;
  fs::path project = dir / "new" / "project";
  fs::create_directories(project);
  auto wrote = run_awaitable(ensure_velkordrom_config_impl(project.string()));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(*wrote);
  fs::path file = project / ".velkor_drom" / "mcp_servers.json";
  std::string text = read_text_file(file);
  EXPECT_EQ(text, mcp_template());
  // Parsing proves that the template is valid JSON, which the text comparison above does not.
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["mcpServers"].size(), 1u);
  EXPECT_EQ(json["mcpServers"]["github_example"]["command"], "npx");
  EXPECT_EQ(json["mcpServers"]["github_example"]["args"][1],
            "@modelcontextprotocol/server-github@2025.4.8");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call, or any existing entry there, leaves things alone.
  EXPECT_FALSE(*run_awaitable(ensure_velkordrom_config_impl(project.string())));
  // An empty file counts as an existing entry, so it is not filled with the template again.
  write_text_file(file, "");
  EXPECT_FALSE(*run_awaitable(ensure_velkordrom_config_impl(project.string())));
  EXPECT_EQ(read_text_file(file), "");
  // Makes a directory under the file's own name. It is an entry too, so the answer is false and
  // not a write error.
  fs::create_directories(dir / "p2" / ".velkor_drom" / "mcp_servers.json");
  EXPECT_FALSE(*run_awaitable(ensure_velkordrom_config_impl((dir / "p2").string())));
}

// A dangling link where the file goes (a cloned project can carry one) is
// not followed out of the project: it is kept aside and the template is
// written in its place. A template folder that is a link is not written
// through either.
TEST(ProjectTemplate, NeverWritesThroughALink) {
  TempDir dir;
  fs::path project = dir / "project";
  fs::path outside = dir / "outside";
  fs::create_directories(project / ".velkor_drom");
  fs::create_directories(outside);
  fs::path file = project / ".velkor_drom" / "mcp_servers.json";
  // The target does not exist. A check that follows links would report the file as absent, and a
  // plain creating open would then make planted.json in the outside directory.
  fs::create_symlink(outside / "planted.json", file);

  auto wrote = run_awaitable(ensure_velkordrom_config_impl(project.string()));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_TRUE(fs::is_empty(outside));
  // is_symlink looks at the entry itself, so this shows that a real file took the link's place.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_text_file(file), mcp_template());
  fs::path backup = project / ".velkor_drom" / "mcp_servers.json.velkor-backup";
  // The link itself was moved aside, still pointing at its old target, so nothing the project held
  // is lost.
  ASSERT_TRUE(fs::is_symlink(backup));
  EXPECT_EQ(fs::read_symlink(backup), outside / "planted.json");

  fs::path linked = dir / "linked";
  fs::create_directories(linked);
  // Here the folder is the link and its target exists, so a write through it would succeed outside
  // the project. The call has to fail instead.
  fs::create_directory_symlink(outside, linked / ".velkor_drom");
  auto refused = run_awaitable(ensure_velkordrom_config_impl(linked.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to write " +
                                          (linked / ".velkor_drom/mcp_servers.json").string()))
      << refused.error();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ProjectTemplate, BlankAndBlocked) {
  TempDir dir;
  // A project path of blanks only is no error: nothing is written and the answer is false.
  EXPECT_FALSE(*run_awaitable(ensure_velkordrom_config_impl(" \t\n")));
  // A plain file stands where the template folder belongs, so the folder can be neither created
  // nor entered. The error names the full path of the template and the system's reason.
  write_text_file(dir / "p" / ".velkor_drom", "in the way");
  auto failed = run_awaitable(ensure_velkordrom_config_impl((dir / "p").string()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to write " +
                                (dir / "p/.velkor_drom/mcp_servers.json").string() +
                                ": Not a directory");
}

TEST(RefinerAnswer, Table) {
  struct Case {
    std::string answer;
    std::string value;  // compact JSON, or empty for a failure
    std::string error_start;
  };
  for (const Case& c : {
           // Text around the object is ignored, with or without a fence, and the keys keep the
           // order of the answer. Two objects leave trailing characters after the first one. In
           // the last row both braces occur, but the closing one comes first, so there is no
           // object to cut out.
           Case{R"(Sure, here it is: {"description": "d", "system_prompt": "p"} Hope it helps.)",
                R"({"description":"d","system_prompt":"p"})", ""},
           Case{"```json\n{\"system_prompt\": \"p\", \"extra\": 1}\n```",
                R"({"system_prompt":"p","extra":1})", ""},
           Case{R"({"a": 1} {"b": 2})", "", "Refiner JSON parse error: trailing characters"},
           Case{R"({"a": 1,})", "", "Refiner JSON parse error: "},
           Case{"no json here", "", "Refiner did not return JSON. Got: no json here"},
           Case{"} then {", "", "Refiner did not return JSON. Got: } then {"},
       }) {
    auto value = parse_refiner_answer(c.answer);
    if (c.value.empty()) {
      ASSERT_FALSE(value) << c.answer;
      // Only the start is compared, because the rest of a parse error is the parser's own wording.
      EXPECT_TRUE(value.error().starts_with(c.error_start)) << value.error();
    } else {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(value->dump(), c.value);
    }
  }
  auto long_answer = parse_refiner_answer(std::string(150, 'x') + std::string(100, 'y'));
  ASSERT_FALSE(long_answer);
  // The message quotes at most 200 bytes of the answer: of these 250, all 150 x and the first 50
  // y.
  EXPECT_EQ(long_answer.error(),
            "Refiner did not return JSON. Got: " + std::string(150, 'x') + std::string(50, 'y'));
  // Byte 200 inside a two-byte character: the excerpt stops before it.
  auto split = parse_refiner_answer(std::string(199, 'x') + "éé");
  ASSERT_FALSE(split);
  // The answer has 199 + 2 + 2 = 203 bytes. The first é takes the 200th and 201st, so a cut at 200
  // would leave half a character; the quote ends at 199.
  EXPECT_EQ(split.error(), "Refiner did not return JSON. Got: " + std::string(199, 'x'));
}

// All calls pass the same time, so the part of the key after it must make the difference. The
// working directory fallbacks are checked below with nested environment changes.
TEST(RefinerSession, KeysUniqueWithinAMillisecondAndWorkingDir) {
  std::set<std::string> keys;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Made before the lock is taken, so that the four threads really compete in
        // refiner_session_key; the mutex guards only the set.
        std::string key = refiner_session_key(1234);
        std::lock_guard lock(mutex);
        keys.insert(key);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 100 keys: one duplicate would make the set smaller.
  EXPECT_EQ(keys.size(), 400u);
  EXPECT_TRUE(keys.begin()->starts_with("__internal-refiner-1234-"));
  // A negative time is written as 0, so the key has no second minus sign in its time part.
  EXPECT_TRUE(refiner_session_key(-5).starts_with("__internal-refiner-0-"));

  // Size and line count pin the instruction text; a deliberate edit of it has to change both
  // numbers.
  EXPECT_EQ(refiner_instructions().size(), 809u);
  EXPECT_EQ(std::count(refiner_instructions().begin(), refiner_instructions().end(), '\n'), 12);

  // Each later ScopedEnv overrides the environment until the end of the test. A blank project
  // falls back to USERPROFILE, then to HOME, then to /tmp; a project of spaces counts as blank.
  ScopedEnv profile("USERPROFILE", "/profile");
  ScopedEnv home("HOME", "/home/x");
  EXPECT_EQ(refiner_working_dir("/p"), "/p");
  EXPECT_EQ(refiner_working_dir("  "), "/profile");
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(refiner_working_dir(""), "/home/x");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(refiner_working_dir(""), "/tmp");
}

TEST(AcpParseMdConfig, ObjectAndErrors) {
  TempDir dir;
  // The body is empty and there is no system_prompt or web_search line, so both come out as null.
  // A list key without items gives an empty array and not null. The model and the skills are in
  // the file but not part of this answer.
  write_text_file(dir / "a.md",
                  "---\nmodel: m\nskills:\n- s\nallowed_tools:\nauto_approve_tools:\n- Read\n"
                  "provider: p\n---\n");
  auto value = run_awaitable(acp_parse_md_config_impl((dir / "a.md").string()));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->dump(), R"({"systemPrompt":null,"allowedTools":[],"autoApproveTools":["Read"],)"
                           R"("provider":"p","webSearch":null})");
  auto missing = run_awaitable(acp_parse_md_config_impl((dir / "none.md").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read " + (dir / "none.md").string() + ": "));
}

TEST(InstalledBinaries, ResolvedOnlyAndOrdered) {
  // Stands in for the PATH lookup; a name it cannot resolve is left out of the list without an
  // error.
  auto resolve = [](const std::string& name) -> Result<std::string> {
    if (name == "missing") return Err("Binary 'missing' not found in PATH");
    return "/bin/" + name;
  };
  auto records = installed_binaries({"goose", "zeta", "missing", "gemini", "alpha"}, resolve);
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r["bin_name"]);
  // gemini comes before goose although it was given after it: names with a rank come first, in
  // rank order. zeta and alpha have none and follow in the order given, not sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"gemini", "goose", "zeta", "alpha"}));
  EXPECT_EQ(records[0].dump(), R"({"bin_name":"gemini","resolved_path":"/bin/gemini"})");
  EXPECT_TRUE(installed_binaries({"missing"}, resolve).empty());
}

}  // namespace
}  // namespace velkor::agents

namespace velkor::agents {
namespace {

TEST(InstalledBinaries, FakeProgramsOnPath) {
  // The lookup also tries these fixed places besides PATH. With a real agent installed there, the
  // empty result expected below could not be had.
  for (const char* fallback :
       {"/opt/homebrew/bin/claude-agent-acp", "/usr/local/bin/claude-agent-acp"}) {
    if (fs::exists(fallback)) GTEST_SKIP() << fallback << " is installed on this machine";
  }
  TempDir dir;
  // HOME, NVM_DIR and PATH all point into the temporary directory, so programs installed for the
  // current user are not found. None of the directories exists yet, which must give an empty list.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv nvm("NVM_DIR", (dir / "nvm").string());
  ScopedEnv path("PATH", (dir / "bin").string());
  EXPECT_TRUE(run_awaitable(acp_list_installed_binaries_impl()).value().empty());

  write_text_file(dir / "bin" / "claude-agent-acp", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "bin" / "claude-agent-acp").c_str(), 0755);
  write_text_file(dir / "bin" / "gemini", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "bin" / "gemini").c_str(), 0755);
  auto records = run_awaitable(acp_list_installed_binaries_impl()).value();
  // gemini is on PATH and executable too, yet one record comes back: being found there is not
  // enough to be listed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(),
            nlohmann::ordered_json({{"bin_name", "claude-agent-acp"},
                                    {"resolved_path", (dir / "bin/claude-agent-acp").string()}})
                .dump());
}

}  // namespace
}  // namespace velkor::agents
