/*
 * Checks the text layer between the workflow and its agents: reading a coordinator's reply into a
 * routing decision, reading a review verdict, shortening an agent's reply to one summary line,
 * building the prompts that ask for those replies, and turning agent types into slugs. The tests
 * share no state, so they run in any order. Most are tables of input and expected result; the
 * prompt tests compare the whole text, so a changed blank line fails them. The last test feeds the
 * same functions broken UTF-8, NUL bytes and every byte value.
 */
#include "workflow/task_routing.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace velkor::workflow {

// Failures show decisions as the log lines do.
void PrintTo(const RoutingDecision& decision, std::ostream* os) { *os << decision.debug_text(); }

namespace {

using namespace std::string_literals;

// The list key and the single key both end in this form: one agent is a list of one, so
// `NEXT_AGENT: Tester` equals next({"Tester"}).
RoutingDecision next(std::vector<std::string> agents) {
  return {RoutingDecision::Next{std::move(agents)}};
}
RoutingDecision done() { return {RoutingDecision::Done{}}; }
RoutingDecision pause(std::string reason) { return {RoutingDecision::Pause{std::move(reason)}}; }
// What a reply that names no routing key decides.
RoutingDecision no_token(const std::string& trimmed_reply) {
  // The reply must be passed already trimmed, as the parser quotes it that way. An undecided reply
  // is thus an ordinary pause that shows what the coordinator said, not an error.
  return pause("Coordinator did not emit a routing token. Raw response: " + trimmed_reply);
}

// A key without a usable value does not decide, and the search goes on: `NEXT_AGENTS: , ,` is
// passed over and the Tester line after it wins. Once a line decides, later lines are not looked
// at, so a PAUSE on line two loses to a NEXT_AGENT on line one, while on the same line the pause
// wins even when it stands last.
TEST(RoutingGrammar, ReadsTheFirstDecidingLineOfAReply) {
  struct Case {
    std::string reply;
    RoutingDecision expected;
  };
  // A letter, digit or underscore right before the key spoils it, non-ASCII ones such as é and ²
  // included; an opening bracket does not. The value runs to the end of its line, which is why
  // `(next_agent: X)` names `X)`. Around the value Unicode blanks are trimmed, but U+00A0 or a
  // vertical tab between key and colon breaks the match. In the İ row each İ grows from two bytes
  // to three when lower-cased, so an offset found in the lower-cased line would be three bytes too
  // far in the original.
  const Case cases[] = {
      // Key spellings, decoration and case.
      {"NEXT_AGENT: Developer", next({"Developer"})},
      {"next agent: developer", next({"developer"})},
      {"**NEXT_AGENT:** `Tester`", next({"Tester"})},
      {"\u3000NEXT_AGENT: Dev\u00A0", next({"Dev"})},
      {"NEXT_AGENT: *`\"'Dev'\"`*", next({"Dev"})},
      {"Pause: Which DB, Postgres or SQLite?", pause("Which DB, Postgres or SQLite?")},
      // "done" only as the whole value, in any ASCII case, only for next_agent.
      {"Next_Agent : DONE", done()},
      {"NEXT_AGENT: done.", next({"done."})},
      {"NEXT_AGENT: 'done'", done()},
      {"NEXT_AGENTS: done", next({"done"})},
      // Lists.
      {"NEXT_AGENTS: Developer, , Tester,", next({"Developer", "Tester"})},
      {"Next Agents: 'QA Bot', `Docs`", next({"QA Bot", "Docs"})},
      {"NEXT_AGENTS: Developer and Tester", next({"Developer and Tester"})},
      {"NEXT_AGENTS: , ,", no_token("NEXT_AGENTS: , ,")},
      {"NEXT_AGENTS: , ,\nNEXT_AGENT: Tester", next({"Tester"})},
      // What may stand before the key.
      {"MY_NEXT_AGENT: X", no_token("MY_NEXT_AGENT: X")},
      {"xnext_agent: X", no_token("xnext_agent: X")},
      {"2next_agent: X", no_token("2next_agent: X")},
      {"énext_agent: X", no_token("énext_agent: X")},
      {"²next_agent: X", no_token("²next_agent: X")},
      {"(next_agent: X)", next({"X)"})},
      {"NEXT_AGENT_NOTE next_agent: X", next({"X"})},
      // What may stand between the key and its colon.
      {"NEXT_AGENT Developer", no_token("NEXT_AGENT Developer")},
      {"Then NEXT_AGENT", no_token("Then NEXT_AGENT")},
      {"NEXT_AGENT:", no_token("NEXT_AGENT:")},
      {"NEXT_AGENT\t\r\t: Dev", next({"Dev"})},
      {"NEXT_AGENT\v: Dev", no_token("NEXT_AGENT\v: Dev")},
      {"NEXT_AGENT\u00A0: Dev", no_token("NEXT_AGENT\u00A0: Dev")},
      // Lines in order; within a line pause, next_agents, next_agent.
      {"NEXT_AGENT: Developer\nPAUSE: which database?", next({"Developer"})},
      {"NEXT_AGENT: Developer (pause: not needed)", pause("not needed)")},
      {"next_agent: A next_agents: B, C", next({"B", "C"})},
      {"Thinking it over.\r\n\r\nPAUSE: why?\r\nNEXT_AGENT: Dev\r\n", pause("why?")},
      // Lower-casing that changes lengths before the colon still takes the
      // value from the right place of the line.
      {"İİİ: x NEXT_AGENT: Tester", next({"Tester"})},
      // Nothing decides.
      {"PAUSE:", no_token("PAUSE:")},
      {"", no_token("")},
      {"  \n I think we are finished. \n", no_token("I think we are finished.")},
  };
  // The reply is streamed into the message because a failed expectation does not stop the loop,
  // and the row could not be told otherwise.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_routing_token(c.reply), c.expected) << "reply: " << c.reply;
  }
}

