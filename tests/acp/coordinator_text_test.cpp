// The coordinator's texts without any session: the built-in definition and
// its body, last-turn files and digests, the agent list, the intent and the
// hand-off messages.
#include <gtest/gtest.h>

#include "acp/coordinator_definition.h"
#include "acp/coordinator_session.h"
#include "acp/handoff.h"
#include "acp/last_turn.h"
#include "acp/routing.h"
#include "agents/storage.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace velkor::acp {
namespace {

using nlohmann::json;
using test::run_awaitable;

// The size, the line count and the line ends pin the text byte for byte in bulk, so an edit to the
// built-in definition has to update both numbers here and keep CRLF line ends.
TEST(CoordinatorDefinition, BuiltInTextAndItsBody) {
  const std::string_view text = builtin_coordinator_definition();
  EXPECT_EQ(text.size(), 6070u);
  std::size_t lines = 0;
  // The `++at` steps past the line feed just found; without it `find` would return the same
  // position forever. The assertion stops at the first bare line feed and names its line.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos; ++at) {
    ++lines;
    ASSERT_EQ(text[at - 1], '\r') << "line " << lines;
  }
  EXPECT_EQ(lines, 134u);
  EXPECT_TRUE(text.ends_with("\r\n"));

  // Parsed as an agent file: only the trimmed body, as the system prompt.
  agents::MdConfig parsed = agents::parse_md_config_str(text);
  ASSERT_TRUE(parsed.system_prompt);
  EXPECT_TRUE(parsed.system_prompt->starts_with("You are the Coordinator"));
  // The parser trims the ends of the body but leaves the CRLF pairs inside it as they are, so the
  // search text has to spell them out.
  EXPECT_NE(parsed.system_prompt->find("exactly one routing token.\r\n\r\n## Output Format"),
            std::string::npos);
  EXPECT_TRUE(parsed.allowed_tools.empty());
  EXPECT_FALSE(parsed.provider);
  for (const char* line :
       {"NEXT_AGENT: <agent name>\r\n", "NEXT_AGENTS: <name1>, <name2>\r\n", "NEXT_AGENT: done\r\n",
        "PAUSE: <what happened> \u2014 <what decision is needed>\r\n",
        "\r\nOne line. One token. No explanation. No commentary.\r\n"}) {
    // The trailing CRLF in the searched strings means that nothing may follow the token format on
    // its line.
    EXPECT_NE(text.find(line), std::string_view::npos) << line;
  }

  // Unlike the parsed system prompt above, this body keeps the blank lines after the front matter,
  // because the text uses CRLF.
  const std::string body = extract_md_body(text);
  EXPECT_TRUE(body.starts_with("\r\n\r\nYou are the Coordinator"));
  EXPECT_TRUE(
      body.ends_with("not listed, however well its name would fit the remaining work.\r\n"));
}

TEST(CoordinatorDefinition, ExtractMdBody) {
  struct Case {
    std::string text;
    std::string body;
  };
  // After the closing marker, leading line feeds are dropped, but nothing else is: with CRLF the
  // first character left is a carriage return, so the blank lines stay. The marker needs no line
  // end of its own, which is why " tail" lands in the body. Text that doesn't open with front
  // matter, or never closes it, comes back whole.
  for (const Case& c : {
           Case{"---\nname: x\n---\n\nBody line\n", "Body line\n"},
           Case{"---\r\nname: x\r\n---\r\n\r\nBody line\r\n", "\r\n\r\nBody line\r\n"},
           Case{"---\nname: x\n--- tail\nBody", " tail\nBody"},
           Case{"no front matter\n---\nx", "no front matter\n---\nx"},
           Case{"---\nname: x\nnever closed", "---\nname: x\nnever closed"},
           Case{"---", "---"},
           Case{"", ""},
       }) {
    EXPECT_EQ(extract_md_body(c.text), c.body) << c.text;
  }
}

TEST(LastTurn, SanitizeKey) {
  EXPECT_EQ(sanitize_key("main:planner"), "main_planner");
  // Replacement is one for one and runs are not collapsed: ">|" becomes two underscores. Different
  // ids can therefore share a key, as "main:planner" and "main_planner" do.
  EXPECT_EQ(sanitize_key("a<b>|c"), "a_b__c");
  EXPECT_EQ(sanitize_key("\"*/:<>?\\|"), "_________");
  EXPECT_EQ(sanitize_key("plain name-1"), "plain name-1");
  EXPECT_EQ(sanitize_key("fenêtre:дев"), "fenêtre_дев");
}

