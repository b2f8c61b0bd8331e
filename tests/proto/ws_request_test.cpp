// Requests: the operation table against the hand-written fixture, and for
// every operation the written form, the round trip and the reader's faults,
// all derived from the fixture.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "op_fixture.h"
#include "proto/ws_request.h"
#include "util/json/strict_reader.h"

namespace velkor::proto {
namespace {

using velkor::test::fixture_ops;
using velkor::test::FixtureArg;
using velkor::test::FixtureOp;

// Turns the table's kind into the fixture's spelling, so that the two descriptions can be compared
// as text. The switch has no default, which lets a compiler warn when an enumerator is added
// without a word here. A value outside the enumeration falls through to "?", which is no kind in
// the fixture and so fails the comparison.
std::string kind_word(ArgKind kind) {
  switch (kind) {
    case ArgKind::string:
      return "string";
    case ArgKind::optional_string:
      return "string?";
    case ArgKind::u16:
      return "u16";
    case ArgKind::optional_u32:
      return "u32?";
    case ArgKind::usize:
      return "usize";
    case ArgKind::boolean:
      return "bool";
    case ArgKind::optional_boolean:
      return "bool?";
    case ArgKind::strings:
      return "strings";
    case ArgKind::optional_strings:
      return "strings?";
    case ArgKind::optional_json:
      return "json?";
    case ArgKind::json_list:
      return "json[]";
    case ArgKind::limits:
      return "limits";
    case ArgKind::tasks:
      return "tasks";
  }
  return "?";
}

// A value of each kind, as the writer writes it (so it doubles as the
// expected text). Strings carry a quote, a backslash, a line feed and
// non-ASCII text to exercise the escaping.
std::string sample(const FixtureArg& arg) {
  // Each branch must give exactly the spelling the writer produces, without spaces between tokens,
  // since the round-trip test compares whole texts. A new kind in the fixture needs a branch here
  // and, if it is required, one in expected_for_null().
  std::string k = arg.kind;
  if (k == "string" || k == "string?") return R"(")" + arg.name + R"( \"q\" \\ é\n")";
  // The numeric samples are the largest values of their types: 65535 is 2^16 - 1, and the next two
  // are 2^32 - 1 and 2^64 - 1. A narrower or signed type, or a detour through a double, would not
  // bring them back unchanged.
  if (k == "u16") return "65535";
  if (k == "u32?") return "4294967295";
  if (k == "usize") return "18446744073709551615";
  if (k == "bool") return "true";
  // False on purpose: a present false must survive as a value and not be confused with an absent
  // argument, which is written as null.
  if (k == "bool?") return "false";
  if (k == "strings") return R"(["a","b c"])";
  // The empty list tests the same distinction for lists: it has to come back as [] and not as
  // null.
  if (k == "strings?") return "[]";
  // The keys are in alphabetical order because nlohmann::json sorts object members by default.
  // With "b" before "a" the text read would not equal the text written.
  if (k == "json?") return R"({"a":[1,2.5,null,-3],"b":"x"})";
  if (k == "json[]") return R"([{"k":1},"s",3,null,[true]])";
  // The four limits get different numbers, so that a mix-up between two members changes the text.
  if (k == "limits")
    return R"({"max_concurrent_tasks":1,"max_concurrent_sessions":2,"max_parallel_tasks":3,"task_timeout_secs":4})";
  // The first task fills its members and the second holds the empty strings, nulls and empty
  // containers, so both forms have to survive the round trip.
  if (k == "tasks")
    return R"([{"id":"t1","phase":"p1","agent":["developer","tester"],"title":"T","description":"d","depends_on":["t0"],"status":"pending","model_overrides":{"developer":"m"},"workflow_execution_id":"exec-1","sessions":{"coordinator":"s1"}},)"
           R"({"id":"t2","phase":"","agent":null,"title":"U","description":"","depends_on":[],"status":"","model_overrides":{},"workflow_execution_id":null,"sessions":{}}])";
  // Marks the test as failed but lets it go on; "null" keeps the surrounding request well-formed
  // JSON in the meantime.
  ADD_FAILURE() << "no sample for kind " << k;
  return "null";
}

// The expected text of "invalid type: null, expected …" per required kind.
std::string expected_for_null(const std::string& kind) {
  // Just required kinds appear, since null is a legal value for an optional argument. The three
  // list kinds share one text because the fault is found at the outer value, before the type of an
  // element matters. The final "?" matches no message, so a forgotten kind makes the comparison
  // fail.
  if (kind == "string") return "a string";
  if (kind == "u16") return "u16";
  if (kind == "usize") return "usize";
  if (kind == "bool") return "a boolean";
  if (kind == "strings" || kind == "json[]" || kind == "tasks") return "a sequence";
  if (kind == "limits") return "struct ExecutionLimits";
  return "?";
}

// How args_text() treats optional arguments: with a sample value, as an explicit null, or with the
// key left out. Required arguments get their sample in each of the three modes.
enum class Optionals { present, null, missing };

// The args object from the fixture, arguments in written order.
std::string args_text(const FixtureOp& op, Optionals optionals, bool reversed = false,
                      bool extra = false) {
  std::vector<std::string> members;
  for (const auto& arg : op.args) {
    // The skip happens while members are collected, and commas are added later when they are
    // joined, so a left-out argument leaves no stray comma.
    if (arg.optional() && optionals == Optionals::missing) continue;
    std::string value = arg.optional() && optionals == Optionals::null ? "null" : sample(arg);
    members.push_back("\"" + arg.name + "\":" + value);
  }
  // Reversal comes before the extra keys are added, so those stay at the two ends whichever order
  // the real arguments have.
  if (reversed) std::reverse(members.begin(), members.end());
  // The leading extra holds a nested array and object, so the reader has to skip a complete value
  // and not just one token. The trailing sessionKey resembles the real session_key and must still
  // count as unknown, not as an alias or a duplicate.
  if (extra) {
    members.insert(members.begin(), R"("extra":[1,{"a":null}])");
    members.push_back(R"("sessionKey":"camel")");
  }
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

// For a unit operation the args text is ignored and no "args" key is written, which lets callers
// pass the output of args_text() for either sort.
std::string request_text(const FixtureOp& op, const std::string& args) {
  if (op.unit) return R"({"op":")" + op.name + R"("})";
  return R"({"op":")" + op.name + R"(","args":)" + args + "}";
}

// A syntax error gets the prefix "parse: ", so it cannot pass for one of the reader faults that
// the tests compare word for word. The parsed document is local and ends with this call, so the
// request handed back must not refer into it.
Result<WsRequest> read_text(std::string text) {
  auto doc = parse_json(std::move(text));
  if (!doc) return Err("parse: " + doc.error());
  return read_ws_request(doc->root());
}

// Compares every field of the table with the fixture, then the two lookups, name to index and
// index to name.
TEST(OpTable, MatchesTheFixture) {
  auto fixture = fixture_ops();
  auto table = op_table();
  // The counts are asserted, not merely expected, because the loop indexes both lists with the
  // same i. Adding an operation means changing both counts, the fixture and the bound 100 used
  // further down.
  ASSERT_EQ(fixture.size(), 100u);
  ASSERT_EQ(table.size(), 100u);
  for (std::size_t i = 0; i < fixture.size(); ++i) {
    const FixtureOp& want = fixture[i];
    const OpDescriptor& got = table[i];
    SCOPED_TRACE(want.name);
    // Checks the fixture against itself: a line numbered out of step with its position is reported
    // here and not blamed on the table.
    EXPECT_EQ(want.index, i);
    EXPECT_EQ(got.index, i);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.unit, want.unit);
    EXPECT_EQ(op_index(want.name), i);
    EXPECT_EQ(op_name(i), want.name);
    // Must stop the test on a mismatch, since the loop below reads got.args up to the fixture's
    // count.
    ASSERT_EQ(got.args.size(), want.args.size());
    for (std::size_t a = 0; a < want.args.size(); ++a) {
      EXPECT_EQ(got.args[a].name, want.args[a].name);
      EXPECT_EQ(kind_word(got.args[a].kind), want.args[a].kind) << want.args[a].name;
      EXPECT_EQ(got.args[a].optional(), want.args[a].optional());
    }
  }
  // Names are case-sensitive: "Ping" is an operation, "ping" is not. The next line asks for index
  // 100, one past the last entry, and expects an empty name instead of a fault.
  EXPECT_EQ(op_index("ping"), std::nullopt);
  EXPECT_EQ(op_name(100), "");
}

// The same text serves as input and as expected output, which works because sample() and
// args_text() follow the writer's form. The null pass shows that the writer spells out absent
// optionals as null; the missing form is left out here, as it would not come back as the same
// text.
TEST(WsRequestEveryOp, WritesEveryArgumentInOrderAndReadsBack) {
  for (const FixtureOp& op : fixture_ops()) {
    for (Optionals optionals : {Optionals::present, Optionals::null}) {
      std::string text = request_text(op, args_text(op, optionals));
      SCOPED_TRACE(text);
      auto read = read_text(text);
      // The streamed message is evaluated just when the assertion fails, so error() is not called
      // on a successful read.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->index(), op.index);
      EXPECT_EQ(read->name(), op.name);
      EXPECT_EQ(write_ws_request(*read), text);
      // Reading the output again compares values and not text, so it also exercises the equality
      // operator on each operation.
      auto again = read_text(write_ws_request(*read));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *read);
    }
  }
}

