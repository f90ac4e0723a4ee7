// The synthesis gateway client against the devcloud's gateway on 127.0.0.1.
// Every wait of the client runs on a test clock: a time limit passes only when
// the test moves the time past it.
#include "engine/tts/gateway/client.h"

#include <algorithm>
#include <mutex>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/client_identity.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "devcloud/tts_gateway.h"
#include "engine/auth/service_token.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fixed_service_token.h"
#include "tests/support/common/step_time.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::tts::gateway {
namespace {

using namespace std::chrono_literals;
namespace dgw = devcloud::tts_gateway;
using devcloud::testing::kWait;
using Reply = dgw::Reply;

// Runs the real client against a scripted gateway and checks both ends: the result or error the
// caller gets, and the requests and messages the gateway recorded. A test pushes a script for a
// coming connection, which either refuses the upgrade with an HTTP response or answers each client
// message; a connection with no script gets the default answers. Timeouts are driven by a shared
// step clock, while waits for other threads use real time. Connection counts and sentence ids then
// show whether a link was reused, replaced or retried.
constexpr const char* kToken = "tok-SECRET-91c2";

using testing::FixedProvider;
using testing::StepTime;

// Polls on the real clock, not the test clock, because it waits for other threads to make
// progress. The last call after the deadline catches a condition that came true during the final
// sleep.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// The "t" and "id" of a client message.
std::string tag_of(const std::string& text) { return nlohmann::json::parse(text).value("t", ""); }
// The default is typed as a 64-bit unsigned value because value() returns the type of its default;
// a message without an id gives 0.
std::uint64_t id_of(const std::string& text) { return nlohmann::json::parse(text).value("id", std::uint64_t{0}); }

// A say answered by `replies`; every other message gets the default answer.
std::function<std::vector<Reply>(const std::string&)> on_say(
    std::function<std::vector<Reply>(std::uint64_t id)> replies) {
  // Captured by value, since the returned function is stored in a script and called long after
  // this parameter is gone.
  return [replies](const std::string& text) {
    if (tag_of(text) == "say") return replies(id_of(text));
    return dgw::default_answer(text);
  };
}

// The gateway helpers make 64-bit tokens and the client returns 32-bit ones; this lets the two be
// compared directly.
std::vector<std::int32_t> narrowed(const std::vector<std::int64_t>& v) {
  return std::vector<std::int32_t>(v.begin(), v.end());
}

// Holds one gateway, one runtime and one client per test. The client is given the runtime by
// reference and shares the step clock with the test, so the runtime must outlive it, and only the
// test moves its time limits.
class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dc = devcloud::testing::start_devcloud();
    ASSERT_TRUE(dc.has_value()) << dc.error();
    cloud.emplace(std::move(*dc));
    gateway = dgw::install(cloud->server());
    runtime::RuntimeOptions options;
    options.name = "ttsgw-test";
    options.worker_threads = 2;
    rt = runtime::Runtime::create(options).value();
    // Providers are registered through free functions rather than on the client, so one left by
    // another test would still be there; clearing first leaves just this fixture's provider.
    auth::clear_service_token_providers();
    auth::register_service_token_provider(provider);
    // Comes last because it needs the address of the running gateway and the runtime. Creating a
    // client opens no connection; that happens on connect_now or on the first sentence.
    client.emplace(url(), *rt, time);
  }
  void TearDown() override {
    // The client goes before the runtime it refers to. The gateway is still up at this point, as
    // it is destroyed with the members.
    client.reset();
    auth::clear_service_token_providers();
    rt.reset();
  }

  std::string url() const { return cloud->ws_base_url() + dgw::kPath; }

  // Speaks `text`, collecting what reached on_token.
  std::expected<RemoteSentence, GatewayError> speak(std::string_view text, std::optional<std::string> lang = {}) {
    // Cleared per call, so heard holds the tokens of the latest sentence only, including those
    // that arrived before a failure. The fixed seed 7 shows up in the messages compared below.
    heard.clear();
    return client->speak_sentence(text, 7, std::move(lang), [this](std::uint32_t v) { heard.push_back(v); });
  }
  // The client's messages of one kind, in order.
  std::vector<dgw::TtsGateway::Received> received(const std::string& tag) const {
    std::vector<dgw::TtsGateway::Received> out;
    for (auto& r : gateway->received())
      if (tag_of(r.text) == tag) out.push_back(r);
    return out;
  }
  // Runs `work` here while a helper thread, once `due` holds and the one wait on the time is a
  // sleep of `length`, moves the time by `length`.
  template <class F>
  auto with_time_passing(host::TimeSource::Duration length, F work, std::function<bool()> due = [] { return true; }) {
    std::atomic<bool> moved{false};
    std::thread mover([&] {
      // Requiring exactly one sleep of this length means that no other time limit is pending, so
      // the step can't set off a different one. Moving the time before the client sleeps would
      // have no effect on a wait that starts later.
      moved = eventually([&] { return due() && time->sleeping() == std::vector<host::TimeSource::Duration>{length}; });
      // Runs even if the wait above gave up, so that work() gets a chance to finish and the
      // failure is reported by the check on moved instead of a hang.
      time->advance(length);
    });
    auto result = work();
    mover.join();
    // Read after the join, so the helper's result is final.
    EXPECT_TRUE(moved.load());
    return result;
  }
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<dgw::TtsGateway> gateway;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<StepTime> time = std::make_shared<StepTime>();
  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>(std::string(kToken));
  // Declared after rt, so even without TearDown it would be destroyed first.
  std::optional<GatewayClient> client;
  std::vector<std::uint32_t> heard;
};

