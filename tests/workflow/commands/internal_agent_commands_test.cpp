// The two commands that ask an internal agent for one turn:
// `git_ai_analyze_conflicts` on a real merge conflict and
// `generate_pr_description`, both against a scripted agent
// (tests/support/agents/answer_agent.mjs) whose answer the test writes before each
// turn, well-formed and malformed.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/state.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "support/test_agents.h"
#include "workflow/commands/conflict_analysis.h"
#include "workflow/commands/pr_description.h"
#include "workflow/test_names.h"

namespace velkor::workflow {
namespace {

using namespace test_support;

TEST(InternalAgentKeys, AreStableHashesOfTheirTwoTexts) {
  // The expected keys are written out in full, so a change to the hash, the order of the texts or
  // the separator fails here. The conflict key starts with the window's label; the key for a PR
  // description takes no window at all.
  EXPECT_EQ(conflict_session_key("main", "/home/dev/shop", "src/app.ts"),
            "main:git-ai-conflict-716a4e477f06bef3");
  EXPECT_EQ(pr_description_session_key("/home/dev/shop", "plan/add-login"),
            "workflow-pr-desc-b7da53186eac28d2");
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(pr_description_session_key("ab", "c"), pr_description_session_key("a", "bc"));
}

class InternalAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AGENTS();
    // The folder has to exist before add_agent runs, since opening a file for writing does not
    // create its parent folders.
    fs::create_directories(agents_dir);
    h.manage_services(acp, agents_dir);
    h.manage(projects);
    h.manage(client);
    register_conflict_analysis_command(h.registry());
    register_pr_description_command(h.registry());
    // Only the window called remote is put in remote mode. Calls from main stay local, so a test
    // picks the mode by the window it names.
    projects->set_remote("remote", {"/nowhere", "/nowhere"});
  }