TEST(WsRequestEveryOp, MissingOptionalsReorderingAndExtraKeysReadTheSame) {
  for (const FixtureOp& op : fixture_ops()) {
    // Without arguments there is nothing to leave out, reorder or extend; the unit forms have
    // their own checks in the tests below.
    if (op.unit) continue;
    SCOPED_TRACE(op.name);
    auto with_nulls = read_text(request_text(op, args_text(op, Optionals::null)));
    auto without = read_text(request_text(op, args_text(op, Optionals::missing)));
    ASSERT_TRUE(with_nulls) << with_nulls.error();
    ASSERT_TRUE(without) << without.error();
    // A null optional and an absent one must give equal requests, so the difference in the input
    // is not kept.
    EXPECT_EQ(*with_nulls, *without);

    auto in_order = read_text(request_text(op, args_text(op, Optionals::present)));
    // The two flags ask for reversed arguments and for the extra keys at both ends. Equality with
    // the ordered request shows that arguments are matched by key and that unknown keys are
    // ignored.
    auto shuffled = read_text(request_text(op, args_text(op, Optionals::present, true, true)));
    ASSERT_TRUE(shuffled) << shuffled.error();
    EXPECT_EQ(*in_order, *shuffled);

    // "args" before "op", and the array forms by name and by index.
    std::string args = args_text(op, Optionals::present);
    // For PtyKill the four forms are {"args":{…},"op":"PtyKill"}, ["PtyKill",{…}], [79,{…}] and
    // {"op":{"PtyKill":null},"args":{…}}. In the first one the arguments arrive before the
    // operation is known, so the reader cannot interpret them in the order of the text.
    for (std::string text : {R"({"args":)" + args + R"(,"op":")" + op.name + R"("})",
                             R"([")" + op.name + R"(",)" + args + "]",
                             "[" + std::to_string(op.index) + "," + args + "]",
                             R"({"op":{")" + op.name + R"(":null},"args":)" + args + "}"}) {
      auto other = read_text(text);
      ASSERT_TRUE(other) << text << ": " << other.error();
      EXPECT_EQ(*other, *in_order) << text;
    }
  }
}

