// What the desktop layer takes from outside and checks: whether a page is of
// the UI's origin, the window configuration, a channel argument, and a
// plugin's arguments.
#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugins/plugins.h"

namespace velkor::shell {
namespace {

TEST(SameOrigin, MatchesSchemeHostAndPortExactly) {
  struct Case {
    const char* uri;
    bool same;
  };
  Case cases[] = {
      {"http://localhost:5000/index.html", true},
      {"http://localhost:5000", true},
      {"HTTP://LocalHost:5000/?q#f", true},
      {"http://user:pw@localhost:5000/", true},
      {"http://localhost:5001/index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost:5000/", false},
      {"http://127.0.0.1:5000/", false},
      {"http://localhost:5000.evil.test/", false},
      {"http://evil.test/?http://localhost:5000/", false},
      {"http://evil.test#@localhost:5000", false},
      {"http://localhost:5000@evil.test/", false},
      {"http://localhost:99999/", false},
      {"about:blank", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.uri, "http://localhost:5000"), c.same) << c.uri;
  }
  EXPECT_TRUE(same_origin("http://example.test/x", "http://example.test:80"));
}

TEST(Context, DesktopConfiguration) {
  auto ctx = generate_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[0].width, 1280);
  EXPECT_EQ(ctx.windows[0].height, 800);
  EXPECT_EQ(ctx.windows[0].url, "index.html");
  EXPECT_EQ(ctx.windows[0].title, "Velkor Drom Desktop App");
  EXPECT_TRUE(same_origin("http://localhost:5000/", ctx.ui_origin));
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
  EXPECT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/latest.json"));
}

TEST(ChannelArgument, OnlyTheBridgeFormIsAChannel) {
  AppHandle app;
  auto ch = Channel::from_arg(app, "main", "__CHANNEL__:42");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->id(), 42u);
  EXPECT_FALSE(ch->send("gone"));  // no application behind it
  for (nlohmann::json bad :
       {nlohmann::json("__CHANNEL__:"), nlohmann::json("__CHANNEL__:4x"),
        nlohmann::json("channel:1"), nlohmann::json(42), nlohmann::json::object()}) {
    EXPECT_FALSE(Channel::from_arg(app, "main", bad)) << bad.dump();
  }
}

// Plugins read their arguments as the IPC commands do: a value of the wrong
// type is an argument error that names the type, never a default.
TEST(PluginArguments, ExitStatusReadsAsI32) {
  struct Case {
    nlohmann::json args;
    std::optional<int> code;
    std::string error;
  };
  const std::string prefix = "invalid args `code` for command `exit`: ";
  const Case cases[] = {
      {{{"code", 3}}, 3, ""},
      {{{"code", -1}}, -1, ""},
      {{{"code", 2147483647}}, 2147483647, ""},
      {{{"code", "zero"}}, std::nullopt, prefix + "invalid type: string \"zero\", expected i32"},
      {{{"code", 1.5}}, std::nullopt, prefix + "invalid type: floating point `1.5`, expected i32"},
      {{{"code", true}}, std::nullopt, prefix + "invalid type: boolean `true`, expected i32"},
      {{{"code", nullptr}}, std::nullopt, prefix + "invalid type: null, expected i32"},
      {{{"code", 2147483648LL}},
       std::nullopt,
       prefix + "invalid value: integer `2147483648`, expected i32"},
      {{{"code", -2147483649LL}},
       std::nullopt,
       prefix + "invalid value: integer `-2147483649`, expected i32"},
      {nlohmann::json::object(), std::nullopt, prefix + "missing field `code`"},
  };
  for (const auto& c : cases) {
    Invocation inv;
    inv.args = c.args;
    auto args = plugin_args("exit", inv);
    ASSERT_TRUE(args) << args.error();
    auto code = args->i32("code");
    if (c.code) {
      ASSERT_TRUE(code) << c.args.dump() << ": " << code.error();
      EXPECT_EQ(*code, *c.code);
    } else {
      ASSERT_FALSE(code) << c.args.dump();
      EXPECT_EQ(code.error(), c.error);
    }
  }
  Invocation not_a_map;
  not_a_map.args = "x";
  auto refused = plugin_args("exit", not_a_map);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args for command `exit`: invalid type: string \"x\", expected a map");
}

}  // namespace
}  // namespace velkor::shell