// Quotes, backslashes and line breaks are escaped, so a decision stays on one log line. The pause
// reason here has five characters (a, backslash, b, line break, c) and is shown as seven between
// its quotes.
TEST(RoutingGrammar, DebugTextQuotesNamesAndReasons) {
  EXPECT_EQ(next({"Developer", "QA \"Lead\""}).debug_text(),
            R"(Next(["Developer", "QA \"Lead\""]))");
  EXPECT_EQ(done().debug_text(), "Done");
  EXPECT_EQ(pause("a\\b\nc").debug_text(), R"(Pause("a\\b\nc"))");
}

// A verdict counts only on a line with a summary key, in any case and not necessarily at its
// start; a bare APPROVED gives nothing. A summary line without a verdict is passed over for the
// next one. When a line holds both verdicts, CHANGES_REQUESTED with the underscore beats APPROVED,
// but APPROVED beats the spelling with a blank. Either spelling is returned with the underscore.
TEST(ReviewVerdict, TakesTheFirstSummaryLineThatStatesOne) {
  struct Case {
    const char* reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Summary: approved — looks good", "APPROVED"},
      {"SUMMARY: CHANGES REQUESTED — 2 issue(s)", "CHANGES_REQUESTED"},
      {"SUMMARY: APPROVED, but CHANGES_REQUESTED", "CHANGES_REQUESTED"},
      {"SUMMARY: APPROVED with CHANGES REQUESTED", "APPROVED"},
      {"Final summary: changes_requested", "CHANGES_REQUESTED"},
      // Full upper-casing: the long s becomes S.
      {"ſummary: approved", "APPROVED"},
      {"APPROVED", std::nullopt},
      {"SUMMARY: looks fine\nnotes\r\nSUMMARY: APPROVED", "APPROVED"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_review_verdict(c.reply), c.expected) << "reply: " << c.reply;
  }
}