// For each required argument two otherwise complete requests are built, one without its key and
// one with null as its value. Since just one thing is wrong in each, the expected message is
// unambiguous.
TEST(WsRequestEveryOp, EachRequiredArgumentDroppedOrNullIsRefused) {
  for (const FixtureOp& op : fixture_ops()) {
    for (std::size_t drop = 0; drop < op.args.size(); ++drop) {
      const FixtureArg& arg = op.args[drop];
      if (arg.optional()) continue;
      std::string missing = "{", null = "{";
      for (std::size_t i = 0; i < op.args.size(); ++i) {
        std::string sep = i ? "," : "";
        // The comma depends on whether something has been written, not on i. When argument 0 is
        // dropped, argument 1 comes first and must not start with a comma; a size above 1 means
        // there is more than the opening brace.
        if (i != drop)
          missing += (missing.size() > 1 ? "," : "") +
                     ("\"" + op.args[i].name + "\":" + sample(op.args[i]));
        // Here no argument is left out, so the separator can follow the index.
        null += sep + "\"" + op.args[i].name + "\":" + (i == drop ? "null" : sample(op.args[i]));
      }
      missing += "}";
      null += "}";
      auto read_missing = read_text(request_text(op, missing));
      ASSERT_FALSE(read_missing) << op.name << " " << arg.name;
      EXPECT_EQ(read_missing.error(), "missing field `" + arg.name + "`") << op.name;
      auto read_null = read_text(request_text(op, null));
      ASSERT_FALSE(read_null) << op.name << " " << arg.name;
      // The text after "expected" depends on the kind: a null cols in PtyResize gives "invalid
      // type: null, expected u16".
      EXPECT_EQ(read_null.error(), "invalid type: null, expected " + expected_for_null(arg.kind))
          << op.name;
    }
  }
}

