// One `read_agent_session_jsonl` call as a window makes it, in a process of
// its own so that the peak memory it reports is the call's: the command is
// dispatched through the registry the desktop builds (local mode), and its
// text reply is made into the script the window hands to the web view.
// Prints one JSON line: {"seconds", "maxRssKiB", "scriptBytes",
// "scriptHash"}: the time from the dispatch to the script in hand, this
// process's peak resident set, and the script's size and FNV-1a hash (so
// that two builds can be shown to hand the page the same bytes). The home
// is the one HOME names.
//
//   transcript_page_probe <worktree path> <session id>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/state.h"
#include "base/command_registry.h"
#include "base/event_sink.h"
#include "handler/services.h"
#include "remote/active_project.h"
#include "shell/page_script.h"
#include "shell/state.h"
#include "util/runtime.h"
#include "workflow/commands/view_commands.h"

namespace {

using namespace velkor;

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: transcript_page_probe <worktree path> <session id>\n");
    return 2;
  }
  Runtime runtime(RuntimeOptions{2, 0, 2});
  auto state = std::make_shared<shell::StateManager>();
  state->manage(std::make_shared<remote::ActiveProjectState>());
  state->manage(std::make_shared<handler::Services>(handler::Services{
      acp::AcpState{}, base::EventSink::webview({}), nullptr,
      std::make_shared<acp::RealAcpRunner>(), [] { return std::filesystem::path(); }}));
  base::CommandRegistry registry;
  workflow::register_view_commands(registry);

  std::promise<Result<std::string>> script;
  base::CommandCall call;
  call.command = "read_agent_session_jsonl";
  call.args = {{"worktreePath", argv[1]}, {"sessionId", argv[2]}};
  call.window = "main";
  call.reply = base::CommandReply(
      [&script](const Result<nlohmann::ordered_json>& result) {
        script.set_value(Err(result ? std::string("the reply was not text") : result.error()));
      },
      [&script](JsonText text) {
        script.set_value(shell::reply_script(1, true, std::move(text.text)));
      });
  call.state = state;
  call.executor = runtime.executor();

  const auto start = std::chrono::steady_clock::now();
  auto done = script.get_future();
  if (!registry.dispatch(std::move(call))) {
    std::fprintf(stderr, "the command is not registered\n");
    return 1;
  }
  Result<std::string> page = done.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!page) {
    std::fprintf(stderr, "%s\n", page.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(*page)));
  const nlohmann::json report = {{"seconds", seconds},
                                 {"maxRssKiB", usage.ru_maxrss},
                                 {"scriptBytes", page->size()},
                                 {"scriptHash", hash}};
  std::printf("%s\n", report.dump().c_str());
  runtime.shutdown();
  return 0;
}
