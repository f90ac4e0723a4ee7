// The host-call handler over scripted services.

#include <gtest/gtest.h>

#include "client/engine_client/host_calls.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::engine_client {
namespace {

using testing::FakeSeams;
using testing::FakeTokens;
using json::Value;

// What the engine's reply function received for the last call.
std::optional<std::string> g_text;
std::size_t g_bytes = 0;
void record_reply(std::uint64_t, const char* text, const std::uint8_t*, ptrdiff_t len) {
  g_text = text;
  g_bytes = static_cast<std::size_t>(len);
}

struct HostCallTest : ::testing::Test {
  FakeSeams f{/*clip_buffer=*/false, /*with_outlet=*/true};

  // The answer text, or none when the call was left unanswered.
  std::optional<std::string> call(std::string_view name, const Value& args = Value::object(),
                                  std::vector<std::uint8_t> bytes = {}) {
    g_text.reset();
    g_bytes = 0;
    auto state = std::make_shared<engine_binding::HostReply::State>();
    host_calls::handle(*f.seams, name, args, bytes, engine_binding::HostReply(&record_reply, 1, state));
    EXPECT_EQ(state->answered, g_text.has_value());
    return g_text;
  }
};

TEST_F(HostCallTest, RoutesEachNameToItsService) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"ocr_host.capture", R"({"width":1})", {"ocr:capture"}},
      {"ocr_host.monitors", "[]", {"ocr:host_call ocr_host.monitors"}},
      {"ocr_host.sample", std::nullopt, {"ocr:host_call ocr_host.sample"}},
      {"ocr_host.unknown_thing", std::nullopt, {"ocr:host_call ocr_host.unknown_thing"}},
      {"ocr_host", std::nullopt, {}},
      {"tts_host.audio", "{}", {"voice:accept 2"}},
      {"utterance_host.audio", "{}", {"collector:audio 2"}},
      {"no.such_call", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    f.journal.lines.clear();
    EXPECT_EQ(call(c.name, Value::object(), {1, 2}), c.answer) << c.name;
    EXPECT_EQ(f.journal.snapshot(), c.journal) << c.name;
  }
  call("ocr_host.capture");
  EXPECT_EQ(g_bytes, 4u);  // the capture service's pixels
}

TEST_F(HostCallTest, ClipStorePut) {
  const Value sample{{"client_sample_ref", "ref-1"}, {"language", "en"}, {"confidence", 0.9}};
  // Signed out: stored without an owner.
  EXPECT_EQ(call("clip_store.put", sample, {1, 2, 3}), "{}");
  EXPECT_EQ(f.journal.snapshot().back(), "clips:put <none> ref-1 3");
  // Signed in (a blank user id counts as no owner).
  f.tokens->sign_in("  ", "t");
  EXPECT_EQ(call("clip_store.put", sample), "{}");
  EXPECT_EQ(f.journal.snapshot().back(), "clips:put <none> ref-1 0");
  f.tokens->sign_in("user-7", "t");
  EXPECT_EQ(call("clip_store.put", sample), "{}");
  EXPECT_EQ(f.journal.snapshot().back(), "clips:put user-7 ref-1 0");
  // Unreadable arguments: a warning and no answer.
  kavrel::testing::CapturedLog log(log::Level::warn);
  f.journal.lines.clear();
  EXPECT_EQ(call("clip_store.put", Value{{"language", "en"}, {"confidence", 1}}), std::nullopt);
  EXPECT_TRUE(log.contains("[AUDIO-CAP] unreadable engine clip: missing field `client_sample_ref`"));
  EXPECT_EQ(call("clip_store.put", Value{{"client_sample_ref", "r"}, {"language", "en"}, {"confidence", "high"}}),
            std::nullopt);
  EXPECT_TRUE(log.contains("[AUDIO-CAP] unreadable engine clip: invalid type: string \"high\", expected f32"));
  EXPECT_TRUE(f.journal.snapshot().empty());
  // Records mode: {} at once, nothing stored, whatever the arguments.
  f.seams->collector->records_active = true;
  EXPECT_EQ(call("clip_store.put", Value("garbage")), "{}");
  EXPECT_TRUE(f.journal.snapshot().empty());
}

TEST_F(HostCallTest, TokensRefreshAnswersWithTheTokenAfterTheRefresh) {
  struct Case {
    const char* what;
    FakeTokens::Refresh refresh;
    std::optional<std::string> token_after;
    std::string answer;
  };
  const Case cases[] = {
      {"refreshed", FakeTokens::Refresh::Succeeds, "new-token", R"({"access_token":"new-token"})"},
      {"refreshed without a token", FakeTokens::Refresh::Succeeds, std::nullopt, R"({"access_token":null})"},
      {"refresh failed", FakeTokens::Refresh::Fails, "kept", R"({"access_token":null})"},
  };
  for (const Case& c : cases) {
    f.tokens->token = c.token_after;
    f.tokens->refreshed_token.reset();
    f.tokens->refresh = c.refresh;
    EXPECT_EQ(call("tokens.refresh"), c.answer) << c.what;
  }
}

// A refresh that never finishes holds the engine thread only up to the bound.
TEST_F(HostCallTest, AHungTokenRefreshEndsUnansweredAfterTheBound) {
  f.tokens->refresh = FakeTokens::Refresh::Hangs;
  f.seams->token_refresh_bound = std::chrono::milliseconds(100);
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(call("tokens.refresh"), std::nullopt);
  EXPECT_TRUE(log.contains("[ENGINE] tokens.refresh: no answer from the token refresh within 100 ms"));
}

}  // namespace
}  // namespace kavrel::client::engine_client
