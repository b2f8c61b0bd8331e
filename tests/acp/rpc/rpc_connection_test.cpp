// The JSON-RPC connection against real agent programs over their pipes.
#include "acp/rpc/connection.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/process.h"

namespace velkor::acp::rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;

// The client side of the protocol in its smallest form: it answers permission requests with a
// preset option, refuses every other request, and keeps what arrived for the test to look at
// afterwards.
struct RecordingHandler : Handler {
  std::vector<std::pair<std::string, json>> notifications;
  std::vector<json> permission_requests;
  // The option id sent back for each permission request. A test sets it before it starts the I/O
  // loop.
  std::string permission_answer = "allow";

  asio::awaitable<RpcResult> on_request(std::string method, json params) override {
    if (method == "session/request_permission") {
      permission_requests.push_back(params);
      co_return json{{"outcome", {{"outcome", "selected"}, {"optionId", permission_answer}}}};
    }
    // Answers with an error rather than staying silent, so an agent calling a method not handled
    // here isn't left waiting for a response.
    co_return tl::unexpected(RpcError{kMethodNotFound, "Method not found", {}});
  }
  // Never suspends, so a notification is stored in full before control goes back to the caller.
  asio::awaitable<void> on_notification(std::string method, json params) override {
    notifications.emplace_back(std::move(method), std::move(params));
    co_return;
  }

  std::string message_text() const {
    std::string text;
    for (const auto& [method, params] : notifications) {
      // On a const json, operator[] requires the key to exist. This may therefore only be called
      // when every recorded notification has an "update".
      const auto& update = params["update"];
      if (update.value("sessionUpdate", "") == "agent_message_chunk") {
        // Missing text counts as empty. Chunks are joined without a separator, because the agent's
        // pieces are meant to be read as one text.
        text += update["content"].value("text", "");
      }
    }
    return text;
  }
};

// Keeps the process together with the connection that talks to it. The connection is shared
// because the I/O task holds it too, and the handler because the test reads its records while the
// connection uses it.
struct Agent {
  Process process;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<RecordingHandler> handler;
};

// Starts a script under node and connects its stdin. Nothing is read from the agent until
// start_io() is called, so that has to come before the first awaited request.
Agent start_agent(const asio::any_io_executor& ex, const std::filesystem::path& script,
                  std::map<std::string, std::string> env = {}) {
  ProcessSpec spec;
  // Dereferences the path of node, so a test calls REQUIRE_NODE_AGENTS() before it gets here.
  spec.argv = {*test::node_path(), script.string()};
  spec.stdin_mode = InputSource::pipe;
  spec.kill_on_drop = true;
  spec.env = std::move(env);
  auto process = Process::spawn(ex, spec);
  if (!process) throw std::runtime_error(process.error().message());
  auto handler = std::make_shared<RecordingHandler>();
  auto connection = Connection::create(std::move(*process->stdin_pipe()), handler);
  // Moving the pipe out leaves an optional that still holds a moved-from pipe. The reset makes it
  // plain that the connection is now the only owner of the agent's stdin.
  process->stdin_pipe().reset();
  return Agent{std::move(*process), connection, handler};
}

// The array is built with push_back because a brace list around a single object can be read by
// nlohmann as that object itself rather than as an array of one.
json text_prompt(const std::string& session, const std::string& text) {
  json block = {{"type", "text"}, {"text", text}};
  json prompt = json::array();
  prompt.push_back(block);
  return json{{"sessionId", session}, {"prompt", prompt}};
}

json new_session_params() { return json{{"cwd", "/tmp"}, {"mcpServers", json::array()}}; }