  // The order matters: the sessions are dropped first, then the test waits for the agents'
  // processes to be gone, and only then is the runtime shut down. The wait is bounded at 3000
  // rounds of 10 ms, about 30 seconds, so a process that stays listed cannot hang the test run.
  ~InternalAgents() override {
    {
      std::lock_guard lock(acp.sessions->mutex);
      acp.sessions->value.clear();
    }
    for (int i = 0; i < 3000; ++i) {
      {
        // The lock is confined to this inner block, so it is free during the sleep and the runtime
        // can remove finished processes from the list.
        std::lock_guard lock(acp.child_pids->mutex);
        if (acp.child_pids->value.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    h.runtime().shutdown();
  }

  // The agent file `name` in the predefined directory, running the
  // scripted agent.
  void add_agent(const std::string& name) {
    const fs::path script = dir.path() / ("run-" + name + ".sh");
    // The script sets the two variables that carry the answer and log paths, then replaces itself
    // with node running the scripted agent and passes its own arguments on. The stream is a
    // temporary, so the file is complete and closed at the end of the statement.
    std::ofstream(script) << "#!/bin/sh\nexec env 'ANSWER_AGENT_FILE=" << answer_file.string()
                          << "' 'ANSWER_AGENT_LOG=" << log_file.string() << "' '"
                          << *test::node_path() << "' '"
                          << test::scripted_agent("answer_agent.mjs").string() << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    // The front matter names the script as the program to run, and the text below it is the
    // agent's prompt. The file name and the name field have to match what the command looks up.
    std::ofstream(agents_dir / (name + ".md"))
        << "---\nname: " << name << "\nbin_name: " << script.string() << "\n---\nYou help.\n";
  }

  // Each call replaces the earlier answer, and the file is closed before the function returns. It
  // must be called before the turn it is meant for.
  void answer(const std::string& text) { std::ofstream(answer_file, std::ios::binary) << text; }

  // {"sessionId", "cwd", "text"} of every prompt the agent got.
  std::vector<json> prompts() const {
    std::vector<json> out;
    // If no prompt was ever logged the file does not exist, the loop does not run and the result
    // is empty. The tests for early refusals rely on that.
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  bool has_session(const std::string& key) {
    std::lock_guard lock(acp.sessions->mutex);
    return acp.sessions->value.contains(key);
  }

  // Success and failure are folded into one string, so a single comparison checks both the outcome
  // and its content.
  static std::string text(const Result<nlohmann::ordered_json>& reply) {
    return reply ? "ok " + reply->dump() : "error " + reply.error();
  }

  test::TempHome home;
  // The paths below are derived from dir in their initialisers, so it has to be declared before
  // them.
  test::TempDir dir;
  fs::path agents_dir = dir.path() / "agents";
  fs::path answer_file = dir.path() / "answer.txt";
  fs::path log_file = dir.path() / "prompts.jsonl";
  acp::AcpState acp;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  // The harness is declared last and is therefore destroyed first, before the states and the
  // client it was given.
  test::CommandHarness h{{}, std::chrono::seconds(120)};
};

// A repository whose merge of "other" into main left src/app.ts with two
// conflict blocks.
class ConflictAnalysis : public InternalAgents {
 protected:
  void SetUp() override {
    InternalAgents::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the rest would
    // go on to build the repository for a test that is not going to run.
    if (IsSkipped()) return;
    repo.commit_file("src/app.ts", "a\nb\nc\nd\ne\nf\ng\nh\n", "base");
    repo.branch("other");
    repo.commit_file("src/app.ts", "a\nB-main\nc\nd\ne\nf\nG-main\nh\n", "main side");
    repo.checkout("other");
    repo.commit_file("src/app.ts", "a\nB-other\nc\nd\ne\nf\nG-other\nh\n", "other side");
    repo.checkout("main");
    // A merge that stops on conflicts exits with a non-zero status, so this confirms that the
    // markers are really in the file.
    EXPECT_NE(repo.run_git({"merge", "other"}).status, 0);
    conflicted = test_support_bytes(repo.path() / "src/app.ts");
  }

  static std::string test_support_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The window decides both the mode, local or remote, and the session key. The defaults give the
  // one conflicted file seen from a local window.
  Result<nlohmann::ordered_json> analyse(const std::string& window = "main",
                                         const std::string& file = "src/app.ts") {
    return h.run_ordered("git_ai_analyze_conflicts",
                         {{"worktreePath", repo.path().string()}, {"filePath", file}}, window);
  }

  test::TempGitRepo repo;
  std::string conflicted;
};

TEST_F(ConflictAnalysis, EveryBlockComesBackWithTheAgentsOpinion) {
  add_agent("git-conflict-resolver");
  // Prose and a fence around the array; an entry for no block, a second
  // entry for block 0 (ignored) and one without review_reason.
  answer(
      "Sure:\n```json\n"
      R"([{"index": 1, "resolution_type": "theirs", "confidence": "high", "explanation": "e1",)"
      R"( "proposed_resolution": "G-other", "review_reason": "check G", "extra": [1]},)"
      R"( {"index": 7, "resolution_type": "x", "confidence": "x", "explanation": "x",)"
      R"( "proposed_resolution": "x"},)"
      R"( {"index": 0, "resolution_type": "combine", "confidence": "médium", "explanation": "e0",)"
      R"( "proposed_resolution": "B-main\nB-other"},)"
      R"( {"index": 0, "resolution_type": "later", "confidence": "low", "explanation": "no",)"
      R"( "proposed_resolution": "no"}])"
      "\n```\nHope that helps.");
  // The entries arrive as 1, 7, 0 and 0, but the reply follows the order of the blocks in the
  // file. Of the two entries for block 0 the first one, combine, counts. The unknown field extra
  // does no harm, and a missing review_reason becomes null.
  auto reply = analyse();
  ASSERT_TRUE(reply) << reply.error();

  const std::string block0 =
      R"({"index":0,"ours":"B-main","theirs":"B-other","base":null,"context_before":"a",)"
      R"("context_after":"c\nd\ne\nf\n<<<<<<< HEAD","start_line":2,"end_line":6,)"
      R"("resolution_type":"combine","confidence":"médium","ai_explanation":"e0",)"
      R"("ai_proposed_resolution":"B-main\nB-other","review_reason":null})";
  const std::string block1 =
      R"({"index":1,"ours":"G-main","theirs":"G-other","base":null,)"
      R"("context_before":">>>>>>> other\nc\nd\ne\nf","context_after":"h",)"
      R"("start_line":11,"end_line":15,"resolution_type":"theirs","confidence":"high",)"
      R"("ai_explanation":"e1","ai_proposed_resolution":"G-other","review_reason":"check G"})";
  nlohmann::ordered_json want;
  want["file_path"] = "src/app.ts";
  want["conflicted_content"] = conflicted;
  want["blocks"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json::parse(block0), nlohmann::ordered_json::parse(block1)});
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
  // values.
  EXPECT_EQ(reply->dump(), want.dump());

  // One turn in the worktree, on the window's stable key, with the blocks
  // as pretty JSON in the prompt; the session stays open.
  auto got = prompts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["cwd"], repo.path().string());
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  // The expected prompt is built from the same parser the blocks come from, so it holds the blocks
  // as found in the file, before any opinion is added.
  for (const auto& block : git::parse_conflict_blocks(conflicted))
    blocks.push_back(git::to_json(block));
  EXPECT_EQ(got[0]["text"],
            "Analyze the merge conflict blocks in: src/app.ts\n\nThere are 2 conflict block(s). "
            "Here they are as JSON:\n\n" +
                blocks.dump(2) +
                "\n\nReturn a JSON array with one entry per block.\nOutput the raw JSON array "
                "only. No prose. No markdown fences.");
  // This pins the layout itself, two spaces per level, independently of the dump call used to
  // build the expected prompt.
  EXPECT_NE(blocks.dump(2).find("\n  {\n    \"index\": 0,"), std::string::npos);
  EXPECT_TRUE(has_session(conflict_session_key("main", repo.path().string(), "src/app.ts")));
  // The repository is left as the merge left it.
  EXPECT_EQ(test_support_bytes(repo.path() / "src/app.ts"), conflicted);
}

TEST_F(ConflictAnalysis, MalformedAnswersAreErrors) {
  add_agent("git-conflict-resolver");
  // Both entries are complete, so each case below fails only for the defect it adds.
  const std::string entry0 =
      R"({"index":0,"resolution_type":"a","confidence":"b","explanation":"c","proposed_resolution":"d"})";
  const std::string entry1 =
      R"({"index":1,"resolution_type":"a","confidence":"b","explanation":"c","proposed_resolution":"d"})";
  struct Case {
    std::string answer;
    std::string error_start;
  };
  // The array is taken from the first [ to the last ], which is why two arrays in a row reach the
  // parser as one piece and fail there. Reversed brackets, or a missing closing one, count as no
  // array at all. A single good entry parses but leaves block 1 without an analysis. A repeated
  // key, a negative index and a value of the wrong type are refused and not patched up.
  const Case cases[] = {
      {"I could not decide.", "Agent did not return a valid JSON array"},
      {"] backwards [", "Agent did not return a valid JSON array"},
      {"[" + entry0 + "]\n[" + entry1 + "]", "Failed to parse agent JSON: "},
      {"[" + entry0 + "]", "Agent missing analysis for block 1"},
      {R"([{"index":0,"resolution_type":"a","confidence":3,"explanation":"c","proposed_resolution":"d"},)" +
           entry1 + "]",
       "Failed to parse agent JSON: "},
      {R"([{"index":0,"index":0,"resolution_type":"a","confidence":"b","explanation":"c","proposed_resolution":"d"},)" +
           entry1 + "]",
       "Failed to parse agent JSON: duplicate field `index`"},
      {R"([{"index":-1,"resolution_type":"a","confidence":"b","explanation":"c","proposed_resolution":"d"}])",
       "Failed to parse agent JSON: "},
      {R"([{"index":0,"confidence":"b","explanation":"c","proposed_resolution":"d"}])",
       "Failed to parse agent JSON: missing field `resolution_type`"},
      {"[1, 2]", "Failed to parse agent JSON: "},
      {"[" + entry0 + "," + entry1 + "", "Agent did not return a valid JSON array"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    auto reply = analyse();
    ASSERT_FALSE(reply) << c.answer << " gave " << reply->dump();
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << c.answer << " gave " << reply.error();
  }
  // Every turn went to the one session of this window and file.
  EXPECT_EQ(prompts().size(), std::size(cases));
  // The first and the last turn share a session id, so a malformed answer does not cost the window
  // its session.
  EXPECT_EQ(prompts().front()["sessionId"], prompts().back()["sessionId"]);
}

TEST_F(ConflictAnalysis, RefusalsBeforeAnyTurn) {
  // Remote windows are refused before the agent is even looked up.
  EXPECT_EQ(text(analyse("remote")), "error AI conflict analysis is not available in remote mode");
  // From a local window the same call gets as far as looking up the agent, whose file has not been
  // written yet.
  EXPECT_EQ(text(analyse()),
            "error Agent not found: Agent 'git-conflict-resolver' not found in any agents "
            "directory");
  add_agent("git-conflict-resolver");
  answer("[]");
  repo.write_file("clean.txt", "nothing to see\n");
  // A missing file gives the same message as one without markers, so a caller cannot tell the two
  // apart by the error.
  EXPECT_EQ(text(analyse("main", "clean.txt")), "error No conflict markers found in file");
  EXPECT_EQ(text(analyse("main", "missing.txt")), "error No conflict markers found in file");
  // The markers here are complete, but the bytes ff and fe are not valid UTF-8, and such a file is
  // treated as having no conflict blocks.
  repo.write_file("binary.txt", "<<<<<<< a\n\xff\xfe\n=======\nt\n>>>>>>> b\n");
  EXPECT_EQ(text(analyse("main", "binary.txt")), "error No conflict markers found in file");
  // The length 12 counts the ten characters of src/app.ts, the NUL and the x. Without it the
  // string would end at the NUL and name the real conflicted file.
  for (const std::string& outside :
       {std::string("../x"), std::string("/etc/passwd"), std::string("src/app.ts\0x", 12)}) {
    auto reply = analyse("main", outside);
    ASSERT_FALSE(reply) << outside;
    EXPECT_FALSE(reply.error().starts_with("Agent")) << reply.error();
  }
  // The temporary folder holds the test's files but is no repository, so reading the versions of
  // the conflict fails.
  auto not_repo = h.run_ordered("git_ai_analyze_conflicts",
                                {{"worktreePath", dir.path().string()}, {"filePath", "a.txt"}});
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().starts_with("Failed to read conflict versions: "))
      << not_repo.error();
  // The agent existed for most of these calls, so an empty log shows that each refusal came before
  // a prompt was sent.
  EXPECT_TRUE(prompts().empty());
}

TEST_F(InternalAgents, PrDescriptionFromTheAgentsObject) {
  add_agent("pr-description-generator");
  // The object is found inside the prose and the fence, and the extra key notes is left out of the
  // reply. The doubled backslashes put JSON's own \n escapes into the answer, which become real
  // line breaks once it is parsed.
  answer(
      "Here is my draft:\n```json\n{\"title\": \"Add login\", \"description\": \"Adds a login "
      "page.\\n\\n- form\", \"notes\": 1}\n```\nLet me know.");
  const json args = {{"cwd", "/home/dev/shop"},
                     {"planBranch", "plan/add-login"},
                     {"baseBranch", "main"},
                     {"planName", "Add login"}};
  fs::create_directories(dir.path() / "shop");
  json here = args;
  // The working directory is replaced by one that exists, since the agent's session is opened in
  // it.
  here["cwd"] = (dir.path() / "shop").string();
  // A remote window runs it here too, with the directory it was given.
  auto reply = h.run_ordered("generate_pr_description", here, "remote");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"title":"Add login","description":"Adds a login page.\n\n- form"})");
  auto got = prompts();
  ASSERT_EQ(got.size(), 1u);
  // Although the window has a remote project, the directory reaches the agent unchanged and is not
  // translated to a host path.
  EXPECT_EQ(got[0]["cwd"], here["cwd"]);
  EXPECT_EQ(got[0]["text"],
            "Generate a PR title and description for the following plan execution.\n\nCWD: " +
                here["cwd"].get<std::string>() +
                "\nPLAN_NAME: Add login\nPLAN_BRANCH: plan/add-login\nBASE_BRANCH: main\n\n"
                "Follow your system prompt instructions exactly.\n"
                R"(Output ONLY the raw JSON object with "title" and "description" keys.)");
  // The key is built from the directory and the plan branch alone, so the calls from window main
  // below reach the session opened from window remote.
  EXPECT_TRUE(
      has_session(pr_description_session_key(here["cwd"].get<std::string>(), "plan/add-login")));