TEST(WsRequestEveryOp, DuplicatesArraysAndMissingArgs) {
  for (const FixtureOp& op : fixture_ops()) {
    SCOPED_TRACE(op.name);
    if (op.unit) {
      // A unit operation accepts an explicit null as its arguments, whether "args" comes after the
      // operation, before it or as the second array element.
      for (std::string text :
           {R"({"op":")" + op.name + R"(","args":null})",
            R"({"args":null,"op":")" + op.name + R"("})", R"([")" + op.name + R"(",null])"}) {
        auto read = read_text(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->index(), op.index);
      }
      // An empty object is not the same as null: for a unit operation it is refused as a map, even
      // though it holds no arguments.
      auto with_map = read_text(R"({"op":")" + op.name + R"(","args":{}})");
      ASSERT_FALSE(with_map);
      EXPECT_EQ(with_map.error(), "invalid type: map, expected unit variant WsRequest::" + op.name);
      continue;
    }
    // Leaving out "args" is its own fault, reported before a missing argument could be.
    auto no_args = read_text(R"({"op":")" + op.name + R"("})");
    ASSERT_FALSE(no_args);
    EXPECT_EQ(no_args.error(), "missing field `args`");

    // Arguments have to be an object. The pairs hold a value of the wrong shape and the word the
    // message uses for it; strings are quoted back with their content.
    for (auto [args, word] :
         {std::pair{"[]", "sequence"}, {"null", "null"}, {"\"x\"", "string \"x\""}}) {
      auto read = read_text(request_text(op, args));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::string("invalid type: ") + word +
                                  ", expected struct variant WsRequest::" + op.name);
    }

    // The first argument given twice: refused at the second, before its
    // value is looked at and before any missing argument.
    const FixtureArg& first = op.args.front();
    // For GitClone this gives url twice, the second time as an object, and no cwd. Three faults
    // are possible and the duplicate has to win.
    auto twice = read_text(request_text(
        op, "{\"" + first.name + "\":" + sample(first) + ",\"" + first.name + "\":{\"bad\":1}}"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `" + first.name + "`");
  }
}

// The message lists all operation names in table order, each in backquotes, so this also fails
// when a name is added, renamed or moved without the fixture following.
TEST(WsRequest, UnknownOperationListsAllNamesInOrder) {
  std::string list;
  for (const FixtureOp& op : fixture_ops()) list += (list.empty() ? "`" : ", `") + op.name + "`";
  // Some of these texts also carry the arguments 5, which no operation accepts, before and after
  // the name. The unknown name must still be the fault reported.
  for (const char* text :
       {R"({"op":"ping"})", R"({"op":"ping","args":5})", R"({"args":5,"op":"ping"})",
        R"({"op":{"ping":1}})", R"(["ping",null])"}) {
    auto read = read_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "unknown variant `ping`, expected one of " + list) << text;
  }
}