// Offers neither file access nor a terminal, in line with RecordingHandler, which would answer
// such requests with "Method not found".
json initialize_params() {
  return {{"protocolVersion", 1},
          {"clientCapabilities",
           {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
          {"clientInfo", {{"name", "velkor-drom"}, {"version", "0.1.0"}}}};
}

// Starts the I/O loop as a task; `ended` turns true when it returns.
void start_io(Agent& agent, const asio::any_io_executor& ex, std::shared_ptr<bool> ended) {
  // Takes stdout out of the process for good, so this can be called only once per agent.
  auto stdout_pipe = std::move(*agent.process.stdout_pipe());
  agent.process.stdout_pipe().reset();
  // The task owns the pipe and shares the connection and the flag, so it doesn't depend on the
  // caller's locals. It is detached, which leaves `ended` as the only way to learn that the loop
  // has returned.
  asio::co_spawn(
      ex,
      [conn = agent.connection, pipe = std::move(stdout_pipe),
       ended]() mutable -> asio::awaitable<void> {
        co_await conn->run(std::move(pipe));
        *ended = true;
      },
      asio::detached);
}

TEST(RpcConnection, ExampleAgentTurnWithPermissionAllowAndReject) {
  REQUIRE_NODE_AGENTS();
  // The agent takes a different path after each answer, so the whole conversation is run once per
  // answer with a new process.
  for (std::string answer : std::vector<std::string>{"allow", "reject"}) {
    test::run_awaitable([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto agent = start_agent(ex, test::example_agent());
      // Has to be set before the turn: the permission request comes in while the prompt below is
      // still being awaited.
      agent.handler->permission_answer = answer;
      auto ended = std::make_shared<bool>(false);
      start_io(agent, ex, ended);

      auto init = co_await agent.connection->request("initialize", initialize_params());
      EXPECT_TRUE(init.has_value());
      if (!init) co_return;
      EXPECT_EQ((*init)["protocolVersion"], 1);
      EXPECT_EQ((*init)["agentCapabilities"]["loadSession"], false);

      auto session = co_await agent.connection->request("session/new", new_session_params());
      EXPECT_TRUE(session.has_value());
      if (!session) co_return;
      std::string id = (*session)["sessionId"];

      // During this one await the agent streams its updates and asks for permission, all of it
      // handled by the I/O task. The records are checked as soon as the response is in, so updates
      // sent before it must have been handled by then.
      auto turn = co_await agent.connection->request("session/prompt", text_prompt(id, "hi"));
      EXPECT_TRUE(turn.has_value()) << (turn ? "" : turn.error().to_text());
      if (!turn) co_return;
      EXPECT_EQ((*turn)["stopReason"], "end_turn");
      EXPECT_EQ(agent.handler->permission_requests.size(), 1u);
      std::string text = agent.handler->message_text();
      EXPECT_THAT(text, HasSubstr("Let me start by reading"));
      EXPECT_THAT(text,
                  HasSubstr(answer == "allow" ? "successfully updated" : "skip the configuration"));

      // Updates arrive in the order the agent sent them.
      std::vector<std::string> kinds;
      for (auto& [m, p] : agent.handler->notifications)
        kinds.push_back(p["update"]["sessionUpdate"]);
      std::vector<std::string> expected = {"agent_message_chunk", "tool_call", "tool_call_update",
                                           "agent_message_chunk", "tool_call"};
      // Only an allowed call gets its second update, so "allow" gives seven kinds and "reject"
      // six.
      if (answer == "allow") expected.push_back("tool_call_update");
      expected.push_back("agent_message_chunk");
      EXPECT_EQ(kinds, expected);

      // Killing the agent ends the loop; later requests fail at once.
      agent.process.kill();
      // The exit of the process and the end of the loop are separate events. After this wait the
      // loop may still have to read the end of the pipe, so the next line keeps yielding to the
      // executor until it has finished.
      co_await agent.process.async_wait();
      while (!*ended) co_await asio::post(ex, asio::use_awaitable);
      // The connection object outlives its loop. A request made now must come back with an error
      // instead of waiting for a response nobody can send.
      auto after = co_await agent.connection->request("session/prompt", text_prompt(id, "x"));
      EXPECT_FALSE(after.has_value());
      EXPECT_TRUE(agent.connection->closed());
    });
  }
}

TEST(RpcConnection, NoiseOnStdoutIsSkippedAndBadLinesDropped) {
  REQUIRE_NODE_AGENTS();
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto agent = start_agent(ex, test::scripted_agent("noisy_agent.mjs"));
    auto ended = std::make_shared<bool>(false);
    start_io(agent, ex, ended);
    auto init = co_await agent.connection->request("initialize", initialize_params());
    EXPECT_TRUE(init.has_value()) << (init ? "" : init.error().to_text());
    // "{not json" and the invalid UTF-8 line are dropped; the indented
    // object does not start with "{" and is skipped without counting.
    EXPECT_EQ(agent.connection->dropped_lines(), 2u);
    // The noise must not reach the handler either, not even as a notification with odd contents.
    EXPECT_TRUE(agent.handler->notifications.empty());
    auto session = co_await agent.connection->request("session/new", new_session_params());
    EXPECT_TRUE(session.has_value());
    auto turn =
        co_await agent.connection->request("session/prompt", text_prompt("noisy-1", "a b c"));
    EXPECT_TRUE(turn.has_value());
    // Three words in the prompt come back as separate chunks, and message_text() joins them
    // without spaces.
    EXPECT_EQ(agent.handler->message_text(), "abc");
    // Bad lines are skipped one by one and must not end the connection.
    EXPECT_FALSE(*ended);
  });
}

TEST(RpcConnection, AgentDyingFailsTheWaitingRequest) {
  REQUIRE_NODE_AGENTS();
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto agent =
        start_agent(ex, test::scripted_agent("noisy_agent.mjs"), {{"NOISY_EXIT_BEFORE_INIT", "1"}});
    auto ended = std::make_shared<bool>(false);
    start_io(agent, ex, ended);
    // The response can't arrive, since the agent exits first. What completes this await is the
    // connection failing the requests still waiting when its input ends.
    auto init = co_await agent.connection->request("initialize", initialize_params());
    EXPECT_FALSE(init.has_value());
    if (!init) {
      EXPECT_EQ(init.error().to_text(), "connection closed");
    }
    auto status = co_await agent.process.async_wait();
    EXPECT_TRUE(status.has_value());
    if (status) {
      // Shows that the agent left by its own exit with code 3, so the failed request above is down
      // to that and not to a crash of the script.
      EXPECT_EQ(status->code, 3);
    }
  });
}