TEST(LastTurn, DigestOfTheExampleAndOfOddValues) {
  const json example = {{"status", "completed"},
                        {"modifiedFiles", {{{"path", "docs/a.md"}}, {{"path", "docs/b.md"}}}},
                        {"planEntries",
                         {{{"content", "Write tests"}, {"status", "completed"}},
                          {{"status", "x"}},
                          {{"content", "Fix build"}}}},
                        {"assistantMessage", "Done."}};
  // The second plan entry has no content and is skipped, yet the numbers follow the positions in
  // the array, so the list reads 1 and 3. An entry without a status counts as pending.
  EXPECT_EQ(build_turn_digest(example),
            "STATUS: completed\nFILES_MODIFIED: docs/a.md, docs/b.md\nPLAN_ENTRIES: \n"
            "  1. [completed] Write tests\n  3. [pending] Fix build\nFINAL_MESSAGE:\nDone.");

  const std::string of_empty =
      "STATUS: unknown\nFILES_MODIFIED: (none)\nPLAN_ENTRIES: (none)\nFINAL_MESSAGE:\n";
  EXPECT_EQ(build_turn_digest(json::object()), of_empty);
  // A document that is not an object gives the same digest as an empty one.
  EXPECT_EQ(build_turn_digest(json::array({1, 2})), of_empty);
  // Values of the wrong type are treated as absent: the number 3 as status gives "unknown", and a
  // file entry that is a bare string, with no "path", is not listed.
  EXPECT_EQ(build_turn_digest({{"status", 3},
                               {"modifiedFiles", {"bare.txt"}},
                               {"planEntries", {{{"content", "c"}, {"status", 7}}}},
                               {"assistantMessage", false}}),
            "STATUS: unknown\nFILES_MODIFIED: (none)\nPLAN_ENTRIES: \n  1. [pending] c\n"
            "FINAL_MESSAGE:\n");
  // An empty string is still a string, so it does not fall back to "unknown".
  EXPECT_TRUE(build_turn_digest({{"status", ""}}).starts_with("STATUS: \n"));
}

TEST(LastTurn, FinalMessageIsCutAt1500BytesOnACharacterBoundary) {
  auto final_message = [](const std::string& message) {
    std::string digest = build_turn_digest({{"assistantMessage", message}});
    // 15 is the length of the "FINAL_MESSAGE:" label with its line feed.
    return digest.substr(digest.find("FINAL_MESSAGE:\n") + 15);
  };
  const std::string whole(1500, 'a');
  EXPECT_EQ(final_message(whole), whole);
  // The total in the note is in bytes, despite its "chars", and describes the message before the
  // cut.
  EXPECT_EQ(final_message(whole + "b"), whole + "\u2026 (truncated, 1501 chars total)");

  // "é" is two bytes: the 1,500th byte is the first half of one.
  const std::string accented = std::string(1499, 'a') + "\u00e9" + "zz";
  // 1,499 + 2 + 2 bytes make 1,503. Keeping 1,500 would split the accented letter, so the cut
  // backs up to 1,499.
  const std::string cut = final_message(accented);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(cut, std::string(1499, 'a') + "\u2026 (truncated, 1503 chars total)");
  // A four-byte character straddling the limit.
  const std::string emoji = std::string(1498, 'a') + "\U0001F600";
  // Here two bytes of the character would fit, and both are dropped: 1,498 remain of 1,502.
  EXPECT_EQ(final_message(emoji), std::string(1498, 'a') + "\u2026 (truncated, 1502 chars total)");
}

TEST(LastTurn, ReadForTheUi) {
  test::TempDir dir;
  const auto folder = dir / ".claude" / "last_turn";
  // This name and the next have the same sanitized key but different contents, so the read below
  // shows that the id is used as given, not sanitized.
  test::write_text_file(folder / "main:planner.json", R"({"status":"completed","extra":[1]})");
  test::write_text_file(folder / "main_planner.json", R"({"status":"other"})");
  test::write_text_file(folder / "list.json", "[1, 2]");
  test::write_text_file(folder / "empty.json", "");
  test::write_text_file(folder / "broken.json", "{\"status\":");
  test::write_text_file(folder / "latin1.json", "{\"s\":\"\xe9\"}");
  // A real file outside the folder: were "../secret" simply joined to the path, the read would
  // succeed, so its failure below comes from the check on the id.
  test::write_text_file(dir / ".claude" / "secret.json", "{}");
  const std::string cwd = dir.path().string();

  EXPECT_EQ(*run_awaitable(acp_read_last_turn_impl({"main:planner", cwd})),
            json({{"status", "completed"}, {"extra", {1}}}));
  EXPECT_EQ(*run_awaitable(acp_read_last_turn_impl({"list", cwd})), json::array({1, 2}));

  struct Failure {
    std::string agent_id;
    std::string prefix;
  };
  for (const Failure& f : {
           Failure{"empty", "Invalid JSON in last_turn: "},
           Failure{"broken", "Invalid JSON in last_turn: "},
           Failure{"missing", "Cannot read last_turn: No such file or directory"},
           Failure{"latin1", "Cannot read last_turn: "},
           // Ids that are not one plain file name never reach the disk.
           Failure{"../secret", "Cannot read last_turn: "},
           Failure{"../../.claude/secret", "Cannot read last_turn: "},
           Failure{"a/b", "Cannot read last_turn: "},
           Failure{"..", "Cannot read last_turn: "},
           Failure{"", "Cannot read last_turn: "},
       }) {
    auto read = run_awaitable(acp_read_last_turn_impl({f.agent_id, cwd}));
    ASSERT_FALSE(read) << f.agent_id;
    EXPECT_TRUE(read.error().starts_with(f.prefix)) << f.agent_id << ": " << read.error();
  }

  // The routing step's lenient reading.
  EXPECT_EQ(read_last_turn_document(cwd, "broken"), json::object());
  // What is an error for the UI is an empty object here, which `is_empty_turn` then reports as an
  // empty turn. Valid JSON of another shape still passes through.
  EXPECT_EQ(read_last_turn_document(cwd, "latin1"), json::object());
  EXPECT_EQ(read_last_turn_document(cwd, "missing"), json::object());
  EXPECT_EQ(read_last_turn_document(cwd, "list"), json::array({1, 2}));
}