TEST_F(GatewayClientTest, SpeaksSentencesOverOneSignedInLinkAndStreamsTheirTokens) {
  testing::CapturedLog log(log::Level::debug);
  ASSERT_TRUE(client->connect_now().has_value());
  ASSERT_TRUE(client->link().has_value());
  EXPECT_EQ(client->link()->node, "devcloud-tts-1");
  EXPECT_TRUE(client->link()->anchored);

  auto first = speak("Hello there.");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto expected = narrowed(dgw::stand_in_tokens("Hello there."));
  EXPECT_EQ(first->tokens, expected);
  EXPECT_EQ(std::vector<std::int32_t>(heard.begin(), heard.end()), expected);
  EXPECT_EQ(first->text_tokens, expected.size());
  EXPECT_EQ(first->queue_ms, 3u);
  // The link can anchor but this sentence named no language, so it isn't anchored; the second one,
  // sent with "de", is.
  EXPECT_FALSE(first->anchored);
  EXPECT_GT(first->first_token_ms, 0.0);
  EXPECT_GE(first->total_ms, first->first_token_ms);

  auto second = speak("Wie geht's?", "de");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(second->anchored);
  EXPECT_EQ(gateway->connections(), 1u);

  // The upgrade request and the conversation as the gateway saw them.
  auto upgrades = cloud->server().requests();
  // connect_now and two sentences make one upgrade: the open link is reused.
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, dgw::kPath);
  EXPECT_EQ(upgrades[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Protocol"), "ktts/1");
  EXPECT_EQ(upgrades[0].header("X-Client-Version"), http::client_identity().version);
  auto all = gateway->received();
  ASSERT_EQ(all.size(), 3u);
  // Compared as whole strings, which pins the field order and shows that lang is left out entirely
  // when none is given, rather than sent empty.
  EXPECT_EQ(all[0].text, R"({"t":"hello","lease":"","client":")" + http::client_identity().version + R"("})");
  EXPECT_EQ(all[1].text, R"({"t":"say","id":1,"text":"Hello there.","seed":7})");
  EXPECT_EQ(all[2].text, R"({"t":"say","id":2,"text":"Wie geht's?","seed":7,"lang":"de"})");
  EXPECT_EQ(client->next_id, 3u);

  EXPECT_TRUE(log.contains("[TTS] split: connected to devcloud-tts-1 (anchor true)"));
  // Checked at debug level, the most talkative one captured here, so the bearer token must stay
  // out of detailed lines as well.
  for (const auto& line : log.snapshot()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(GatewayClientTest, SendsLangOnlyToANodeListingTheAnchorFeature) {
  struct Case {
    std::vector<std::string> features;
    bool lang_sent;
  };
  // The feature name has to match exactly: neither the longer "anchored" nor the capitalised
  // "Anchor" counts.
  const Case cases[] = {{{"anchor"}, true}, {{"anchored", "Anchor"}, false}, {{}, false}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    gateway->push({std::nullopt, [features = c.features](const std::string& text) {
                     if (tag_of(text) == "hello") return std::vector<Reply>{Reply::message(dgw::ready("n", features))};
                     return dgw::default_answer(text);
                   }});
    // A new client has no link, so its first sentence opens a connection and takes the script just
    // pushed; the old client would go on with the features of its earlier link.
    client.emplace(url(), *rt, time);
    auto said = speak("Hi.", "en");
    ASSERT_TRUE(said.has_value()) << said.error().message;
    EXPECT_EQ(said->anchored, c.lang_sent);
    auto says = received("say");
    // The gateway's record grows across the clients of this loop, so case n sees n says and the
    // last one is its own.
    ASSERT_EQ(says.size(), ++n);
    EXPECT_EQ(nlohmann::json::parse(says.back().text).contains("lang"), c.lang_sent) << says.back().text;
  }
}

TEST_F(GatewayClientTest, TextOverFourHundredCharactersFailsAtOnceWithoutTraffic) {
  auto over = speak(std::string(401, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "sentence over the remote text limit");
  EXPECT_EQ(over.error().retry_after, RetryWait{});
  // Not even an upgrade was requested, so the length is checked before any link is opened.
  EXPECT_EQ(cloud->server().requests().size(), 0u);

  EXPECT_TRUE(speak(std::string(400, 'a')).has_value());
  std::string wide;
  // These 400 characters take 1200 bytes and still pass, so the limit counts characters, not
  // bytes.
  for (int i = 0; i < 400; ++i) wide += "\xe8\xaa\x9e";  // 400 three-byte characters
  auto accepted = speak(wide);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(accepted->tokens.size(), 400u);
}

TEST_F(GatewayClientTest, TokensEndAtTheFirstValueBeyondTheCodebook) {
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   // The -1 is passed over, while 6561 ends the tokens for good: 20 in the same
                   // message and 30 in the next are dropped. The "done" is still read, which is
                   // where the text token count of 2 comes from.
                   return std::vector<Reply>{Reply::message(dgw::tokens(id, {10, -1, 11, 6561, 20})),
                                             Reply::message(dgw::tokens(id, {30})),
                                             Reply::message(dgw::done(id, 5, 2))};
                 })});
  auto said = speak("Two.");
  ASSERT_TRUE(said.has_value()) << said.error().message;
  EXPECT_EQ(said->tokens, (std::vector<std::int32_t>{10, 11}));
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(said->text_tokens, 2u);
}

TEST_F(GatewayClientTest, ADroppedSentenceKeepsTheLinkAndWaitsOnlyWhenTheNodeIsBusy) {
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   // A new client numbers its sentences from 1, so the first is refused as busy
                   // and the second as overload, on the same connection.
                   return std::vector<Reply>{Reply::message(dgw::dropped(id, id == 1 ? "busy" : "overload"))};
                 })});
  auto busy = speak("One.");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "dropped: busy");
  EXPECT_EQ(busy.error().retry_after, RetryWait::of_seconds(30));
  ASSERT_TRUE(client->link().has_value());
  auto overload = speak("Two.");
  ASSERT_FALSE(overload.has_value());
  EXPECT_EQ(overload.error().message, "dropped: overload");
  // Only "busy" asks the caller to hold back, here for 30 seconds; any wait for an overload would
  // show as a difference from the default RetryWait.
  EXPECT_EQ(overload.error().retry_after, RetryWait{});
  EXPECT_EQ(gateway->connections(), 1u);
}