// Takes the notifications whose params hold "fast" as they are read; the
// others go the generic way to a handler that takes a while (it yields to
// the loop several times), as a handler awaiting something would.
struct SplitHandler : Handler {
  // Both routes write here in the same form, such as "fast 3", so the list shows the order of
  // handling whichever way a notification went.
  std::vector<std::string> seen;
  // Counts the notifications that could have been taken as read but came through the generic
  // handler.
  int fast_the_generic_way = 0;

  asio::awaitable<RpcResult> on_request(std::string, json) override {
    co_return tl::unexpected(RpcError{kMethodNotFound, "Method not found", {}});
  }
  // Returning true means the notification is dealt with. Returning false leaves it to
  // on_notification, which gets the params as a generic value.
  bool take_notification(std::string_view, JsonValue params) override {
    JsonValue fast = params.find("fast");
    if (!fast.valid()) return false;
    seen.push_back("fast " + std::to_string(fast.as_uint64()));
    return true;
  }
  asio::awaitable<void> on_notification(std::string, json params) override {
    auto ex = co_await asio::this_coro::executor;
    // Gives the read loop several chances to get ahead while this notification is pending. Because
    // the entry is added only after the yields, any overtaking would show in `seen`.
    for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
    // A "fast" one comes here too while a slow one is ahead of it.
    const bool fast = params.contains("fast");
    seen.push_back((fast ? "fast " : "slow ") +
                   std::to_string(params.value(fast ? "fast" : "slow", 0)));
    if (fast) ++fast_the_generic_way;
  }
};

// Notifications taken as read never overtake one still on its way through
// the generic handler: the order stays that of arrival.
TEST(RpcConnection, NotificationsTakenAsReadKeepArrivalOrder) {
  test::TempDir dir;
  std::vector<std::string> expected;
  {
    // The inner block closes the file before the test goes on. Otherwise cat could read it while
    // lines were still in the stream's buffer.
    std::ofstream lines(dir / "lines");
    for (int n = 1; n <= 400; ++n) {
      // Slow ones are spread as 2, 9, 16 and so on, plus each multiple of 50. That leaves runs of
      // fast ones behind a slow one, puts two slow ones side by side at 50 and 51, and ends the
      // input with a slow one at 400.
      const bool slow = n % 7 == 2 || n % 50 == 0;
      lines << R"({"jsonrpc":"2.0","method":"session/update","params":{")"
            << (slow ? "slow" : "fast") << "\":" << n << "}}\n";
      expected.push_back((slow ? "slow " : "fast ") + std::to_string(n));
    }
  }
  // Created outside the coroutine so that its records can still be checked after the loop has
  // finished.
  auto handler = std::make_shared<SplitHandler>();
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ProcessSpec spec;
    // cat with a file argument writes the prepared lines and exits, which makes a plain agent that
    // sends notifications and then closes its output.
    spec.argv = {"cat", (dir / "lines").string()};
    spec.stdin_mode = InputSource::pipe;
    spec.kill_on_drop = true;
    auto process = Process::spawn(ex, spec);
    EXPECT_TRUE(process.has_value());
    if (!process) co_return;
    auto connection = Connection::create(std::move(*process->stdin_pipe()), handler);
    process->stdin_pipe().reset();
    auto stdout_pipe = std::move(*process->stdout_pipe());
    process->stdout_pipe().reset();
    // Awaited directly instead of through start_io(), since there are no requests to make
    // meanwhile. It returns once cat's output ends, which can be before the slow notification at
    // the very end has been recorded. The loop below waits for that, but only for a limited number
    // of rounds, so a lost notification fails the comparison instead of hanging the test.
    auto ended = co_await connection->run(std::move(stdout_pipe));
    EXPECT_TRUE(ended.has_value());
    // The last generic notifications may still be in the handler.
    for (int i = 0; i < 10'000 && handler->seen.size() < expected.size(); ++i)
      co_await asio::post(ex, asio::use_awaitable);
    co_await process->async_wait();
  });
  EXPECT_EQ(handler->seen, expected);
  EXPECT_GT(handler->fast_the_generic_way, 0);  // the case this is about did happen
}

// Covers the readable text with and without a message, then a round trip through the JSON form for
// the code and the message.
TEST(RpcConnection, ErrorTextAndWireForm) {
  RpcError e{kMethodNotFound, "Method not found", json{{"method", "terminal/create"}}};
  // The data follows the message after a colon, printed as indented JSON.
  EXPECT_EQ(e.to_text(), "Method not found: {\n  \"method\": \"terminal/create\"\n}");
  // With neither message nor data, the code itself is used as the text, so the error never reads
  // as an empty string.
  EXPECT_EQ((RpcError{-32000, "", {}}).to_text(), "-32000");
  auto back = RpcError::from_json(e.to_json());
  EXPECT_EQ(back.code, kMethodNotFound);
  EXPECT_EQ(back.message, "Method not found");
}

}  // namespace
}  // namespace velkor::acp::rpc
