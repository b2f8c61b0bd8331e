#include "util/logging.h"

#include <stdlib.h>

#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/utf8.h"

namespace {

namespace log = velkor::log;
using log::Level;

TEST(RedactSecrets, RemovesPasswordsFromUrls) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:ghp_abc123@github.com/o/r.git", "https://user:***@github.com/o/r.git"},
      {"fatal: unable to access 'https://x-access-token:tok@github.com/o/r/': 403",
       "fatal: unable to access 'https://x-access-token:***@github.com/o/r/': 403"},
      {"remote: https://a:b@h1/x and http://c:d@h2:8080/y",
       "remote: https://a:***@h1/x and http://c:***@h2:8080/y"},
      {"https://u:p@ss@host/x", "https://u:***@host/x"},  // "@" inside the password
      {"ssh://:secret@host", "ssh://:***@host"},
      {"git+ssh://me:pw@host:22/repo", "git+ssh://me:***@host:22/repo"},
      {"https://u:pw@host", "https://u:***@host"},
      {"URL=\"https://u:pw@host\"", "URL=\"https://u:***@host\""},
      // Nothing to hide:
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"https://host:8080/path", "https://host:8080/path"},
      {"https://registry.npmjs.org/@scope/pkg", "https://registry.npmjs.org/@scope/pkg"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://u:@host", "https://u:@host"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"://a:b@c", "://a:b@c"},
      {"plain text: user:pass@host", "plain text: user:pass@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velkor::redact_secrets(c.in), c.out) << c.in;
}

TEST(LogFilter, ParsesDefaultAndTargetLevels) {
  auto f = log::Filter::parse(log::kDefaultDaemonFilter);
  EXPECT_EQ(f.level_for("server"), Level::Info);
  EXPECT_EQ(f.level_for(log::kWebSocketTarget), Level::Warn);

  f = log::Filter::parse(" debug , Git=trace,websocket=off,acp=bogus,=warn,,nonsense");
  EXPECT_EQ(f.default_level, Level::Debug);
  EXPECT_EQ(f.level_for("git"), Level::Trace);  // names compared without case
  EXPECT_EQ(f.level_for("websocket"), Level::Off);
  EXPECT_EQ(f.level_for("acp"), Level::Debug);  // bad entry skipped

  f = log::Filter::parse("ws=error,ws=warn");
  EXPECT_EQ(f.default_level, Level::Info);
  EXPECT_EQ(f.level_for("ws"), Level::Warn);  // the later entry wins
}

class Captured {
 public:
  Captured() {
    id_ = log::add_sink([this](Level level, std::string_view target, std::string_view message) {
      std::lock_guard lk(mutex_);
      lines_.emplace_back(level, std::string(target), std::string(message));
    });
  }
  ~Captured() { log::remove_sink(id_); }
  std::vector<std::tuple<Level, std::string, std::string>> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 private:
  int id_;
  std::mutex mutex_;
  std::vector<std::tuple<Level, std::string, std::string>> lines_;
};

TEST(Logging, ComponentLinesCarryTheirPrefixAndAreRedacted) {
  log::init_desktop();
  Captured captured;
  auto git = log::logger("Git");
  git.info("push to {} failed: {}", "https://me:hunter2@example.com/r.git", 128);
  git.debug("not at info");
  log::warn("[ACP] session {} gone", "k1");
  log::target("server").error("connection {} error: {}", "127.0.0.1:5", "reset");

  using Line = std::tuple<Level, std::string, std::string>;
  EXPECT_EQ(captured.lines(),
            (std::vector<Line>{
                {Level::Info, "Git", "[Git] push to https://me:***@example.com/r.git failed: 128"},
                {Level::Warn, "velkor", "[ACP] session k1 gone"},
                {Level::Error, "server", "connection 127.0.0.1:5 error: reset"},
            }));
}

TEST(Logging, DaemonFilterComesFromTheEnvironment) {
  auto ws = log::target(log::kWebSocketTarget);
  auto server = log::target("server");

  ::unsetenv(log::kFilterEnv);
  log::init_daemon();
  EXPECT_TRUE(server.enabled(Level::Info));
  EXPECT_FALSE(server.enabled(Level::Debug));
  EXPECT_FALSE(ws.enabled(Level::Info));
  EXPECT_TRUE(ws.enabled(Level::Warn));

  ::setenv(log::kFilterEnv, "error,server=debug", 1);
  log::init_daemon();
  EXPECT_TRUE(server.enabled(Level::Debug));
  EXPECT_FALSE(ws.enabled(Level::Warn));
  EXPECT_FALSE(log::target("made-later").enabled(Level::Warn));

  ::unsetenv(log::kFilterEnv);
  log::init_desktop();
  EXPECT_TRUE(ws.enabled(Level::Info));
}

TEST(Logging, ALongLineIsCutOnACharacterBoundary) {
  log::init_desktop();
  constexpr std::size_t kCap = 16 * 1024;
  // Each character straddles the cap: it is left out whole.
  for (std::string_view wide : {"\u00e9", "\u20ac", "\U0001F600"}) {
    for (std::size_t into = 1; into < wide.size(); ++into) {
      SCOPED_TRACE(testing::Message() << wide.size() << "-byte character, " << into << " in");
      Captured captured;
      const std::string head(kCap - into, 'a');
      log::warn("{}{}tail", head, wide);
      auto lines = captured.lines();
      ASSERT_EQ(lines.size(), 1u);
      const std::string& line = std::get<2>(lines[0]);
      EXPECT_TRUE(velkor::is_valid_utf8(line));
      EXPECT_EQ(line, head + fmt::format(" … ({} more bytes not logged)", wide.size() + 4));
    }
  }
}

}  // namespace