// Faults of the outer form, before an operation's own arguments matter. The cases also fix which
// fault wins: a second "args" is reported although "op" is missing too, and a repeated key is
// refused even after a complete request has been read.
TEST(WsRequest, EnvelopeFaults) {
  // Index 100 is an integer out of range, since valid ones run from 0 to 99, whereas -1 is refused
  // as the wrong type. In the array form the arguments are read before surplus elements are
  // counted: ["Ping",null,0] fails on its length 3, but ["Ping",{},0] fails on the map.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `op`"},
      {R"({"args":{}})", "missing field `op`"},
      {R"({"args":{},"args":{}})", "duplicate field `args`"},
      {R"({"op":"Ping","op":"Ping"})", "duplicate field `op`"},
      {R"({"op":"AcpCancel","args":{"session_key":"a:b"},"op":"Ping"})", "duplicate field `op`"},
      {R"({"op":"AcpCancel","args":{"session_key":"a:b"},"args":null})", "duplicate field `args`"},
      {R"({"op":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"Ping":null,"Shutdown":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":{"Ping":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"op":null})", "invalid type: null, expected string or map"},
      {R"({"op":["Ping"]})", "invalid type: sequence, expected string or map"},
      {R"([100,null])", "invalid value: integer `100`, expected variant index 0 <= i < 100"},
      {R"([-1,null])", "invalid type: integer `-1`, expected variant identifier"},
      {R"([{"Ping":null},null])", "invalid type: map, expected variant identifier"},
      {R"([])", "invalid length 0, expected adjacently tagged enum WsRequest"},
      {R"(["Ping"])", "invalid length 1, expected adjacently tagged enum WsRequest"},
      {R"(["Ping",null,0])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Ping",{},0])", "invalid type: map, expected unit variant WsRequest::Ping"},
      {R"("Ping")", "invalid type: string \"Ping\", expected adjacently tagged enum WsRequest"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum WsRequest"},
  };
  // A text that reads when it should not ends the test; a wrong message is recorded and the
  // remaining cases still run.
  for (const Case& c : cases) {
    auto read = read_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // Counterparts that must read: an operation given as a one-key object may hold {} although 1 is
  // refused there, unknown keys around "op" are skipped, and index 7 selects WriteFileContent with
  // its three arguments.
  for (const char* ok :
       {R"({"op":"Ping"})", R"({"op":{"Ping":{}}})", R"({"x":1,"op":"Shutdown","y":[2]})",
        R"([7,{"path":"a","content":"b","allowed_base":null}])"}) {
    auto read = read_text(ok);
    EXPECT_TRUE(read) << ok << ": " << read.error();
  }
}

