// Agent session transcripts: where they are looked for, how their lines
// are read, which names are refused, and the two commands asked locally and
// through the real daemon executable (sharing this test's home), which must
// answer the same bytes.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/transcript_location.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/fifo.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/stub_daemon.h"
#include "support/temp_dir.h"
#include "test_names.h"
#include "util/atomic_file.h"
#include "workflow/agent_transcripts.h"
#include "workflow/commands/view_commands.h"

namespace velkor::workflow {
namespace {

using namespace test_support;

// Opens in binary mode so that the CRLF line ends and the deliberately broken bytes below reach
// the disk unchanged. An existing file is truncated, which lets a test reuse one path, and the
// temporary stream closes at the end of the statement, so the file is complete before anything
// reads it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folds both arms of a result into one string, so that a single comparison checks either the text
// or the exact message. The two cannot be mixed up: a transcript's text is a JSON array and starts
// with '['.
std::string outcome(const Result<TranscriptValues>& result) {
  return result ? result->text : "error " + result.error();
}

TEST(TranscriptLocation, FolderNamesAndRefusedNames) {
  using acp::transcript_folder_name;
  // Slash, backslash, colon and underscore each become one dash, so "C:\" yields two in a row.
  // Dots, spaces and letters outside ASCII stay as they are.
  EXPECT_EQ(transcript_folder_name("/home/user/my_repo"), "-home-user-my-repo");
  EXPECT_EQ(transcript_folder_name("C:\\work\\app"), "C--work-app");
  EXPECT_EQ(transcript_folder_name("/a.b/Grüße x"), "-a.b-Grüße x");

  EXPECT_EQ(*acp::transcript_path("/h", "/w/p", "s1"), "/h/.claude/projects/-w-p/s1.jsonl");
  // An empty working path adds no folder level: the file stands directly in the projects folder.
  // An empty home, in the next case, leaves a relative path.
  EXPECT_EQ(*acp::transcript_path("/h", "", "s1"), "/h/.claude/projects/s1.jsonl");
  EXPECT_EQ(*acp::transcript_path("", "/w", "s1"), ".claude/projects/-w/s1.jsonl");
  // The explicit length 3 keeps the NUL inside the last id. Without it the string would end at
  // "a", which is an acceptable name, and the case would test nothing.
  for (const std::string& id :
       {std::string(""), std::string("."), std::string(".."), std::string("../../etc/passwd"),
        std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(acp::transcript_path("/h", "/w", id)) << id;
  }
  // Dots survive the mapping to a folder name, so "." and ".." would still mean a directory step
  // and have to be refused as such.
  for (const std::string& working : {std::string("."), std::string(".."), std::string("x\0", 2)}) {
    EXPECT_FALSE(acp::transcript_path("/h", working, "s1")) << working;
  }
  // "/.." maps to "-..": a plain name, not a way up.
  EXPECT_EQ(*acp::transcript_path("/h", "/..", "s1"), "/h/.claude/projects/-../s1.jsonl");
}

// Points the home directory at a temporary folder, so that the code under test, which finds home
// through the environment, and `transcript()`, which is given it directly, arrive at the same
// files.
class Transcripts : public ::testing::Test {
 protected:
  Transcripts() {
    // USERPROFILE wins over HOME, so a value inherited from the machine running the tests would
    // send every lookup away from the temporary home.
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", home.path().string());
  }
  // Dereferences the path without a check, so it takes only names that `transcript_path` accepts.
  // Tests of refused names call `read_jsonl` or `task_session` and build any file they need by
  // hand.
  fs::path transcript(const std::string& working, const std::string& session) {
    return *acp::transcript_path(home.path().string(), working, session);
  }
  // Runs the coroutine to its end and hands back its result. Home is not a parameter: the
  // coroutine looks it up on each call, so a test may change the environment between two reads.
  Result<TranscriptValues> read_jsonl(const std::string& working, const std::string& session) {
    return run_awaitable(read_agent_session_jsonl_impl(working, session));
  }
  Result<TranscriptValues> task_session(const std::string& plan_path, const std::string& task,
                                        const std::string& agent, const std::string& cwd) {
    return run_awaitable(get_task_agent_session_impl(plan_path, task, agent, cwd));
  }

  velkor::test::TempDir home;
  velkor::test::TempDir work;
  velkor::test::ScopedEnv env;
};

TEST_F(Transcripts, LinesThatHoldNoValueAreSkipped) {
  const std::string huge(3 << 20, 'y');  // spans several read pieces
  // Ten lines, of which four hold a value: the object, the array, 42 and the huge string. A valid
  // object followed by other text is dropped whole, not cut down to its valid part, and so is the
  // unfinished last line.
  write(transcript("/w/my_repo", "s1"),
        "{\"b\":1,\"a\":2,\"a\":3}\r\n"
        "\n"
        "   \t \r\n"
        "\xC2\xA0\n"  // U+00A0 alone
        "not json\n"
        "[1,\"two\"]  \n"
        "42\n"
        "{\"a\":1} trailing\n"
        "\"" +
            huge +
            "\"\n"
            "{\"half\":");
  auto read = read_jsonl("/w/my_repo", "s1");
  ASSERT_TRUE(read) << read.error();
  const json values = json::parse(read->text);
  ASSERT_EQ(values.size(), 4u);
  // Of the two "a" keys the later one wins, hence 3 and not 2.
  EXPECT_EQ(values[0].dump(), R"({"a":3,"b":1})");
  EXPECT_EQ(values[1].dump(), R"([1,"two"])");
  EXPECT_EQ(values[2], 42);
  // Only the sizes are compared, so a failure prints two numbers and not three megabytes of text.
  EXPECT_EQ(values[3].get_ref<const std::string&>().size(), huge.size());

  // A file without lines is a transcript without values, not an error.
  write(transcript("/w/my_repo", "empty"), "");
  EXPECT_EQ(outcome(read_jsonl("/w/my_repo", "empty")), "[]");
  // Blanks are a working path like any other.
  write(transcript("  ", "s1"), "true\n");
  EXPECT_EQ(outcome(read_jsonl("  ", "s1")), "[true]");
}

TEST_F(Transcripts, TextThatIsNotUtf8FailsUnlessALastLineIsCutInACharacter) {
  const fs::path bad = transcript("/w", "bad");
  // FF occurs nowhere in valid UTF-8. The good lines on either side do not save the read: the
  // whole file fails and no partial array comes back.
  write(bad, "1\n\"\xFF\"\n2\n");
  EXPECT_EQ(outcome(read_jsonl("/w", "bad")),
            "error Could not read " + bad.string() + ": stream did not contain valid UTF-8");
  // The writer is in the middle of "é" (C3 A9).
  write(transcript("/w", "cut"), "1\n{\"t\":\"caf\xC3");
  // The last line has no newline and stops after the first byte of a two-byte character, so it
  // counts as still being written. It is left out and the finished line before it is kept.
  EXPECT_EQ(outcome(read_jsonl("/w", "cut")), "[1]");
}

// A line is checked for UTF-8 whether or not it holds a value, wherever its
// bytes stand.
TEST_F(Transcripts, EveryLineIsCheckedForUtf8) {
  struct Case {
    std::string line;
    std::string outcome;
  };
  const fs::path path = transcript("/w", "lines");
  const std::string not_utf8 =
      "error Could not read " + path.string() + ": stream did not contain valid UTF-8";
  // In order: a bad byte after a complete value, on a line that would be skipped anyway; a valid
  // character before an object, which only makes the line no JSON; an encoded surrogate (U+D800),
  // which UTF-8 forbids; and a valid check mark, which comes back as an ASCII escape.
  const Case cases[] = {
      {"{\"a\":1} \xFF", not_utf8},
      {"\xC3\xA9 {\"a\":1}", "[1]"},
      {"{\"a\":\"\xED\xA0\x80\"}", not_utf8},
      {"[\"\xE2\x9C\x93\"]", "[1,[\"\\u2713\"]]"},
  };
  for (const Case& c : cases) {
    // The leading 1 is a value that is good in every case, so "[1]" shows that just the tested
    // line was skipped, while an error shows that the good value was given up too.
    write(path, "1\n" + c.line + "\n");
    EXPECT_EQ(outcome(read_jsonl("/w", "lines")), c.outcome) << c.line;
  }
}

TEST_F(Transcripts, OnlyRegularFilesUpToTheCapAreRead) {
  const fs::path fifo_path = transcript("/w", "fifo");
  fs::create_directories(fifo_path.parent_path());
  // Reading a FIFO can block for as long as its writer stays silent, so it must be refused for its
  // kind and not read like a file.
  velkor::test::FifoWithWriter fifo(fifo_path);
  EXPECT_EQ(outcome(read_jsonl("/w", "fifo")),
            "error Could not read " + fifo_path.string() + ": not a regular file");
  const fs::path missing = transcript("/w", "missing");
  EXPECT_EQ(outcome(read_jsonl("/w", "missing")),
            "error Could not read " + missing.string() + ": No such file or directory");
  write(transcript("/w", "big"), "1\n2\n3\n");
  // Calls the reader directly to pass a cap of 4 bytes; the file has 6. The folder argument is the
  // one the file must lie in.
  EXPECT_EQ(outcome(read_transcript(transcript("/w", "big"), home / ".claude" / "projects", 4)),
            "error file is larger than 4 bytes");
}

// A transcript that is a link is read where it leads only inside the
// transcripts folder.
TEST_F(Transcripts, ALinkOutOfTheTranscriptsFolderIsRefused) {
  write(home.path() / "elsewhere" / "secret.jsonl", "\"secret\"\n");
  write(transcript("/w", "s1"), "\"inside\"\n");
  // Both links stand inside the transcripts folder under plain names, so only where they lead can
  // tell them apart. The error names the link that was asked for, not its target.
  fs::create_symlink(home.path() / "elsewhere" / "secret.jsonl", transcript("/w", "out"));
  fs::create_symlink(transcript("/w", "s1"), transcript("/w", "alias"));
  EXPECT_EQ(outcome(read_jsonl("/w", "out")), "error Could not read " +
                                                  transcript("/w", "out").string() +
                                                  ": the path leads outside its folder");
  EXPECT_EQ(outcome(read_jsonl("/w", "alias")), R"(["inside"])");
  // A folder of the projects folder that leads out.
  fs::create_directory_symlink(home.path() / "elsewhere", transcript("/v", "x").parent_path());
  // The file secret.jsonl does exist behind the linked folder, so this refusal cannot be mistaken
  // for a missing file.
  EXPECT_EQ(outcome(read_jsonl("/v", "secret")), "error Could not read " +
                                                     transcript("/v", "secret").string() +
                                                     ": the path leads outside its folder");
}

TEST_F(Transcripts, RequiredArgumentsAndRefusedIds) {
  // The command refuses an empty working path although `transcript_path` accepts one. A task's
  // empty worktree_path is treated differently, as `TaskSessionFromTasksJson` shows.
  EXPECT_EQ(outcome(read_jsonl("", "s")), "error worktree_path and session_id are required");
  EXPECT_EQ(outcome(read_jsonl("/w", "")), "error worktree_path and session_id are required");
  // Outside the projects folder, even where a file waits.
  write(home.path() / ".claude" / "secret.jsonl", "1\n");
  // From projects/-w, "../../secret" would lead exactly to the file written above, as would ".."
  // with "secret" below. A lookup that let either through would answer [1].
  EXPECT_EQ(outcome(read_jsonl("/w", "../../secret")),
            "error Invalid session id '../../secret': it must be one plain file name");
  EXPECT_EQ(outcome(read_jsonl("..", "secret")),
            "error Invalid working path '..' for a transcript");
}

TEST_F(Transcripts, UserProfileComesBeforeHome) {
  velkor::test::TempDir profile;
  // The same working path and session exist under both homes with different contents, so the
  // answer tells which home was used.
  write(*acp::transcript_path(profile.path().string(), "/w", "s"), "\"profile\"\n");
  write(transcript("/w", "s"), "\"home\"\n");
  EXPECT_EQ(outcome(read_jsonl("/w", "s")), R"(["home"])");
  env.set("USERPROFILE", profile.path().string());
  EXPECT_EQ(outcome(read_jsonl("/w", "s")), R"(["profile"])");
  env.set("USERPROFILE", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(outcome(read_jsonl("/w", "s")), "error Could not determine home directory");
  // The session is looked for before the home directory.
  EXPECT_EQ(outcome(task_session((work.path() / "plan.md").string(), "t", "dev", "/w")),
            "error Could not read tasks.json: No such file or directory");
}

TEST_F(Transcripts, TaskSessionFromTasksJson) {
  const fs::path plan = work.path() / "plans" / "plan.md";
  // Only tasks.json is written: the plan's path serves to find the folder, and plan.md itself need
  // not exist. The string among the phases must be passed over, since the tasks used below come
  // after it.
  write(plan.parent_path() / "tasks.json", R"({"phases":[
      {"tasks":[{"id":"t1","sessions":{"dev":"s-none"}},
                {"id":"t2","sessions":{"other":"x"},"worktree_path":"/wt/a"}]},
      "not a phase",
      {"tasks":[{"id":"t2","sessions":{"dev":"s2"},"worktree_path":"/wt/b"},
                {"id":"t3","sessions":{"dev":"s3"},"worktree_path":null},
                {"id":"t4","sessions":{"dev":"s4"},"worktree_path":""},
                {"id":"t5","sessions":{"dev":7}},
                {"id":"t6"},
                {"id":"t7","sessions":{"dev":"../../x"}},
                {"id":"t8","sessions":{"dev":"s8"},"worktree_path":".."},
                {"id":9,"sessions":{"dev":"s9"}}]}]})");
  write(transcript("/wt/b", "s2"), "\"b\"\n");
  write(transcript("/cwd", "s3"), "\"cwd\"\n");
  write(transcript("", "s4"), "\"projects\"\n");
  const std::string p = plan.string();
  // The first t2 has no session for the agent: the second one's is used.
  EXPECT_EQ(outcome(task_session(p, "t2", "dev", "/cwd")), R"(["b"])");
  // A null worktree_path falls back to the caller's cwd. An empty string, in the next case, does
  // not: it is taken as a path and leads to the projects folder itself.
  EXPECT_EQ(outcome(task_session(p, "t3", "dev", "/cwd")), R"(["cwd"])");
  EXPECT_EQ(outcome(task_session(p, "t4", "dev", "/cwd")), R"(["projects"])");
  // One reason each for finding nothing: a session id that is a number, no sessions at all, an id
  // in the wrong case, an id stored as a number and asked for as text, and a task that does not
  // exist.
  for (const char* task : {"t5", "t6", "T2", "9", "t9"}) {
    EXPECT_EQ(outcome(task_session(p, task, "dev", "/cwd")),
              "error No session_id found for task '" + std::string(task) + "' agent 'dev'");
  }
  // Task t1 has no worktree_path, so cwd is used here too. A session that is recorded but has no
  // file gets a message of its own, apart from the one for a session that is not recorded.
  EXPECT_EQ(outcome(task_session(p, "t1", "dev", "/cwd")),
            "error Could not read session file " + transcript("/cwd", "s-none").string() +
                ": No such file or directory");
  EXPECT_EQ(outcome(task_session(p, "t7", "dev", "/cwd")),
            "error Invalid session id '../../x': it must be one plain file name");
  EXPECT_EQ(outcome(task_session(p, "t8", "dev", "/cwd")),
            "error Invalid working path '..' for a transcript");
  // Neither an empty path nor the root has a parent folder in which tasks.json could be looked
  // for.
  for (const char* no_parent : {"", "/"}) {
    EXPECT_EQ(outcome(task_session(no_parent, "t2", "dev", "/cwd")),
              "error Could not determine tasks.json directory");
  }
  write(plan.parent_path() / "tasks.json", "{\"phases\":");
  // Only the prefix is fixed, because what follows it is the parser's own wording.
  EXPECT_TRUE(outcome(task_session(p, "t2", "dev", "/cwd"))
                  .starts_with("error Could not parse tasks.json: "));
  // Bytes that are not UTF-8 are a failed read, not a failed parse.
  write(plan.parent_path() / "tasks.json", "{\"phases\":[],\"title\":\"caf\xE9\"}");
  EXPECT_EQ(outcome(task_session(p, "t2", "dev", "/cwd")),
            "error Could not read tasks.json: stream did not contain valid UTF-8");
}

// A daemon's transcript reply is the array's text: text that is not one
// JSON array (or not ASCII, as our writer makes it) is refused with the
// reader's own message instead of reaching the page, and so is a reply of
// another kind.
TEST_F(Transcripts, ADaemonReplyThatIsNoArrayIsRefused) {
  velkor::test::CommandHarness h;
  h.manage_services();
  auto projects = std::make_shared<remote::ActiveProjectState>();
  auto client = std::make_shared<remote::WsClient>();
  h.manage(projects);
  h.manage(client);
  register_view_commands(h.registry());
  // The paths in both argument sets lie under /local, the local side of this project, so the
  // remote window's commands go to the stub daemon.
  projects->set_remote("remote", {"/local", "/srv"});
  velkor::test::StubDaemon daemon{client, h.executor()};
  daemon.record_and_answer();
  const json read_args = {{"worktreePath", "/local/wt"}, {"sessionId", "s1"}};
  const json task_args = {
      {"planPath", "/local/plan.md"}, {"taskId", "t"}, {"agentName", "dev"}, {"cwd", "/local"}};
  struct Case {
    proto::WsResponse reply;
    std::string error;  // empty: the array comes through as it was written
  };
  // In the third case the array ends at column 3, so the comma in column 4 is the first trailing
  // character. The fourth is valid JSON and fails only for its raw é. "*" stands for an error
  // whose wording is not checked.
  const Case cases[] = {
      {proto::WsResponse::text(R"({"not":"an array"})"), "invalid type: map, expected a sequence"},
      {proto::WsResponse::text(R"("text")"), "invalid type: string \"text\", expected a sequence"},
      {proto::WsResponse::text("[1],alert(1)"), "trailing characters at line 1 column 4"},
      {proto::WsResponse::text("[\"caf\xC3\xA9\"]"), "the transcript text is not ASCII JSON"},
      {proto::WsResponse::json(json::array({1})), "*"},
      {proto::WsResponse::text(R"([1,{"a":2}])"), ""},
  };
  for (const Case& c : cases) {
    daemon.set_reply(c.reply);
    // Each reply is given to both commands, since either one can bring a transcript's text to the
    // page.
    for (const auto& [command, args] : {std::pair{"read_agent_session_jsonl", read_args},
                                        std::pair{"get_task_agent_session", task_args}}) {
      auto reply = h.run_ordered(command, args, "remote");
      if (c.error.empty()) {
        ASSERT_TRUE(reply) << command << " " << reply.error();
        EXPECT_EQ(reply->dump(), R"([1,{"a":2}])") << command;
      } else {
        ASSERT_FALSE(reply) << command;
        if (c.error != "*") {
          EXPECT_EQ(reply.error(), c.error) << command;
        }
      }
    }
  }
}

// Both commands from a local window and from a remote one served by the
// daemon executable, which reads the same home and the same folders.
class TranscriptsBothSides : public Transcripts {
 protected:
  TranscriptsBothSides() {
    h.manage_services();
    h.manage(projects);
    h.manage(client);
    register_view_commands(h.registry());
    // Local and remote roots are the same folder, so a path means the same file in both windows
    // and the answers, including the paths in error messages, can be compared byte for byte.
    projects->set_remote("remote", {work.path().string(), work.path().string()});
  }
  // Runs one command in both windows and returns the local answer, so that callers check its
  // content just once. The replies stay ordered JSON, which makes a difference in key order show
  // up as a mismatch.
  std::string same(const std::string& command, const json& args) {
    auto text = [](const Result<nlohmann::ordered_json>& reply) {
      return reply ? reply->dump() : "error " + reply.error();
    };
    std::string local = text(h.run_ordered(command, args, "local"));
    std::string remote = text(h.run_ordered(command, args, "remote"));
    EXPECT_EQ(local, remote) << command << " " << args.dump();
    return local;
  }

