// The router's on-device path over a scripted bridge.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/captured_log.h"
#include "tests/support/mt/router_fixture.h"

namespace kavrel::mt {
namespace {

// A bridge that is available and answers one scripted reply; it records each request and
// counts the replies it got back.
struct ScriptedBridge {
  // Held by both the translate and the free callback, so calls from different threads cannot race
  // on the fields below. The tests themselves touch those fields without it, between runs.
  std::mutex m;
  std::optional<std::string> reply;  // none: null
  std::vector<std::string> requests;
  // Counts non-null replies only, so it equals freed exactly when each allocated reply has been
  // given back.
  int handed_out = 0;
  int freed = 0;

  // The callbacks capture this, so the ScriptedBridge must outlive any router built from them;
  // available is copied into its callback instead.
  apple_translation::Bridge functions(std::int32_t available = 1) {
    apple_translation::Bridge b;
    b.available = [available] { return available; };
    b.translate = [this](const char*, const char*, const char* request) -> char* {
      std::lock_guard lock(m);
      requests.emplace_back(request);
      if (!reply) return nullptr;
      ++handed_out;
      // strdup allocates with malloc, which is why string_free pairs it with std::free rather than
      // delete.
      return strdup(reply->c_str());
    };
    b.string_free = [this](char* text) {
      std::lock_guard lock(m);
      ++freed;
      std::free(text);
    };
    return b;
  }
};

class ApplePathTest : public test::RouterFixture {
 protected:
  // An empty os_major plays a host whose version is unknown. Routers made in one test share the
  // same bridge, so its requests and counters add up across them.
  std::unique_ptr<MtRouter> make_router(std::optional<int> os_major, std::int32_t available = 1) {
    RouterDeps d = deps();
    d.apple = bridge.functions(available);
    d.os_major = [os_major] { return os_major; };
    return std::make_unique<MtRouter>(HybridConfig{}, std::move(d));
  }

  // This overload hides the fixture's run, so the call inside has to name RouterFixture
  // explicitly.
  Outcome run(MtRouter& r, std::string text, std::string source = "en", std::string target = "es") {
    return RouterFixture::run(r, request(std::move(text), std::move(source), std::move(target)));
  }

  ScriptedBridge bridge;
};

TEST_F(ApplePathTest, SwitchesOnlyOnANewEnoughHostWithTheBridge) {
  EXPECT_FALSE(make_router(std::nullopt)->use_apple_translation());
  EXPECT_FALSE(make_router(25)->use_apple_translation());
  EXPECT_FALSE(make_router(26, 0)->use_apple_translation());

  auto router = make_router(26);
  // Starting from CloudFirst proves that the switch itself moves the mode to Local.
  router->set_mode(MtMode::CloudFirst);
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(router->use_apple_translation());
  EXPECT_TRUE(router->uses_apple());
  EXPECT_EQ(router->mode(), MtMode::Local);
  EXPECT_TRUE(log.contains("MT uses on-device Apple Translation (offline, Option A)"));
}

TEST_F(ApplePathTest, TranslatesThroughTheBridgeAndLeavesTheStatisticsAlone) {
  auto router = make_router(26);
  ASSERT_TRUE(router->use_apple_translation());
  // The reply is a JSON array with one string. Its escapes must be decoded: \/ becomes a plain
  // slash and \" a plain quote.
  bridge.reply = R"(["hola \/ \"amigo\""])";
  Outcome got = run(*router, "hi / \"friend\"\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->text, "hola / \"amigo\"");
  EXPECT_EQ(got->processing_mode, "apple-offline");
  EXPECT_FALSE(got->cloud);
  EXPECT_EQ(got->tokens, std::nullopt);
  // In this raw string \n is a backslash and an n: the newline travels escaped and is not trimmed,
  // while the slash stays as it is.
  EXPECT_EQ(bridge.requests, std::vector<std::string>{R"(["hi / \"friend\"\n"])"});
  EXPECT_EQ(cloud->call_count(), 0u);
  EXPECT_EQ(router->stats(), RouterStats{});

  // The same code on both sides is answered without the bridge.
  Outcome same = run(*router, "hi", "en", "en");
  // The bridge would still answer with the Spanish reply, so getting "hi" back shows the text was
  // passed through.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->text, "hi");
  EXPECT_EQ(same->processing_mode, "apple-offline");
  EXPECT_EQ(bridge.requests.size(), 1u);
}

TEST_F(ApplePathTest, BridgeFailuresBecomeLocalErrors) {
  struct Row {
    std::optional<std::string> reply;
    std::string text;
    std::string error;
  };
  // The \xff row is not a raw string because it needs the actual byte, which is never valid in
  // UTF-8. The last row gives the length 3 so that the NUL stays inside the text; its reply is
  // well formed, so the error can only come from the request side.
  const Row rows[] = {
      {std::nullopt, "hi", "Local MT error: Apple Translation returned no result for en->es"},
      {R"(["a",1])", "hi", "Local MT error: invalid UTF-8 from Apple Translation bridge"},
      {"[\"\xff\"]", "hi", "Local MT error: invalid UTF-8 from Apple Translation bridge"},
      {R"(["  "])", "hi", "Local MT error: Apple offline MT returned empty translation"},
      {"[]", "hi", "Local MT error: Apple offline MT returned empty translation"},
      {R"(["x"])", std::string("a\0b", 3), "Local MT error: could not encode request for Apple Translation bridge"},
  };
  // One router serves all rows, so a failed line must not stop the next from reaching its own
  // error.
  auto router = make_router(26);
  ASSERT_TRUE(router->use_apple_translation());
  testing::CapturedLog log(log::Level::error);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    bridge.reply = row.reply;
    Outcome got = run(*router, row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), row.error);
  }
  EXPECT_EQ(bridge.freed, bridge.handed_out);  // rejected replies are released too
  EXPECT_TRUE(log.contains("Apple offline MT failed: invalid UTF-8 from Apple Translation bridge"));
  EXPECT_TRUE(log.contains("Apple offline MT returned empty translation for non-empty input (en->es)"));

  // Blank input may come back blank.
  bridge.reply = R"([""])";
  // Unlike "hi" above, whose blank reply is an error, a text of only whitespace accepts an empty
  // translation as success.
  Outcome blank = run(*router, " ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "");
}

}  // namespace
}  // namespace kavrel::mt
