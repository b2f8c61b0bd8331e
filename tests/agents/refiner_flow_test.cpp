// One refinement over a stand-in session: what is launched, what is sent,
// when the session is shut down, and the messages of each way it fails.
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/prompt_refiner.h"
#include "fixtures.h"
#include "support/run_awaitable.h"

namespace velkor::agents {
namespace {

namespace asio = boost::asio;

// Shared by the test and the fake session, since refine_prompt owns the session and has destroyed
// it before the test looks. The optional fields tell "never called" from "called with an empty
// value".
struct Record {
  std::optional<RefinerLaunch> launched;
  std::optional<std::string> prompt;
  bool shut_down = false;
  bool destroyed = false;
};

// Plays back one fixed outcome and one fixed answer text. Launching, prompting, shutdown and
// destruction leave a mark in the record; reading the answer does not.
class FakeSession : public RefinerSession {
 public:
  FakeSession(std::shared_ptr<Record> record, RefinerPromptOutcome outcome, std::string text)
      : record_(std::move(record)), outcome_(std::move(outcome)), text_(std::move(text)) {}
  // Makes the release of the session visible, which is how the failure cases check that a session
  // without a shutdown is still let go.
  ~FakeSession() override { record_->destroyed = true; }
  asio::awaitable<RefinerPromptOutcome> prompt(std::string text) override {
    record_->prompt = std::move(text);
    co_return outcome_;
  }
  asio::awaitable<std::string> agent_text() override { co_return text_; }
  asio::awaitable<void> shutdown() override {
    record_->shut_down = true;
    co_return;
  }

 private:
  std::shared_ptr<Record> record_;
  RefinerPromptOutcome outcome_;
  std::string text_;
};

RefinerLauncher launcher(std::shared_ptr<Record> record, RefinerPromptOutcome outcome,
                         std::string text) {
  // Captures copies, because the launcher is called after this function has returned. Only the
  // record is shared, through its pointer.
  return [=](RefinerLaunch settings) -> asio::awaitable<Result<std::unique_ptr<RefinerSession>>> {
    record->launched = settings;
    co_return std::make_unique<FakeSession>(record, outcome, text);
  };
}

Result<nlohmann::ordered_json> run(std::string input, std::string project, RefinerLauncher launch) {
  return test::run_awaitable(refine_prompt(std::move(input), std::move(project), launch));
}

TEST(RefinePrompt, LaunchesSendsShutsDownAndReads) {
  auto record = std::make_shared<Record>();
  // The empty braces give a default outcome, which stands for a prompt that succeeded: the answer
  // text is read afterwards.
  auto value = run("  a reviewer \n", "/project",
                   launcher(record, {}, "  Sure:\n```json\n{\"description\": \"d\"}\n```\n"));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->dump(), R"({"description":"d"})");
  ASSERT_TRUE(record->launched);
  EXPECT_TRUE(record->launched->session_key.starts_with("__internal-refiner-"));
  EXPECT_EQ(record->launched->cwd, "/project");
  EXPECT_EQ(record->launched->system_prompt, refiner_instructions());
  EXPECT_EQ(record->launched->system_prompt_mode, "replace");
  // The prompt goes out with its outer blanks, although a blank input is refused: trimming serves
  // the emptiness check only.
  EXPECT_EQ(record->prompt, "  a reviewer \n");
  EXPECT_TRUE(record->shut_down);

  // An answer that is not JSON still ends the session.
  record = std::make_shared<Record>();
  value = run("x", "", launcher(record, {}, "no object"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "Refiner did not return JSON. Got: no object");
  EXPECT_TRUE(record->shut_down);
}

// Goes through the failures in the order of the flow: before the launch, in the launch, and after
// the prompt was sent.
TEST(RefinePrompt, Failures) {
  auto record = std::make_shared<Record>();
  // "{}" would be a valid answer, so the error can only come from the input. The unset launch
  // record shows that the check runs before a session is started.
  auto blank = run(" \n ", "", launcher(record, {}, "{}"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "input is empty");
  EXPECT_FALSE(record->launched);

  RefinerLauncher failing =
      [](RefinerLaunch) -> asio::awaitable<Result<std::unique_ptr<RefinerSession>>> {
    co_return Err("Binary 'claude-agent-acp' not found in PATH");
  };
  // A launch error is passed on as it is, without the "Refiner error: " prefix that a failed
  // prompt gets.
  EXPECT_EQ(run("x", "", failing).error(), "Binary 'claude-agent-acp' not found in PATH");

  using Kind = RefinerPromptOutcome::Kind;
  struct Case {
    RefinerPromptOutcome outcome;
    std::string error;
  };
  // The answer text is again a valid "{}", so each error must come from the outcome. Only the
  // failed kind has a message of its own to pass on; the other two have fixed texts.
  for (const Case& c : {Case{{Kind::channel_closed, ""}, "Refiner channel closed"},
                        Case{{Kind::reply_dropped, ""}, "Refiner dropped response channel"},
                        Case{{Kind::failed, "agent crashed"}, "Refiner error: agent crashed"}}) {
    record = std::make_shared<Record>();
    auto value = run("x", "", launcher(record, c.outcome, "{}"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.error);
    // No Shutdown: the session is let go, which ends it.
    EXPECT_FALSE(record->shut_down);
    EXPECT_TRUE(record->destroyed);
  }
}

}  // namespace
}  // namespace velkor::agents