// Unlike the verdict, the key here must be upper case, have its colon and start the line after any
// blanks: `Summary: added tests` is returned whole, as a plain first line. An empty `SUMMARY:` is
// skipped in favour of a later filled one.
TEST(OneLineSummary, PrefersASummaryLineElseCutsTheFirstLine) {
  // The limit is 240 bytes, not characters, and the ellipsis comes on top of it. Exactly 240 bytes
  // stay as they are; 241 are cut to 240 plus the ellipsis. A cut must not split a character: 238
  // bytes plus a two-byte é just fit, while 239 plus é fall back to 239.
  const std::string a240(240, 'a');
  struct Case {
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"  SUMMARY:   Added tests  ", "Added tests"},
      {"Summary: added tests\nSUMMARY", "Summary: added tests"},
      {"SUMMARY:\nWorked on it.\n  SUMMARY: done\r\n", "done"},
      {"\n \t\nFirst line\nSecond line", "First line"},
      // A summary line is never cut.
      {"intro\nSUMMARY: " + std::string(300, 'x'), std::string(300, 'x')},
      {a240 + "\nnext", a240},
      {a240 + "b", a240 + "…"},
      // "é" takes bytes 240 and 241: the cut falls before it.
      {std::string(239, 'a') + "é", std::string(239, 'a') + "…"},
      {std::string(238, 'a') + "é" + "zz", std::string(238, 'a') + "é" + "…"},
      {" \t\r\n \u3000\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_nonempty_line(c.reply), c.expected) << "reply: " << c.reply;
  }
}

// The text opens with its own blank line, so the part before it must not end in a line break. As
// this is a plain char array, the literal it is added to needs the `s` suffix.
const char kClosing[] =
    "\n\nDo your part of this task. Be concise; also finish with a one-line summary line prefixed "
    "with 'SUMMARY: '.";

// Empty details, steps and plan leave out their sections together with the headings. A role
// without special instructions, or an empty name, goes straight from the task to the closing
// request.
TEST(AgentPrompt, BareTaskForAnAgentWithoutExtraInstructions) {
  EXPECT_EQ(build_agent_prompt("Add login", "", {}, "", "Tester"),
            "== YOUR TASK ==\nAdd login"s + kClosing);
  EXPECT_EQ(build_agent_prompt("Add login", "", {}, "", ""),
            "== YOUR TASK ==\nAdd login"s + kClosing);
}

// The sections come in a fixed order: plan, task, previous steps, role instructions, closing
// request. The list of steps ends with a line break of its own before the usual separator, which
// gives two blank lines after it instead of one.
TEST(AgentPrompt, DeveloperGetsPlanHistoryAndCommitInstructions) {
  const std::string expected =
      "== FULL PLAN ==\n"
      "# Plan\n- login\n- docs\n"
      "\n"
      "You are responsible for only YOUR TASK below. The other tasks are handled by other agents "
      "in parallel — do not do their work.\n"
      "\n"
      "== YOUR TASK ==\n"
      "Add login\n"
      "Use OAuth.\nKeep sessions.\n"
      "\n"
      "== PREVIOUS_STEPS ==\n"
      "- Developer: Wrote the form\n"
      "- Reviewer: CHANGES_REQUESTED — 1 issue(s): typo\n"
      "\n"
      "\n"
      "== COMMIT INSTRUCTIONS ==\n"
      "After implementing your changes, you MUST commit them yourself:\n"
      "`git add -A && git commit -m \"<concise message describing the task>\"`\n"
      "Use a meaningful commit subject (max 60 chars) that explains WHAT was done.\n"
      "If you are fixing issues raised by Reviewer in a previous round, reflect that in the "
      "message (e.g. \"fix: address review feedback on X\").\n"
      "\n"
      "\n"
      "Do your part of this task. Be concise; also finish with a one-line summary line prefixed "
      "with 'SUMMARY: '.";
  const std::vector<StepSummary> steps = {
      {"Developer", "Wrote the form"},
      {"Reviewer", "CHANGES_REQUESTED — 1 issue(s): typo"},
  };
  // Both calls must give the same text: the plan is trimmed at its ends before it is inserted, and
  // the role name is compared without regard to case.
  EXPECT_EQ(build_agent_prompt("Add login", "Use OAuth.\nKeep sessions.", steps,
                               "\n  # Plan\n- login\n- docs\n\n", "developer"),
            expected);
  EXPECT_EQ(build_agent_prompt("Add login", "Use OAuth.\nKeep sessions.", steps,
                               "# Plan\n- login\n- docs", "DeveLoper"),
            expected);
}

