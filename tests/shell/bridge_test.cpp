#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/context.h"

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

}  // namespace
}  // namespace velkor::shell