TEST_F(GatewayClientTest, SkipsMessagesAboutOtherSentencesAndEndsADrainingLinkAfterTheSentence) {
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   auto text = dgw::stand_in_tokens("ok");
                   // The foreign "done" comes first on purpose: a client that didn't compare ids
                   // would finish here with no tokens. The drain arrives before this sentence's
                   // own tokens, and they must still be delivered.
                   return std::vector<Reply>{Reply::message(dgw::done(id + 100, 1, 1)),
                                             Reply::message(dgw::tokens(id + 100, {99})),
                                             Reply::message(dgw::drain()),
                                             Reply::message(dgw::pong(1, 2)),
                                             Reply::message(dgw::tokens(id, text)),
                                             Reply::message(dgw::done(id, 2, 2))};
                 })});
  auto said = speak("ok");
  ASSERT_TRUE(said.has_value()) << said.error().message;
  EXPECT_EQ(said->tokens, narrowed(dgw::stand_in_tokens("ok")));
  EXPECT_FALSE(client->link().has_value());
  // The client drops its link at once, but the close reaches the gateway on another thread, so the
  // count has to be polled.
  EXPECT_TRUE(eventually([&] { return gateway->closed() == 1; }));
  ASSERT_TRUE(speak("again").has_value());
  EXPECT_EQ(gateway->connections(), 2u);
  EXPECT_EQ(received("hello").size(), 2u);
}

