// The framework layer on its own, with a real window under Xvfb: the outer
// test runs this test binary again under xvfb-run for the inner test, which
// builds an application around test commands and a page served on a free
// loopback port.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/xvfb.h"

#include "shell/app.h"
#include "support/page_server.h"
#include "util/runtime.h"

extern char** environ;

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const r = {};
  try {
    const pushed = new Promise(resolve => V.listen('to-page', e => resolve(e.payload)));
    const ordered = new Promise(resolve => V.listen('in-order', e => resolve(e.payload)));
    const messages = [];
    const channel = new V.Channel(m => messages.push(m));
    r.streamReply = await V.invoke('stream', { onEvent: channel });
    r.messages = messages;
    try { await V.invoke('drop'); } catch (e) { r.dropped = e; }
    try { await V.invoke('throws'); } catch (e) { r.thrown = e; }
    r.state = await V.invoke('state');
    r.written = await V.invoke('written');
    await V.invoke('emit_back', { n: 5 });
    r.pushed = await pushed;
    const o = await ordered;
    r.ordered = { keys: Object.keys(o), text: o.text, codes: Array.from(o.text).map(c => c.codePointAt(0)) };
    await V.emit('from-page', { hello: 'host' });
  } catch (e) {
    r.error = String(e);
  }
  await V.invoke('finish', { results: r });
})();
</script></body></html>
)html";

struct Counter {
  int value = 0;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> steps;
  nlohmann::json results;
  std::vector<std::string> from_page;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

TEST(ShellLayerInner, ChannelsEventsStateAndReplies) {
  if (!std::getenv("VELKOR_SHELL_LAYER_INNER")) GTEST_SKIP() << "runs under ShellLayer.UnderXvfb";
  test::PageServer server(0, {{"/index.html", kPage}});
  ASSERT_TRUE(server.error().empty()) << server.error();

  Runtime runtime(RuntimeOptions{2, 0, 2});
  auto rec = std::make_shared<Recorded>();
  Builder builder;
  builder.runtime(runtime);
  builder.manage(std::make_shared<Counter>(Counter{41}));
  builder.setup([rec](const AppHandle& app) -> VoidResult {
    rec->add("setup windows=" + std::to_string(app.webview_windows().size()));
    // The first registration of a type wins.
    EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{0})));
    app.listen("from-page", [rec](const std::string& payload) {
      std::lock_guard lock(rec->mutex);
      rec->from_page.push_back(payload);
    });
    return {};
  });
  builder.on_window_event([rec](const AppHandle& app, const std::string& label, WindowEvent e) {
    if (e == WindowEvent::CloseRequested) rec->add("close-requested " + label);
    if (e == WindowEvent::Destroyed) {
      rec->add("destroyed " + label + " listed=" + std::to_string(app.webview_windows().size()));
    }
  });
  builder.invoke_handler([rec](Invocation& inv) {
    if (inv.command == "stream") {
      auto channel =
          Channel::from_arg(inv.app, inv.window, inv.args.value("onEvent", nlohmann::json()));
      if (!channel) {
        inv.reply.reject("no channel");
        return true;
      }
      // From a runtime thread, as commands that stream do.
      auto ex = inv.app.executor();
      boost::asio::post(ex, [inv = std::move(inv), ch = *channel] {
        for (int i = 1; i <= 3; ++i) ch.send(i);
        inv.reply.resolve("done");
        inv.reply.resolve("twice");  // ignored
      });
      return true;
    }
    if (inv.command == "drop") return true;  // the reply handle goes away unanswered
    if (inv.command == "throws") throw std::runtime_error("handler failed");
    if (inv.command == "state") {
      inv.reply.resolve(inv.app.try_state<Counter>()->value);
      return true;
    }
    if (inv.command == "written") {
      inv.reply.resolve_text(JsonText{R"({"b":[1,"caf\u00e9 \ud83d\ude00"],"a":null})"});
      return true;
    }
    if (inv.command == "emit_back") {
      auto ex = inv.app.executor();
      boost::asio::post(ex, [inv = std::move(inv)] {
        inv.app.emit("to-page", inv.args);
        // A record's members reach the page in their declared order, its
        // text whole whatever its bytes.
        nlohmann::ordered_json record;
        record["z"] = 1;
        record["text"] = "caf\xC3\xA9 \xF0\x9F\x98\x80\xE2\x80\xA8\xFF\"\\</script>";
        record["a"] = nlohmann::ordered_json::array({true, nullptr});
        inv.app.emit("in-order", record);
        inv.reply.resolve(nullptr);
      });
      return true;
    }
    if (inv.command == "finish") {
      {
        std::lock_guard lock(rec->mutex);
        rec->results = inv.args["results"];
      }
      inv.reply.resolve(nullptr);
      inv.app.exit(7);
      return true;
    }
    return false;
  });

  Context ctx;
  ctx.ui_origin = "http://127.0.0.1:" + std::to_string(server.port());
  ctx.windows.push_back(WindowConfig{"w1", 400, 300, "index.html", "layer test"});
  ctx.capabilities = {"core:event:default"};
  auto outcome = builder.run(ctx);
  runtime.shutdown();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 7);
  EXPECT_FALSE(outcome->restart);

  auto& r = rec->results;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["streamReply"], "done");
  EXPECT_EQ(r["messages"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(r["dropped"], "command ended without a reply");
  EXPECT_EQ(r["thrown"], "handler failed");
  EXPECT_EQ(r["state"], 41);
  EXPECT_EQ(r["written"], nlohmann::json::parse(R"({"b":[1,"caf\u00e9 \ud83d\ude00"],"a":null})"));
  EXPECT_EQ(r["pushed"], nlohmann::json({{"n", 5}}));
  EXPECT_EQ(r["ordered"]["keys"], nlohmann::json({"z", "text", "a"}));
  EXPECT_EQ(r["ordered"]["codes"],
            nlohmann::json({'c', 'a', 'f', 0xE9, ' ', 0x1F600, 0x2028, 0xFFFD, '"', '\\', '<', '/',
                            's', 'c', 'r', 'i', 'p', 't', '>'}));
  ASSERT_EQ(rec->from_page.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rec->from_page[0]), nlohmann::json({{"hello", "host"}}));
  EXPECT_EQ(rec->steps, (std::vector<std::string>{"setup windows=0", "close-requested w1",
                                                  "destroyed w1 listed=1"}));
}

TEST(ShellLayer, UnderXvfb) {
  if (std::getenv("VELKOR_SHELL_LAYER_INNER")) GTEST_SKIP();
  std::string tmpl = (fs::temp_directory_path() / "velkor-layer-XXXXXX").string();
  fs::path tmp = ::mkdtemp(tmpl.data());
  auto env = velkor::test::gui_environment(tmp);
  env["VELKOR_SHELL_LAYER_INNER"] = "1";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path log_path = tmp / "inner.log";
  pid_t pid = velkor::test::spawn_under_xvfb({self, "--gtest_filter=ShellLayerInner.*"}, env,
                                             log_path, 170);

  // A hung inner run is ended after a generous limit.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(240), [&] { return finished; })) {
      ::kill(-pid, SIGKILL);
    }
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();

  std::ifstream in(log_path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

}  // namespace
}  // namespace velkor::shell