  // Malformed answers, on the same session.
  const std::string long_prose(400, 'x');
  struct Case {
    std::string answer;
    std::string error;
  };
  // The object is taken from the first { to the last }, so two objects in a row are parsed as one
  // text and fail. Without such a pair the answer is quoted, cut to 300 bytes. A title that is a
  // number and a description that is null both count as missing.
  const Case cases[] = {
      {long_prose, "No JSON object found in agent response: " + std::string(300, 'x')},
      {"} nothing {", "No JSON object found in agent response: } nothing {"},
      {R"({"title":"a","description":"b"} {"title":"c","description":"d"})",
       "Failed to parse agent response as JSON: "},
      {R"({"title": 3})", "Missing 'title' in agent response"},
      {R"({"title": "t", "description": null})", "Missing 'description' in agent response"},
      {R"(["title", "description"])", "No JSON object found in agent response: "},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    auto failed = h.run_ordered("generate_pr_description", here, "main");
    ASSERT_FALSE(failed) << c.answer;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    // The prefix check above would also accept a longer quote. Only full equality shows that the
    // 400 characters were cut to 300.
    if (c.answer == long_prose) {
      EXPECT_EQ(failed.error(), c.error);
    }
  }
  // An answer cut inside a character quotes whole characters only.
  answer(std::string(299, 'y') + "é and more");
  // The é takes two bytes, the 300th and the 301st. A cut at exactly 300 bytes would split it, so
  // the quote ends after the 299 letters before it.
  auto cut = h.run_ordered("generate_pr_description", here, "main");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "No JSON object found in agent response: " + std::string(299, 'y'));

  // The agent file is looked up on each call, so removing it refuses the next one even though a
  // session for this directory and branch had been opened.
  std::filesystem::remove(agents_dir / "pr-description-generator.md");
  EXPECT_EQ(text(h.run_ordered("generate_pr_description", here, "main")),
            "error Agent not found: Agent 'pr-description-generator' not found in any agents "
            "directory");
}

}  // namespace
}  // namespace velkor::workflow