TEST_F(GatewayClientTest, ALostConnectionBeforeAnyTokenIsRetriedOnceOnANewLinkWithANewId) {
  auto cut = on_say([](std::uint64_t) { return std::vector<Reply>{Reply::drop()}; });
  // Only the first connection is cut. The resend opens a second one, which has no script and
  // answers normally, so the caller sees success.
  gateway->push({std::nullopt, cut});
  auto retried = speak("Once more.");
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  auto says = received("say");
  ASSERT_EQ(says.size(), 2u);
  EXPECT_EQ(says[0].connection, 1u);
  EXPECT_EQ(id_of(says[0].text), 1u);
  EXPECT_EQ(says[1].connection, 2u);
  // The resend takes a fresh id rather than repeating 1, so a late message about the first attempt
  // can't be mistaken for the second.
  EXPECT_EQ(id_of(says[1].text), 2u);

  // Both attempts lost: the call fails after the one resend.
  client.emplace(url(), *rt, time);
  // Two scripts for the two attempts, one closing properly and one cutting the connection: both
  // count as a lost link.
  gateway->push({std::nullopt, on_say([](std::uint64_t) { return std::vector<Reply>{Reply::close()}; })});
  gateway->push({std::nullopt, cut});
  auto lost = speak("Gone.");
  ASSERT_FALSE(lost.has_value());
  // A cut connection may end the say's write before the reader sees the end.
  const std::string& why = lost.error().message;
  EXPECT_TRUE(why == "closed by node" || why.starts_with("read: ") || why.starts_with("send: ")) << why;
  EXPECT_EQ(lost.error().retry_after, RetryWait::of_seconds(15));
  // Two connections from the first half and two from this one; a third attempt would make five.
  EXPECT_EQ(gateway->connections(), 4u);
  EXPECT_FALSE(client->link().has_value());
}

TEST_F(GatewayClientTest, ALostConnectionAfterATokenIsNotRetried) {
  gateway->push({std::nullopt, on_say([](std::uint64_t id) {
                   // Only one script is pushed, so a retry would have met the default answers and
                   // succeeded. The failure itself therefore shows that there was none.
                   return std::vector<Reply>{Reply::message(dgw::tokens(id, {5, 6})), Reply::drop()};
                 })});
  auto lost = speak("Half.");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().message == "closed by node" || lost.error().message.starts_with("read: "))
      << lost.error().message;
  EXPECT_EQ(lost.error().retry_after, RetryWait::of_seconds(15));
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{5, 6}));
  // Tokens 5 and 6 have already been handed to the caller, and a resend would deliver the start of
  // the sentence a second time.
  EXPECT_EQ(received("say").size(), 1u);
}

TEST_F(GatewayClientTest, AnUnreadableFrameIsAConnectionFailure) {
  // Valid JSON of a known kind, but without the required field n. It is handled like a lost link
  // before any token, so it is retried once and both connections need this script.
  auto garbage = on_say([](std::uint64_t) { return std::vector<Reply>{Reply::message(R"({"t":"done","id":1})")}; });
  gateway->push({std::nullopt, garbage});
  gateway->push({std::nullopt, garbage});
  auto bad = speak("Bad.");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("bad frame: missing field `n`", 0), 0u) << bad.error().message;
  EXPECT_EQ(bad.error().retry_after, RetryWait::of_seconds(15));
  EXPECT_EQ(gateway->connections(), 2u);
}

TEST_F(GatewayClientTest, ANodeErrorDuringASentenceDropsTheLink) {
  gateway->push({std::nullopt, on_say([](std::uint64_t) {
                   return std::vector<Reply>{Reply::message(dgw::error("internal", "model crashed"))};
                 })});
  auto failed = speak("Err.");
  ASSERT_FALSE(failed.has_value());
  // The error is the node's code and message joined by a colon. No second script is pushed: a
  // resend would have succeeded with the default answers.
  EXPECT_EQ(failed.error().message, "internal: model crashed");
  EXPECT_EQ(failed.error().retry_after, RetryWait::of_seconds(30));
  EXPECT_FALSE(client->link().has_value());
}