TEST(Routing, AvailableAgentsListAndIds) {
  struct Case {
    std::vector<json> agents;
    std::vector<std::string> ids;
    std::string text;
  };
  // The "(none configured)" text stands for an empty input; a list whose entries all lack a usable
  // id gives empty text instead. A missing or non-string name falls back to the id, a blank
  // description drops the colon, and duplicate or empty ids are kept.
  for (const Case& c : {
           Case{{}, {}, "(none configured)"},
           Case{{"reviewer",
                 {{"id", "dev"}, {"name", "Developer"}, {"description", "  Writes code \n"}}},
                {"reviewer", "dev"},
                "  - reviewer\n  - dev (Developer): Writes code"},
           Case{{{{"id", "dev"}, {"description", "   "}}}, {"dev"}, "  - dev (dev)"},
           Case{{{{"id", "dev"}, {"name", 5}, {"description", 5}}}, {"dev"}, "  - dev (dev)"},
           Case{{{{"name", "No id"}}, 7, {{"id", 3}}}, {}, ""},
           Case{{"", "a", "a"}, {"", "a", "a"}, "  - \n  - a\n  - a"},
       }) {
    AvailableAgents read = read_available_agents(c.agents);
    EXPECT_EQ(read.ids, c.ids);
    EXPECT_EQ(read.list_text, c.text);
  }
}

TEST(Routing, UnwrapIntent) {
  // The same shape as the first-contact message of `build_handoff`. Unwrapping takes the innermost
  // request, so repeated hand-offs don't nest; when nothing follows the label, the whole trimmed
  // text is returned.
  const std::string handoff = "Context from previous agent (dev):\nSTATUS: x\n\nOriginal request: ";
  struct Case {
    std::string text;
    std::string request;
  };
  for (const Case& c : {
           Case{"  plain request \n", "plain request"},
           Case{handoff + "build the thing", "build the thing"},
           Case{handoff + handoff + "  innermost  ", "innermost"},
           Case{"Preamble\nOriginal request:   ", "Preamble\nOriginal request:"},
           Case{"", ""},
       }) {
    EXPECT_EQ(unwrap_intent(c.text), c.request) << c.text;
  }
}

TEST(Routing, EmptyTurnTest) {
  EXPECT_TRUE(is_empty_turn(json::object()));
  EXPECT_TRUE(is_empty_turn({{"assistantMessage", " \n\t"}, {"modifiedFiles", json::array()}}));
  EXPECT_FALSE(is_empty_turn({{"assistantMessage", "did it"}}));
  // Only the arrays' lengths count, not what they hold.
  EXPECT_FALSE(is_empty_turn({{"modifiedFiles", {"bare.txt"}}}));
  EXPECT_FALSE(is_empty_turn({{"planEntries", {7}}}));
}

TEST(Handoff, FirstContactThenContinuationPerWindow) {
  AcpState state;
  const std::string first_b = build_handoff(state, "W", "B", "A", "DIGEST", "the request");
  EXPECT_EQ(first_b, "Context from previous agent (A):\nDIGEST\n\nOriginal request: the request");
  // Building a message marks nobody: only a delivered one briefs the agent.
  EXPECT_EQ(build_handoff(state, "W", "B", "C", "D2", "again"),
            "Context from previous agent (C):\nD2\n\nOriginal request: again");
  mark_briefed(state, "W", "B");
  // Once briefed, the agent gets just the new digest, and the request passed in is left out.
  EXPECT_EQ(build_handoff(state, "W", "B", "C", "D2", "ignored"),
            "Continuing the same task. Update from C:\nD2");
  // Another window, and an id differing only in case, are new contacts.
  EXPECT_EQ(build_handoff(state, "V", "B", "A", "DIGEST", "the request"), first_b);
  EXPECT_TRUE(build_handoff(state, "W", "b", "A", "D", "").ends_with("\n\nOriginal request: "));
  mark_briefed(state, "W", "b");
  {
    // The inner scope releases the mutex before `clear_window_memory` works on the same memory.
    std::lock_guard lock(state.handoff_memory->mutex);
    EXPECT_EQ(state.handoff_memory->value["W"], (std::vector<std::string>{"B", "b"}));
  }
  clear_window_memory(state, "W");
  EXPECT_EQ(build_handoff(state, "W", "B", "A", "DIGEST", "the request"), first_b);
}

}  // namespace
}  // namespace velkor::acp