// Covers conversion of single values and the order in which faults are found. A bad value is
// reported before a missing argument that would follow it, and missing arguments are reported in
// table order: with just plan_path given, CreatePlanExecution names tasks, and once tasks is
// there, cwd.
TEST(WsRequest, ArgumentValueRules) {
  // Integers must be written as integers: 65536 and -1 are invalid values for a u16, but 10.0 and
  // 1e3 are floating point and so the wrong type. 18446744073709551616 is 2^64, one more than the
  // largest usize, and is therefore treated as floating point too. Numbers in quotes are not
  // converted.
  struct Case {
    const char* text;
    // A task may be given as an array in member order: id 0, phase 1, agent 2, title 3. Four
    // elements are enough, as the rest have defaults. With two elements the message says length 3,
    // not 2, because agent may be absent and title, at position 3, is the first that may not.
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"op":"PtyWrite","args":{"id":"p1","id":5}})", "duplicate field `id`"},
      {R"({"op":"PtyWrite","args":{"id":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"PtyWrite","args":{"id":"","data":""}})", nullptr},
      {R"({"op":"PtyWrite","args":{"\u0069d":"p","data":"x"}})", nullptr},
      {R"({"op":"AcpListSessions","args":{"sessionKey":"a","cwd":"b"}})",
       "missing field `session_key`"},
      {R"({"op":"PtyResize","args":{"id":"p","cols":0,"rows":65535}})", nullptr},
      {R"({"op":"PtyResize","args":{"id":"p","cols":65536,"rows":1}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"op":"PtyResize","args":{"id":"p","cols":-1,"rows":1}})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"op":"PtyResize","args":{"id":"p","cols":80.5,"rows":1}})",
       "invalid type: floating point `80.5`, expected u16"},
      {R"({"op":"PtySpawn","args":{"shell":"","cols":"80","rows":1,"cwd":"/"}})",
       "invalid type: string \"80\", expected u16"},
      {R"({"op":"GitGetCommits","args":{"repo_path":"r","count":0}})", nullptr},
      {R"({"op":"GitGetCommits","args":{"repo_path":"r","count":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"op":"GitGetCommits","args":{"repo_path":"r","count":10.0}})",
       "invalid type: floating point `10.0`, expected usize"},
      {R"({"op":"GitGetCommits","args":{"repo_path":"r","count":1e3}})",
       "invalid type: floating point `1000.0`, expected usize"},
      {R"({"op":"GitGetCommits","args":{"repo_path":"r","count":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected usize"},
      {R"({"op":"SaveLangfuseState","args":{"plan_folder":"f","attempt_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"SaveLangfuseState","args":{"plan_folder":"f","attempt_count":"5"}})",
       "invalid type: string \"5\", expected u32"},
      {R"({"op":"SaveLangfuseState","args":{"plan_folder":"f","task_attempts":"x"}})", nullptr},
      {R"({"op":"RunGit","args":{"args":["a",3],"cwd":"c"}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"op":"RunGit","args":{"args":"status","cwd":"c"}})",
       "invalid type: string \"status\", expected a sequence"},
      {R"({"op":"AcpInitialize","args":{"window_label":"w","web_search":true}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"op":"CreatePlanPrByBranches","args":{"cwd":"c","plan_branch":"p","base_branch":"b","plan_title":"t","is_draft":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"CreatePlanPrByBranches","args":{"cwd":"c","plan_branch":"p","base_branch":"b","plan_title":"t"}})",
       "missing field `is_draft`"},
      {R"({"op":"AcpRouteNext","args":{"window_label":"w","completed_agent_id":"a","original_intent":"","available_agents":[],"auto_accept":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p"}})", "missing field `tasks`"},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[]}})",
       "missing field `cwd`"},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[],"cwd":"c","limits":{},"base_branch":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[{"id":"t"}],"cwd":"c","limits":{}}})",
       "missing field `title`"},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[["t","p",null,"T"]],"cwd":"c","limits":{}}})",
       nullptr},
      {R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[["t","p"]],"cwd":"c","limits":{}}})",
       "invalid length 3, expected struct YamlTask with 10 elements"},
      {R"({"op":"CreateWorkflowExecution","args":{"plan_path":"p","cwd":"c","limits":[1,2,3,4,5]}})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"op":"CreateWorkflowExecution","args":{"plan_path":"p","cwd":"c","limits":{"task_timeout_secs":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"PersistPlanStatusCmd","args":{"status":"a","status":"a"}})",
       "duplicate field `status`"},
  };
  for (const Case& c : cases) {
    auto read = read_text(c.text);
    // The null check has to come first, as comparing the error text with a null pointer would be
    // undefined.
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
}