// The format asked for here is what parse_review_verdict reads back, so a new wording of the
// verdicts has to be made in both places. Without a plan, the warning about other agents' tasks is
// gone too.
TEST(AgentPrompt, ReviewerGetsTheVerdictFormat) {
  const std::string expected =
      "== YOUR TASK ==\n"
      "Add login\n"
      "\n"
      "== PREVIOUS_STEPS ==\n"
      "- Developer: Wrote the form\n"
      "\n"
      "\n"
      "== SUMMARY FORMAT FOR REVIEWER ==\n"
      "Your one-line SUMMARY must clearly state whether the review passed.\n"
      "- If you found NO critical issues and NO warnings, write exactly:\n"
      "`SUMMARY: APPROVED — <one-sentence description of what was reviewed>`\n"
      "- If you found any issues, write:\n"
      "`SUMMARY: CHANGES_REQUESTED — <count> issue(s): <very brief summary>`\n"
      "The coordinator uses this to decide whether the task is done or whether to route back to "
      "Developer for fixes. Do NOT touch git.\n"
      "\n"
      "\n"
      "Do your part of this task. Be concise; also finish with a one-line summary line prefixed "
      "with 'SUMMARY: '.";
  EXPECT_EQ(build_agent_prompt("Add login", "", {{"Developer", "Wrote the form"}}, "", "REVIEWER"),
            expected);
}

// Whether there is a plan is decided before trimming: four blank characters are not an empty
// string, so heading and warning appear around an empty body.
TEST(AgentPrompt, WhitespaceOnlyPlanKeepsItsHeading) {
  EXPECT_EQ(build_agent_prompt("T", "", {}, " \n\t ", "Tester"),
            "== FULL PLAN ==\n"
            "\n\nYou are responsible for only YOUR TASK below. The other tasks are handled by "
            "other agents in parallel — do not do their work.\n\n"
            "== YOUR TASK ==\nT"s +
                kClosing);
}

// In contrast to the agent prompt, empty lists keep their headings and say "(none)", and the note
// restricting the choice of agents appears only when there are agents to list.
TEST(CoordinatorPrompt, EmptyListsShowNone) {
  EXPECT_EQ(build_coordinator_prompt("Add login", "", {}, {}, ""),
            "== YOUR TASK ==\n"
            "Add login\n"
            "\n"
            "== AVAILABLE_AGENTS ==\n"
            "(none)\n"
            "\n"
            "== COMPLETED_STEPS ==\n"
            "(none)\n"
            "\n"
            "What is the single next routing token?");
  EXPECT_EQ(build_coordinator_prompt("T", "", {}, {}, "\n \n"),
            "== FULL PLAN ==\n\n\n== YOUR TASK ==\nT\n\n== AVAILABLE_AGENTS ==\n(none)\n\n"
            "== COMPLETED_STEPS ==\n(none)\n\nWhat is the single next routing token?");
}

// The filled step list ends with its own line break, so two blank lines precede the question,
// where "(none)" leaves one.
TEST(CoordinatorPrompt, FullPrompt) {
  EXPECT_EQ(build_coordinator_prompt(
                "Add login", "Use OAuth.", {"Developer", "Reviewer"},
                {{"Developer", "Wrote the form"}, {"Reviewer", "APPROVED — form reviewed"}},
                "  # Plan\n- login\n"),
            "== FULL PLAN ==\n"
            "# Plan\n- login\n"
            "\n"
            "== YOUR TASK ==\n"
            "Add login\n"
            "Use OAuth.\n"
            "\n"
            "== AVAILABLE_AGENTS ==\n"
            "Developer, Reviewer\n"
            "(These are the ONLY agents that exist for this task. Route ONLY to names from this "
            "list — never invent or request another agent such as 'Tester' or 'QA'. If testing or "
            "QA work is needed, route it to one of the agents listed above.)\n"
            "\n"
            "== COMPLETED_STEPS ==\n"
            "- Developer: Wrote the form\n"
            "- Reviewer: APPROVED — form reviewed\n"
            "\n"
            "\n"
            "What is the single next routing token?");
}