  velkor::test::CommandHarness h;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  velkor::test::DaemonProcess daemon{{.home = home.path(), .env = {}}};
  // Must stay below `client`, `h` and `daemon`, which its initializer uses: members are built in
  // the order they are declared. They are destroyed in reverse, so the link goes before the
  // process it talks to.
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
};

TEST_F(TranscriptsBothSides, SameAnswersLocallyAndThroughTheDaemon) {
  const std::string wt = (work.path() / "wt_1").string();
  write(transcript(wt, "s1"), "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}\r\n\nbroken\n[null]\n");
  const fs::path plan = work.path() / "plan.md";
  write(work.path() / "tasks.json",
        json{{"phases",
              {{{"tasks", {{{"id", "t"}, {"sessions", {{"dev", "s1"}}}, {"worktree_path", wt}}}}}}}}
            .dump());
  // Keys come back sorted at both depths: "a" before "z", and "b" before "y" inside it. The blank
  // and the broken line leave nothing behind.
  EXPECT_EQ(same("read_agent_session_jsonl", {{"worktreePath", wt}, {"sessionId", "s1"}}),
            R"([{"a":{"b":3,"y":2},"z":1},[null]])");
  // The page's bytes, from here and from the daemon: keys in name order,
  // numbers as the generic writer writes them, ASCII only.
  write(transcript(wt, "s2"), "{\"t\":\"caf\xC3\xA9 \xE2\x9C\x93\",\"n\":1.5e3,\"i\":-7}\n");
  for (const char* window : {"local", "remote"}) {
    EXPECT_EQ(*h.run_page_text("read_agent_session_jsonl",
                               {{"worktreePath", wt}, {"sessionId", "s2"}}, window),
              R"([{"i":-7,"n":1500.0,"t":"caf\u00e9 \u2713"}])")
        << window;
  }
  EXPECT_EQ(same("get_task_agent_session", {{"planPath", plan.string()},
                                            {"taskId", "t"},
                                            {"agentName", "dev"},
                                            {"cwd", work.path().string()}}),
            R"([{"a":{"b":3,"y":2},"z":1},[null]])");
  // A missing file, an empty working path and an id that is no plain name. The prefix is enough
  // here, because `same` has already compared the two full messages.
  for (const json& args : {json{{"worktreePath", wt}, {"sessionId", "nope"}},
                           json{{"worktreePath", ""}, {"sessionId", "s1"}},
                           json{{"worktreePath", wt}, {"sessionId", "../s1"}}}) {
    EXPECT_TRUE(same("read_agent_session_jsonl", args).starts_with("error ")) << args.dump();
  }
  // The task exists but has no session for this agent, which gives the same message as an unknown
  // task.
  EXPECT_EQ(same("get_task_agent_session", {{"planPath", plan.string()},
                                            {"taskId", "t"},
                                            {"agentName", "nobody"},
                                            {"cwd", work.path().string()}}),
            "error No session_id found for task 't' agent 'nobody'");
}

}  // namespace
}  // namespace velkor::workflow