// The tests above compare requests with each other or with text; this one looks into the decoded
// members, where absent, empty and default values have to stay distinct.
TEST(WsRequest, ValuesKeepTheirMeaning) {
  auto read = read_text(
      R"({"op":"CreatePlanExecution","args":{"plan_path":"p","tasks":[],"cwd":"c","limits":[]}})");
  ASSERT_TRUE(read) << read.error();
  // std::get throws when another alternative is held, so a request decoded as the wrong operation
  // fails here and is not misread.
  const auto& create = std::get<ops::CreatePlanExecution>(read->op);
  EXPECT_TRUE(create.tasks.empty());
  // An empty array for the limits leaves each member at its default, the same result as a
  // default-constructed object.
  EXPECT_EQ(create.limits, model::ExecutionLimits{});
  EXPECT_FALSE(create.base_branch);

  auto empty_string = read_text(
      R"({"op":"MergePlanBranches","args":{"cwd":"c","plan_branch":"p","base_branch":"b","plan_folder":""}})");
  ASSERT_TRUE(empty_string);
  // An empty string is a present value: the optional holds "" and is not empty itself, unlike
  // base_branch above, whose key was left out.
  EXPECT_EQ(std::get<ops::MergePlanBranches>(empty_string->op).plan_folder,
            std::optional<std::string>(""));

  // An empty list is a value, not an absent one.
  auto tools = read_text(
      R"({"op":"AcpInitialize","args":{"window_label":"w","allowed_tools":[],"auto_approve_tools":null}})");
  ASSERT_TRUE(tools);
  const auto& init = std::get<ops::AcpInitialize>(tools->op);
  EXPECT_EQ(init.allowed_tools,
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // The explicit null next to the empty list: one becomes an absent optional, the other a present
  // list of length zero.
  EXPECT_FALSE(init.auto_approve_tools);

  // A JSON-value argument holding null is absent; anything else is kept.
  auto attempts = read_text(
      R"({"op":"SaveLangfuseState","args":{"plan_folder":"f","task_attempts":{"b":1,"a":[]}}})");
  ASSERT_TRUE(attempts);
  const auto& state = std::get<ops::SaveLangfuseState>(attempts->op);
  ASSERT_TRUE(state.task_attempts);
  // Compares values, so the key order of the input does not matter: {"b":1,"a":[]} equals
  // {"a":[],"b":1}.
  EXPECT_EQ(*state.task_attempts, nlohmann::json::parse(R"({"a":[],"b":1})"));

  // Older frames of CreatePlanPr carry only the plan execution id.
  auto old_pr = read_text(R"({"op":"CreatePlanPr","args":{"plan_execution_id":"plan-exec-1"}})");
  ASSERT_TRUE(old_pr);
  // The four empty braces are absent optionals, so a request carrying just the id reads without a
  // fault and invents no values for the rest.
  EXPECT_EQ(*old_pr, WsRequest(ops::CreatePlanPr{"plan-exec-1", {}, {}, {}, {}}));
  // The description is left absent between two set members, so the expected text shows that null
  // keeps its place in the argument order.
  WsRequest pr = ops::CreatePlanPr{"plan-exec-1", "Title", std::nullopt, true, "main"};
  EXPECT_EQ(
      write_ws_request(pr),
      R"({"op":"CreatePlanPr","args":{"plan_execution_id":"plan-exec-1","title":"Title","description":null,"is_draft":true,"base_branch_override":"main"}})");
}

// Fixed texts written by hand, independent of sample() and args_text(), so an error shared by
// those helpers and the writer would still show.
TEST(WsRequest, WriterExamples) {
  EXPECT_EQ(write_ws_request(ops::Ping{}), R"({"op":"Ping"})");
  EXPECT_EQ(write_ws_request(ops::AcpSendPrompt{"main:dev", "go"}),
            R"({"op":"AcpSendPrompt","args":{"session_key":"main:dev","message":"go"}})");
  // Just the one required argument is set; the other eleven must appear as null and not be
  // dropped.
  ops::AcpInitialize init;
  init.window_label = "main";
  EXPECT_EQ(
      write_ws_request(init),
      R"({"op":"AcpInitialize","args":{"window_label":"main","session_key":null,"model":null,"cwd":null,"system_prompt":null,"bin_name":null,"allowed_tools":null,"auto_approve_tools":null,"system_prompt_mode":null,"config_md":null,"provider":null,"web_search":null}})");
  // An empty required list is written as [], since null would be refused when read back.
  EXPECT_EQ(write_ws_request(ops::RunGit{{}, "/r"}),
            R"({"op":"RunGit","args":{"args":[],"cwd":"/r"}})");
  // Default limits are written out as four zeros, not as an empty object.
  EXPECT_EQ(
      write_ws_request(ops::CreateWorkflowExecution{"p", "c", {}}),
      R"({"op":"CreateWorkflowExecution","args":{"plan_path":"p","cwd":"c","limits":{"max_concurrent_tasks":0,"max_concurrent_sessions":0,"max_parallel_tasks":0,"task_timeout_secs":0}}})");
  EXPECT_EQ(write_ws_request(ops::PtyWrite{"p1", std::string("a\x01\x1f\"\\\t", 6)}),
            R"({"op":"PtyWrite","args":{"id":"p1","data":"a\u0001\u001f\"\\\t"}})");
  // The value is parsed with "z" first and written with "a" first: member order inside a JSON
  // value is sorted and not preserved, unlike the fixed order of the arguments around it.
  ops::SaveLangfuseState state{"f", std::nullopt, std::nullopt,
                               nlohmann::json::parse(R"({"z":1,"a":2})")};
  EXPECT_EQ(
      write_ws_request(state),
      R"({"op":"SaveLangfuseState","args":{"plan_folder":"f","summary_trace_id":null,"attempt_count":null,"task_attempts":{"a":2,"z":1}}})");
}

}  // namespace
}  // namespace velkor::proto