// A slug is the name lower-cased beyond ASCII with each blank turned into a hyphen; nothing is
// trimmed and a tab stays. The coordinator is recognised by the whole name, with or without the
// hyphen, so a leading blank or an added word makes it an ordinary agent.
TEST(AgentTypeNames, SlugsAndTheCoordinatorTest) {
  struct Case {
    model::AgentType type;
    const char* slug;
    bool coordinator;
  };
  const Case cases[] = {
      {model::AgentType::developer(), "developer", false},
      {model::AgentType::tester(), "tester", false},
      {model::AgentType::reviewer(), "reviewer", false},
      {model::AgentType::devops(), "devops", false},
      {model::AgentType::custom("QA Engineer"), "qa-engineer", false},
      {model::AgentType::custom(" Lead "), "-lead-", false},
      {model::AgentType::custom("ÄRZTE\tTeam"), "ärzte\tteam", false},
      {model::AgentType::custom("Co-Ordinator"), "co-ordinator", true},
      {model::AgentType::custom("COORDINATOR"), "coordinator", true},
      {model::AgentType::custom(" coordinator"), "-coordinator", false},
      {model::AgentType::custom("Coordinator Agent"), "coordinator-agent", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_type_to_slug(c.type), c.slug) << c.type.debug_text();
    EXPECT_EQ(is_coordinator(c.type), c.coordinator) << c.type.debug_text();
  }
}

TEST(RoutingText, IllFormedUtf8AndNulBytesAreReadLossily) {
  const std::string fffd = "\uFFFD";
  // Each stray byte yields one replacement character, but the cut-off sequence e2 80 below yields
  // one for both its bytes.
  EXPECT_EQ(parse_routing_token("NEXT_AGENT: Dev\xff\xfe"), next({"Dev" + fffd + fffd}));
  // The stray byte becomes U+FFFD, which is no letter, so unlike é it does not spoil the key after
  // it.
  EXPECT_EQ(parse_routing_token("\xc3next_agent: X"), next({"X"}));
  EXPECT_EQ(parse_routing_token("PAUSE: \xe2\x80"), pause(fffd));
  // The `s` suffix keeps the NUL; a plain literal would end there when converted to a string.
  EXPECT_EQ(parse_routing_token("NEXT_AGENT: A\0B"s), next({"A\0B"s}));
  EXPECT_EQ(parse_routing_token("\0\xff"s), no_token("\0"s + fffd));

  EXPECT_EQ(parse_review_verdict("SUMMARY: APPROVED\xff"), "APPROVED");
  EXPECT_EQ(parse_review_verdict("\0SUMMARY: \xc0 changes requested"s), "CHANGES_REQUESTED");

  // 300 stray bytes become 300 replacement characters of three bytes each.
  const std::string summary = first_nonempty_line(std::string(300, '\xff'));
  EXPECT_TRUE(is_valid_utf8(summary));
  // The 300 characters take 900 bytes; the limit of 240 leaves exactly 80 of them.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += fffd;
  EXPECT_EQ(summary, eighty + "…");
  EXPECT_EQ(first_nonempty_line("SUMMARY: ok\0\x80"s), "ok\0"s + fffd);

  EXPECT_EQ(agent_type_to_slug(model::AgentType::custom("Bad\xff Name")), "bad" + fffd + "-name");

  // Every byte value, in lines and as one run: no throw, and every text
  // taken from the reply is well-formed.
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  for (const std::string& reply :
       {bytes, "NEXT_AGENTS:" + bytes, "pause:" + bytes, "SUMMARY:" + bytes + "\n" + bytes}) {
    const RoutingDecision decision = parse_routing_token(reply);
    // Building the text is a check in itself, as a throw would fail the test. Replies without a
    // routing key end as a pause that carries the whole reply, so the high bytes reach the reason
    // too.
    const std::string text = decision.debug_text();
    if (const auto* p = std::get_if<RoutingDecision::Pause>(&decision.value)) {
      EXPECT_TRUE(is_valid_utf8(p->reason));
    }
    if (const auto* n = std::get_if<RoutingDecision::Next>(&decision.value)) {
      for (const std::string& name : n->agents) EXPECT_TRUE(is_valid_utf8(name));
    }
    EXPECT_TRUE(is_valid_utf8(first_nonempty_line(reply)));
    (void)parse_review_verdict(reply);
  }
}

}  // namespace
}  // namespace velkor::workflow