TEST_F(GatewayClientTest, ASentenceWithoutDoneWithinTwentySecondsIsCancelled) {
  gateway->push({std::nullopt, on_say([](std::uint64_t) { return std::vector<Reply>{}; })});
  // Time moves only after the gateway has received the say, so the 20 seconds that pass belong to
  // the sentence and not to opening the link.
  auto late = with_time_passing(20s, [&] { return speak("Silence."); }, [&] { return received("say").size() == 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "sentence timed out");
  EXPECT_EQ(late.error().retry_after, RetryWait::of_seconds(30));
  EXPECT_FALSE(client->link().has_value());
  // The cancel is read by the gateway on its own threads, possibly after speak has returned, hence
  // the polling.
  EXPECT_TRUE(eventually([&] { return received("cancel").size() == 1; }));
  EXPECT_EQ(received("cancel")[0].text, R"({"t":"cancel","id":1})");
  ASSERT_TRUE(speak("Next.").has_value());
  // The timed-out link isn't reused: a late token of the cancelled sentence can't reach the next
  // one, which runs on a second connection.
  EXPECT_EQ(gateway->connections(), 2u);
}

// The client may be used from a thread that ends right after its call: the work that answered it
// runs on the runtime, so nothing of it stays tied to the finished thread.
TEST_F(GatewayClientTest, AThreadThatEndsRightAfterItsSentenceLeavesNothingBehind) {
  gateway->push({std::nullopt, on_say([](std::uint64_t) { return std::vector<Reply>{}; })});
  // launch::async forces a thread of its own; a deferred call would run inside get() and never
  // reach the sleep awaited below.
  auto job = std::async(std::launch::async, [&] { return speak("Silence."); });
  ASSERT_TRUE(eventually([&] {
    return received("say").size() == 1 && time->sleeping() == std::vector<host::TimeSource::Duration>{20s};
  }));
  // Moved from this thread once the say has arrived and the 20 second limit is the single pending
  // sleep, the same condition that with_time_passing waits for.
  time->advance(20s);
  auto late = job.get();  // its last step is the write of "cancel"
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "sentence timed out");
  auto next = speak("Next.");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(std::vector<std::int32_t>(heard.begin(), heard.end()), next->tokens);
}

TEST_F(GatewayClientTest, ALinkIdleForMoreThanFortyFiveSecondsIsReplaced) {
  ASSERT_TRUE(speak("One.").has_value());
  // Exactly 45 seconds is still within the limit, so the second sentence uses the same link; 46
  // seconds after that sentence a new one is opened.
  time->advance(45s);
  ASSERT_TRUE(speak("Two.").has_value());
  EXPECT_EQ(gateway->connections(), 1u);
  time->advance(46s);
  ASSERT_TRUE(speak("Three.").has_value());
  EXPECT_EQ(gateway->connections(), 2u);
}

TEST_F(GatewayClientTest, OpeningFailuresCarryTheirWaits) {
  auto hello_answer = [](std::vector<Reply> replies) {
    return [replies](const std::string& text) {
      // Only the hello gets the scripted replies, so each case fails or succeeds in the opening
      // phase, before any sentence.
      if (tag_of(text) == "hello") return replies;
      return dgw::default_answer(text);
    };
  };
  devcloud::Response busy = devcloud::json_response(503, R"({"error":"busy"})");
  // The leading plus sign is accepted as part of the number, and the header's 120 seconds becomes
  // the wait.
  busy.headers.emplace_back("Retry-After", "+120");
  struct Case {
    dgw::ConnectionScript script;
    std::string message;
    std::uint64_t wait;
  };
  // A response in the first field refuses the upgrade itself; nullopt lets it through, and the
  // failure then comes from the answer to the hello.
  const Case cases[] = {
      {{busy, {}}, "gateway answered 503", 120},
      {{devcloud::json_response(401, "{}"), {}}, "gateway answered 401", 60},
      {{devcloud::json_response(403, "{}"), {}}, "gateway answered 403", 30},
      {{std::nullopt, hello_answer({Reply::message(dgw::drain())})}, "node draining", 5},
      {{std::nullopt, hello_answer({Reply::message(dgw::error("quota", "spent"))})}, "quota: spent", 60},
      {{std::nullopt, hello_answer({Reply::close()})}, "closed before ready", 15},
      {{std::nullopt, hello_answer({Reply::message("[]")})}, "bad frame: ", 15},
  };
  for (const Case& c : cases) {
    gateway->push(c.script);
    auto opened = client->connect_now();
    ASSERT_FALSE(opened.has_value()) << c.message;
    // Compared as a prefix, because "bad frame: " is followed by details that the case doesn't
    // spell out.
    EXPECT_EQ(opened.error().message.rfind(c.message, 0), 0u) << opened.error().message;
    EXPECT_EQ(opened.error().retry_after, RetryWait::of_seconds(c.wait)) << c.message;
    EXPECT_FALSE(client->link().has_value());
  }
  // Messages before "ready" are skipped.
  gateway->push({std::nullopt, hello_answer({Reply::message(dgw::tokens(1, {1})), Reply::message(dgw::pong(1, 2)),
                                             Reply::message(dgw::ready("late"))})});
  ASSERT_TRUE(client->connect_now().has_value());
  EXPECT_EQ(client->link()->node, "late");
}

TEST_F(GatewayClientTest, NoReadyWithinTenSecondsFails) {
  // The node accepts the hello and stays silent without closing, so nothing but the time limit can
  // end the wait.
  gateway->push({std::nullopt, [](const std::string&) { return std::vector<Reply>{}; }});
  // The hello has arrived: the 10 s that pass are the wait for "ready", not the connect's.
  auto opened = with_time_passing(10s, [&] { return client->connect_now(); },
                                  [&] { return received("hello").size() == 1; });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "no ready from node");
  EXPECT_EQ(opened.error().retry_after, RetryWait::of_seconds(15));
}

TEST_F(GatewayClientTest, AFailedConnectNowLeavesTheCurrentLinkInPlace) {
  ASSERT_TRUE(client->connect_now().has_value());
  // The script applies to the next upgrade, which is the second connect_now; the link already open
  // isn't affected by it.
  gateway->push({devcloud::json_response(503, "{}"), {}});
  ASSERT_FALSE(client->connect_now().has_value());
  ASSERT_TRUE(client->link().has_value());
  ASSERT_TRUE(speak("Still here.").has_value());
  // The refused upgrade isn't counted as a connection, and the sentence ran on the first link, so
  // the count stays at 1.
  EXPECT_EQ(gateway->connections(), 1u);
}

TEST_F(GatewayClientTest, NoTokenNoUsableUrlAndNoServerFailBeforeAnyUpgrade) {
  auth::clear_service_token_providers();
  auto unsigned_in = client->connect_now();
  ASSERT_FALSE(unsigned_in.has_value());
  EXPECT_EQ(unsigned_in.error().message, "not signed in");
  EXPECT_EQ(unsigned_in.error().retry_after, RetryWait::of_seconds(60));
  // A registered provider that yields no token must give the same error as having no provider at
  // all.
  auto empty = std::make_shared<FixedProvider>(std::nullopt);
  auth::register_service_token_provider(empty);
  EXPECT_EQ(client->connect_now().error().message, "not signed in");
  auth::register_service_token_provider(provider);
  EXPECT_EQ(cloud->server().requests().size(), 0u);

  // One string that doesn't parse as a URL and one that is well formed but built from base_url()
  // instead of the WebSocket address; both are refused with the long wait of 300 seconds.
  for (const std::string& bad : {std::string("not a url"), cloud->base_url() + dgw::kPath}) {
    auto refused = client->open(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message.rfind("bad url: ", 0), 0u) << refused.error().message;
    EXPECT_EQ(refused.error().retry_after, RetryWait::of_seconds(300));
  }

  // A port where nothing listens.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor after reading the number leaves
  // a port with no listener, so the connect is refused quickly instead of running into the time
  // limit.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto free_port = probe.local_endpoint().port();
  probe.close();
  auto nobody = client->open("ws://127.0.0.1:" + std::to_string(free_port) + "/v1/tts");
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().message.rfind("connect: ", 0), 0u) << nobody.error().message;
  EXPECT_EQ(nobody.error().retry_after, RetryWait::of_seconds(15));
}

TEST_F(GatewayClientTest, AServerThatNeverAnswersTheUpgradeTimesOutAfterTenSeconds) {
  // A listening socket that never accepts: the TCP connection completes, the upgrade gets no answer.
  boost::asio::io_context io;
  // The system completes the TCP handshake from the listen queue without an accept call, so the
  // client gets past connecting and waits for the upgrade's answer.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string at = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/v1/tts";
  // No extra condition is passed, as this socket records nothing to wait for; the pending 10
  // second sleep is signal enough. The ready limit is also 10 seconds, so the message is what
  // tells the two apart.
  auto opened = with_time_passing(10s, [&] { return client->open(at); });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "connect timed out");
  EXPECT_EQ(opened.error().retry_after, RetryWait::of_seconds(15));
}

}  // namespace
}  // namespace kavrel::tts::gateway
