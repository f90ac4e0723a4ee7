/*
 * Drives the cloud translation client over real HTTP against a local test service and checks what
 * it sends, how it reads each answer and what it remembers. The fixture starts the service and a
 * runtime, and builds clients that share one fake clock, token source, quota hold and refusal
 * memory. A test queues replies for a path, runs a client call to its end and then looks at the
 * recorded requests; once the queue is empty the service answers by itself. request and
 * request_platform make a single exchange on their route, while translate adds the blank check,
 * the length cap, the quota hold and the retries.
 */
#include "engine/mt/cloud/cloud_mt.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "devcloud/sdk_session.h"
#include "engine/host/network_monitor.h"
#include "engine/mt/cloud/cloud_text.h"
#include "engine/host/time_source.h"
#include "engine/mt/quota_hold.h"
#include "core/contract/collection_metadata.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::mt::cloud {
namespace {

using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;
using K = CloudMtError::Kind;
using Result = std::expected<CloudTranslation, CloudMtError>;

// A token source whose token the test can swap while clients exist. The coroutine runs on the
// runtime's threads and set on the test's, hence the mutex and the atomic counter.
class FixedTokens final : public TokenSource {
 public:
  explicit FixedTokens(std::optional<std::string> token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    // The coroutine does not suspend between taking the lock and returning, so the mutex is
    // released on the thread that took it.
    std::lock_guard lock(m_);
    co_return token_;
  }
  void token_refused() override { ++refused; }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(m_);
    token_ = std::move(token);
  }
  std::atomic<int> refused{0};

 private:
  std::mutex m_;
  std::optional<std::string> token_;
};

// The defaults describe a typed, final request from English to German; a test names just what it
// varies.
CloudArgs args_for(std::string text, std::string target = "de", std::string hint = "en",
                   CloudModality modality = CloudModality::typed(), RequestKind kind = RequestKind::final_()) {
  CloudArgs a;
  a.text = std::move(text);
  a.source_hint = std::move(hint);
  a.target = std::move(target);
  a.modality = modality;
  a.kind = kind;
  return a;
}

class CloudMtTest : public ::testing::Test {
 protected:
  // The service has to be up before options() is called, because the addresses are built from its
  // base URL.
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    runtime::RuntimeOptions ro;
    ro.name = "cloud-mt-test";
    ro.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(ro));
  }

  std::string translate_path() const { return cloud->base_url() + dt::kTranslatePath; }
  devcloud::Server& server() { return cloud->server(); }

  // Clients made from these options share the fixture's clock, tokens, hold and refusal memory, so
  // a second client in a test sees what the first one left there.
  CloudMtOptions options() {
    CloudMtOptions o;
    o.translate_url = translate_path();
    o.health_url = cloud->base_url() + "/api/health";
    o.token_source = tokens;
    o.quota_hold = hold;
    o.platform_refusal = refusal;
    // false forces the main route whatever the credential; tests that want the credential to
    // choose set this to nullopt.
    o.platform_route = false;
    // Read when the client asks, so a test can switch the kind of credential on a client that
    // already exists.
    o.credential_kind = [this] { return credential; };
    o.account_refused = [this](const std::string& code) { account_codes.push_back(code); };
    o.round_trip = [this](const RoundTrip& r) { trips.push_back(r); };
    o.time = time;
    o.runtime = rt.get();
    // Keeps a proxy configured on the test computer away from these loopback requests.
    o.http = network::client_builder().no_proxy();
    return o;
  }
  std::shared_ptr<CloudMt> make(CloudMtOptions o) { return std::move(*CloudMt::create(std::move(o))); }
  std::shared_ptr<CloudMt> make() { return make(options()); }

  // Runs `task` to its end, moving the fake clock past every sleep it starts; the sleeps'
  // lengths are kept in `waits`.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The task runs on the runtime while this thread polls every 2 ms. The deadline is in real
    // time, since the fake clock moves only when this loop or the test moves it.
    auto handle = rt->spawn(std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
    while (!handle.wait_for(2ms)) {
      if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "the task did not end";
      // A task waiting on the network shows no sleeper and is simply polled again. One that backs
      // off shows its delay here, and the clock is moved by exactly that much.
      auto sleeping = time->sleeping();
      if (!sleeping.empty()) {
        waits.push_back(sleeping.front());
        time->advance(sleeping.front());
      }
    }
    return std::move(*handle.join());
  }

  // The service records requests to all its paths together, so they are told apart by path.
  std::vector<devcloud::Request> requests_to(std::string_view path) {
    std::vector<devcloud::Request> out;
    for (auto& r : server().requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::unique_ptr<runtime::Runtime> rt;
  // Comes before the hold and the refusal memory, whose initialisers take this clock.
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<FixedTokens> tokens = std::make_shared<FixedTokens>("tok-1");
  std::shared_ptr<QuotaHold> hold = QuotaHold::create(time, nullptr);
  std::shared_ptr<PlatformRefusal> refusal = std::make_shared<PlatformRefusal>(time);
  std::optional<auth::CredentialKind> credential = auth::CredentialKind::OAuth;
  std::vector<std::string> account_codes;
  std::vector<RoundTrip> trips;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(CloudMtTest, MainRouteSendsTheNormalisedRequestAndReturnsTheStandInTranslation) {
  auto client = make();
  CloudArgs a = args_for("  GG WP!  ", "de", " EN ", CloudModality::voice());
  a.hotwords = Hotwords{{"gg", "gut gespielt"}, {"wp", "gut gespielt"}};
  const Result r = run(client->translate(a));
  ASSERT_TRUE(r) << r.error().text();
  // The test service answers in capitals, so this text does not show what was sent. The body check
  // below does: "  GG WP!  " was trimmed and recased to "Gg wp!", and the hint " EN " became "en".
  EXPECT_EQ(r->text, "[de] GG WP!");
  EXPECT_EQ(r->detected_source, "en");
  EXPECT_EQ(r->processing_mode, "nmt");
  EXPECT_EQ(r->domain_used, "gaming");
  EXPECT_EQ(client->token_ceiling().used, 2u);  // the service's count, not the estimate
  ASSERT_EQ(trips.size(), 1u);                  // a voice request reports its round trip
  EXPECT_FALSE(trips[0].server_ms.has_value());

  auto sent = requests_to(dt::kTranslatePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"text":"Gg wp!","source_lang":"en","target_lang":"de","hotwords":{"gg":"gut gespielt","wp":"gut gespielt"},)"
            R"("domain":{"category":"gaming","context":"general"},"input_modality":"voice","is_final":true})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Just its presence is checked; the value is left open.
  EXPECT_TRUE(sent[0].header("X-Client-Distribution").has_value());
}

TEST_F(CloudMtTest, RequestBodiesFollowKindModalityAndContext) {
  CloudMtOptions o = options();
  // Set for the whole client, yet the expected bodies carry it on the main route and not on the
  // platform route.
  o.model = "fast-1";
  auto client = make(o);
  struct Case {
    CloudArgs args;
    bool platform;
    std::string body;
  };
  // The hint "Auto" names no language, so source_lang is left out, as it is for an empty hint. An
  // interim request sends is_final false together with its index.
  CloudArgs ocr = args_for("Hi", "fr", "Auto", CloudModality::ocr(true), RequestKind::interim(4));
  ocr.domain = TranslationDomain{"chat", "casual"};
  CloudArgs upgradable = args_for("Hi", "fr", "", CloudModality::ocr(false), RequestKind::upgradable_final());
  // An empty set of hotwords differs from none: it is sent as {}, while an unset one leaves the
  // key out.
  upgradable.hotwords = Hotwords{};
  CloudArgs voice = args_for("Hi", "fr", "ja", CloudModality::voice(), RequestKind::final_());
  // The utterance id is written as "u" and sixteen lower-case hex digits, so 0xABCDEF is padded to
  // u0000000000abcdef.
  voice.platform_context = PlatformRequestContext{0xABCDEFu, 1500, PlatformRequestContext::Placement::Hybrid};
  CloudArgs typed = voice;
  typed.modality = CloudModality::typed();
  // Collection metadata rides at the end of the main route's body, absent fields left out.
  CloudArgs collected = args_for("Hi", "fr", "", CloudModality::typed(), RequestKind::final_());
  auto metadata = std::make_shared<kavrel::records::CollectionMetadata>();
  metadata->asr_latency_ms = 120;
  metadata->session_id = "s-1";
  collected.collection_metadata = metadata;
  // Bodies are compared as whole strings, so the order of the keys is pinned as well as their
  // values.
  const Case cases[] = {
      {collected, false,
       R"({"text":"Hi","target_lang":"fr","model":"fast-1","domain":{"category":"gaming","context":"general"},)"
       R"("input_modality":"typed","is_final":true,"collection_metadata":{"asr_latency_ms":120,"session_id":"s-1"}})"},
      {ocr, false,
       R"({"text":"Hi","target_lang":"fr","model":"fast-1","domain":{"category":"chat","context":"casual"},)"
       R"("input_modality":"ocr","ocr_trigger":"manual","is_final":false,"interim_index":4})"},
      {upgradable, false,
       R"({"text":"Hi","target_lang":"fr","model":"fast-1","hotwords":{},"domain":{"category":"gaming","context":"general"},)"
       R"("input_modality":"ocr","ocr_trigger":"auto","is_final":true,"accepts_llm_upgrade":true})"},
      {voice, true,
       R"({"text":"Hi","source_lang":"ja","target_lang":"fr","domain":{"category":"gaming","context":"general"},)"
       R"("input_modality":"voice","is_final":true,"utterance_id":"u0000000000abcdef","audio_ms":1500,"placement":"hybrid"})"},
      // A typed request never carries the utterance fields, even with a context.
      {typed, true,
       R"({"text":"Hi","source_lang":"ja","target_lang":"fr","domain":{"category":"gaming","context":"general"},)"
       R"("input_modality":"typed","is_final":true})"},
  };
  for (const auto& c : cases) {
    // Without this the count of one below would include the requests of earlier cases.
    server().clear_requests();
    // The second argument is the estimate of tokens, counted when the answer gives no figure of
    // its own.
    const Result r = c.platform ? run(client->request_platform(c.args, 1)) : run(client->request(c.args, 1));
    ASSERT_TRUE(r) << r.error().text();
    auto sent = requests_to(c.platform ? dt::kPlatformPath : dt::kTranslatePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
  }
}

// One exchange on the main route: every documented status and answer shape.
TEST_F(CloudMtTest, MainRouteStatusesAndAnswersMapToTheirErrors) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // An HTTP date is a legal Retry-After, but the client reads whole seconds: "12" gives 12, while
  // this date and "1.5" fall back to 60.
  devcloud::Response dated = dt::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT");
  struct Case {
    const char* name;
    devcloud::Response reply;
    CloudMtError expected;
  };
  // A 429 is a spent quota only if its code says so. The code inside detail is looked at first,
  // and a non-string one there hides the valid one at the top, which leaves a plain rate limit. Of
  // a long error body 200 characters are kept.
  const Case cases[] = {
      {"426", dt::plain(426, "old"), CloudMtError(K::ApiError, "Client version too old — update required")},
      {"401", dt::plain(401, "expired"), CloudMtError(K::NotAuthenticated)},
      {"quota in details", dt::quota_exceeded("daily"), CloudMtError::quota_exceeded("daily", "QUOTA_EXCEEDED")},
      {"quota at top", devcloud::json_response(429, R"({"code":"QUOTA_EXCEEDED"})"),
       CloudMtError::quota_exceeded(std::nullopt, "QUOTA_EXCEEDED")},
      {"non-string detail code", devcloud::json_response(429, R"({"detail":{"code":5},"code":"QUOTA_EXCEEDED"})"),
       CloudMtError::rate_limited(60)},
      {"retry-after seconds", dt::rate_limited("12"), CloudMtError::rate_limited(12)},
      {"retry-after fraction", dt::rate_limited("1.5"), CloudMtError::rate_limited(60)},
      {"retry-after date", dated, CloudMtError::rate_limited(60)},
      {"429 not json", dt::plain(429, "busy"), CloudMtError::rate_limited(60)},
      {"503", dt::plain(503, "down"), CloudMtError(K::ServiceUnavailable)},
      {"404", dt::plain(404, "no such route"), CloudMtError(K::ApiError, "404 Not Found: no such route")},
      {"500 long body", dt::plain(500, std::string(300, 'e')),
       CloudMtError(K::ApiError, "500 Internal Server Error: " + std::string(200, 'e'))},
      {"blank translation", dt::translation(" \t "), CloudMtError(K::InvalidResponse, "Server returned empty translation")},
  };
  for (const auto& c : cases) {
    replies->push(c.reply);
    // One exchange without retries, so each queued reply is used up by its own case, the 500 and
    // 503 included.
    const Result r = run(client->request(args_for("hello"), 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(tokens->refused.load(), 1);  // only the 401 told the token source

  // A repeated key makes the answer invalid; neither of the two translations is picked.
  for (const char* body : {"{}", "not json", R"({"translated_text":"a","translated_text":"b"})"}) {
    replies->push(devcloud::json_response(200, body));
    const Result r = run(client->request(args_for("hello"), 1));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, K::InvalidResponse) << body;
  }
  replies->push(devcloud::json_response(200, "{}"));
  const Result missing = run(client->request(args_for("hello"), 1));
  // The detail names the field that was missing, so a log or message can tell this from a body
  // that is no JSON.
  EXPECT_NE(missing.error().detail.find("translated_text"), std::string::npos) << missing.error().detail;
}

TEST_F(CloudMtTest, AnswersAreCleanedCountedAndMayBeArrays) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // The answer may be an array with the translation as its first element. Outer whitespace is
  // trimmed and inner runs shrink to one space.
  replies->push(devcloud::json_response(200, R"(["  Hallo   Welt \t"])"));
  Result r = run(client->request(args_for("hello world"), 7));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Hallo Welt");
  EXPECT_EQ(r->detected_source, std::nullopt);
  EXPECT_EQ(client->token_ceiling().used, 7u);  // no count in the answer: the estimate

  // 12.5 tokens count as 13, so the total goes from 7 to 20. "AUTO" is not a language, so no
  // detected source is reported.
  replies->push(dt::translation("x", R"({"tokens_used":12.5,"source_lang":"AUTO","llm_pending":"t-9"})"));
  r = run(client->request(args_for("hello"), 7));
  ASSERT_TRUE(r);
  EXPECT_EQ(client->token_ceiling().used, 20u);
  EXPECT_EQ(r->detected_source, std::nullopt);
  EXPECT_EQ(r->upgrade_ticket, "t-9");

  // 1e12 does not fit in 32 bits, so the total stops at the largest value. The 5 tokens of the
  // next answer must not carry it round to a small number.
  replies->push(dt::translation("x", R"({"tokens_used":1e12,"detected_source_lang":" JA "})"));
  r = run(client->request(args_for("hello"), 7));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detected_source, "ja");
  EXPECT_EQ(client->token_ceiling().used, 4'294'967'295u);  // saturates, never wraps
  replies->push(dt::translation("x", R"({"tokens_used":5})"));
  ASSERT_TRUE(run(client->request(args_for("hello"), 7)));
  EXPECT_EQ(client->token_ceiling().used, 4'294'967'295u);
}

TEST_F(CloudMtTest, VoiceRoundTripsCarryOnlyAUsableServerTime) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // A negative time is dropped but its round trip is still reported; zero is a real value, and
  // 12.5 rounds to 13.
  for (const char* extra : {R"({"latency_ms":-3})", R"({"latency_ms":0})", R"({"latency_ms":12.5})"}) {
    replies->push(dt::translation("x", extra));
    ASSERT_TRUE(run(client->request(args_for("hi", "de", "en", CloudModality::voice()), 1)));
  }
  replies->push(dt::translation("x", R"({"latency_ms":4})"));
  ASSERT_TRUE(run(client->request(args_for("hi"), 1)));  // typed: nothing reported
  // Three voice requests and one typed one: the typed one left no entry, even with a usable time
  // in its answer.
  ASSERT_EQ(trips.size(), 3u);
  EXPECT_EQ(trips[0].server_ms, std::nullopt);
  EXPECT_EQ(trips[1].server_ms, 0u);
  EXPECT_EQ(trips[2].server_ms, 13u);
}

TEST_F(CloudMtTest, RouteFollowsTheOverrideOrTheCredentialKind) {
  credential = auth::CredentialKind::ApiKey;
  CloudMtOptions o = options();
  // With no override the credential decides, and an API key leads to the platform route.
  o.platform_route = std::nullopt;
  auto by_kind = make(o);
  ASSERT_TRUE(run(by_kind->request(args_for("hi"), 1)));
  EXPECT_EQ(run(by_kind->access_token()), std::nullopt);  // the platform route asks no main-route token
  // The override wins over the API key that is still set, so this request goes to the main route.
  o.platform_route = false;
  auto forced_main = make(o);
  ASSERT_TRUE(run(forced_main->request(args_for("hi"), 1)));
  EXPECT_EQ(requests_to(dt::kPlatformPath).size(), 1u);
  EXPECT_EQ(requests_to(dt::kTranslatePath).size(), 1u);
}

TEST_F(CloudMtTest, WithoutATokenNothingIsSent) {
  tokens->set(std::nullopt);
  auto client = make();
  EXPECT_EQ(run(client->translate(args_for("hi"))).error().kind, K::NotAuthenticated);
  // The platform route needs a token as well, and without one it stops before sending.
  EXPECT_EQ(run(client->request_platform(args_for("hi"), 1)).error().kind, K::NotAuthenticated);
  CloudMtOptions o = options();
  o.token_source = nullptr;  // the built-in source has no token
  EXPECT_EQ(run(make(o)->translate(args_for("hi"))).error().kind, K::NotAuthenticated);
  EXPECT_TRUE(requests_to(dt::kTranslatePath).empty());
  EXPECT_TRUE(requests_to(dt::kPlatformPath).empty());
}

TEST_F(CloudMtTest, BlankTextsAndAnOfflineEngineSendNothing) {
  auto client = make();
  // The last character is the ideographic space, which also counts as blank. A blank text is a
  // success with an empty translation, not an error.
  const Result blank = run(client->translate(args_for(" \n\t\u3000")));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "");

  host::NetworkMonitorConfig nc;
  nc.health_url = cloud->base_url() + "/api/health";
  auto monitor = std::move(*host::NetworkMonitor::create(nc));
  // Offline is forced by hand, so the service stays reachable and the empty request lists below
  // show that the client itself held back.
  monitor->set_force_offline(true);
  CloudMtOptions o = options();
  o.network_monitor = monitor;
  auto offline = make(o);
  EXPECT_EQ(run(offline->translate(args_for("hi"))).error().kind, K::ServiceUnavailable);
  EXPECT_EQ(run(offline->health_check(1s)).error().kind, K::ServiceUnavailable);
  // report_health answers with a plain verdict, so being offline reads as not available instead of
  // as an error.
  EXPECT_FALSE(run(offline->report_health()));
  EXPECT_EQ(run(offline->warm()).error().kind, K::ServiceUnavailable);
  EXPECT_TRUE(requests_to(dt::kTranslatePath).empty());
  EXPECT_TRUE(requests_to("/api/health").empty());
}

TEST_F(CloudMtTest, LongTextsAreCutAtTheCharacterCap) {
  auto client = make();
  testing::CapturedLog log(log::Level::warn);
  struct Case {
    std::string text;
    std::size_t sent_chars;
    bool cut;
  };
  std::string kana;
  // Each of these takes three bytes in UTF-8, so 512 of them are 1536 bytes. The text going out
  // whole shows that the cap counts characters, not bytes.
  for (int i = 0; i < 512; ++i) kana += "\u3042";
  const Case cases[] = {{std::string(512, 'a'), 512, false}, {std::string(513, 'b'), 512, true}, {kana, 512, false}};
  for (const auto& c : cases) {
    server().clear_requests();
    ASSERT_TRUE(run(client->translate(args_for(c.text))));
    auto sent = requests_to(dt::kTranslatePath);
    ASSERT_EQ(sent.size(), 1u);
    const auto text = nlohmann::json::parse(sent[0].body)["text"].get<std::string>();
    EXPECT_EQ(char_count(text), c.sent_chars);
  }
  auto lines = log.snapshot();
  // One warning for three texts: a text of exactly 512 characters is not cut.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("[CLOUD-MT] Truncating text from 513 to 512 chars") != std::string::npos;
            }),
            1);
}

// Retries wait 100, 200 and 400 ms; when they run out the last real error comes back, so a
// service that keeps answering 5xx is told apart from one that never answers.
TEST_F(CloudMtTest, RetriesBackOffAndEndWithTheLastRealError) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // Four replies for the four attempts. The last one has another status, so the error below can
  // come from no other attempt.
  for (int i = 0; i < 3; ++i) replies->push(dt::plain(500, "boom"));
  replies->push(dt::plain(502, "gateway"));
  testing::CapturedLog log(log::Level::info);
  const Result r = run(client->translate(args_for("hi")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudMtError(K::ApiError, "502 Bad Gateway: gateway"));
  // The lengths come from the sleeps the fake clock saw, so the test checks the real delays
  // without waiting for them.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
  EXPECT_EQ(replies->served(), 4u);
  auto lines = log.snapshot();
  // A retry line belongs to an attempt after the first, a failure line to every attempt: three
  // against four.
  auto count = [&](std::string_view s) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_EQ(count("Cloud MT retry attempt"), 3);
  EXPECT_EQ(count("Cloud MT request failed (attempt"), 4);
  EXPECT_EQ(count("Cloud MT failed after 3 retries"), 1);

  // A success on a later attempt is that attempt's result.
  waits.clear();
  // With one reply queued, the second attempt meets the service's own answer and succeeds.
  replies->push(dt::plain(503, ""));
  const Result second = run(client->translate(args_for("hi")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "[de] HI");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms}));
}

TEST_F(CloudMtTest, WhichErrorsAreRetried) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // The number is how many requests one translate makes: 1 for no retry, 4 for the first attempt
  // and three retries.
  struct Case {
    devcloud::Response reply;
    std::size_t requests;
  };
  const Case cases[] = {
      {dt::plain(404, "x"), 1}, {dt::rate_limited("5"), 1}, {dt::plain(401, ""), 1},
      {devcloud::json_response(200, "{}"), 1}, {dt::plain(500, ""), 4}, {dt::plain(503, ""), 4},
      // The service ran its model on the text and it gave nothing: asked again, it gives the same.
      {devcloud::json_response(500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"the model failed"}})"), 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = replies->served();
    // One reply more than expected is queued, so a retry too many would meet the same reply and
    // raise the count. The leftovers are taken off below, or the next case would receive them.
    for (std::size_t i = 0; i < c.requests + 1; ++i) replies->push(c.reply);
    ASSERT_FALSE(run(client->translate(args_for("hi"))));
    EXPECT_EQ(replies->served() - before, c.requests) << c.reply.status;
    while (replies->served() - before < c.requests + 1) (void)run(client->request(args_for("hi"), 1));  // drain
  }
}

TEST_F(CloudMtTest, WhatTheServiceAnswersForEachPairIsNoted) {
  CloudMtOptions o = options();
  // The notes live outside the client and are handed in; the test keeps a pointer of its own to
  // read them.
  o.service_pairs = std::make_shared<ServicePairs>();
  const auto pairs = o.service_pairs;
  auto client = make(o);
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  const devcloud::Response no_model =
      devcloud::json_response(422, R"({"detail":{"code":"UNSUPPORTED_LANGUAGE_PAIR","message":"no model"}})");
  const std::string url = translate_path();
  using A = ServicePairs::Answer;

  replies->push(no_model);
  // The pair is noted under the base language: a request from es-MX is found under "es".
  ASSERT_FALSE(run(client->translate(args_for("hola", "ja", "es-MX"))));
  EXPECT_EQ(pairs->answer(url, "es", "ja"), A::Refused);
  // A refusal of another kind, or a failure, says nothing of the pair.
  replies->push(dt::plain(404, "x"));
  ASSERT_FALSE(run(client->translate(args_for("hi", "fr"))));
  EXPECT_EQ(pairs->answer(url, "en", "fr"), std::nullopt);
  // A translation: the pair is translated, also one the service refused before.
  ASSERT_TRUE(run(client->translate(args_for("hi", "de"))));
  EXPECT_EQ(pairs->answer(url, "en", "de"), A::Translated);
  // The latest answer counts: the same pair that was refused above is now noted as translated.
  ASSERT_TRUE(run(client->translate(args_for("hola", "ja", "es"))));
  EXPECT_EQ(pairs->answer(url, "es", "ja"), A::Translated);
  // The language left to the service is the one it detected (the stand-in: English).
  ASSERT_TRUE(run(client->translate(args_for("hi", "ko", "auto"))));
  EXPECT_EQ(pairs->answer(url, "en", "ko"), A::Translated);
  // Another service address is another service.
  EXPECT_EQ(pairs->answer(url + "/other", "en", "de"), std::nullopt);
}

// While the engine knows the service not to answer, a request is tried once: its watch asks the
// service again, not each line. What the service answers for a pair is noted as before.
TEST_F(CloudMtTest, ARequestTriedOnceIsNotRetried) {
  CloudMtOptions o = options();
  o.service_pairs = std::make_shared<ServicePairs>();
  const auto pairs = o.service_pairs;
  auto client = make(o);
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  const std::string url = translate_path();
  // Both replies would be retried in an ordinary request, as the test of retried errors shows, so
  // a single request here is due to single_try.
  const struct {
    const char* name;
    devcloud::Response reply;
  } rows[] = {{"unavailable", dt::plain(503, "")}, {"server failure", dt::plain(500, "boom")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    waits.clear();
    const std::size_t before = replies->served();
    replies->push(row.reply);
    auto args = args_for("hi", "de");
    args.single_try = true;
    ASSERT_FALSE(run(client->translate(std::move(args))));
    EXPECT_EQ(replies->served(), before + 1);
    // No backoff was started either: the call ends with the first failure without sleeping.
    EXPECT_TRUE(waits.empty());
  }
  // Answered, the pair is noted; a later request is tried as often as ever.
  ASSERT_TRUE(run(client->translate(args_for("hi", "de"))));
  EXPECT_EQ(pairs->answer(url, "en", "de"), ServicePairs::Answer::Translated);
  waits.clear();
  // The setting belongs to the request and not to the client: this one, without it, waits 100 ms
  // and tries again.
  replies->push(dt::plain(503, ""));
  ASSERT_TRUE(run(client->translate(args_for("hi", "de"))));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms}));
}

TEST_F(CloudMtTest, AConnectionClosedWithoutAnAnswerIsRetriedAsARequestFailure) {
  // A peer that accepts and closes at once, on 127.0.0.1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the system picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> accepted{0};
  // Takes one connection for the first attempt and one for each of the three retries, then ends.
  std::thread closer([&] {
    while (accepted < 4) {
      int c = ::accept(fd, nullptr, nullptr);
      // An accept that fails ends the thread. This is the way out when fewer than four connections
      // arrive and the socket is shut down.
      if (c < 0) return;
      ++accepted;
      ::close(c);
    }
  });
  CloudMtOptions o = options();
  o.translate_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + dt::kTranslatePath;
  const Result r = run(make(o)->translate(args_for("hi")));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Joined after the socket is shut down, since a thread still blocked in accept would otherwise
  // keep the test waiting.
  closer.join();
  ASSERT_FALSE(r);
  // A connection that closes without a status line is a failed request, not a service that
  // reported itself unavailable.
  EXPECT_EQ(r.error().kind, K::RequestFailed) << r.error().text();
  EXPECT_EQ(accepted.load(), 4);
}

TEST_F(CloudMtTest, ASpentAllowanceHoldsVoiceRequestsWithoutSending) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  replies->push(dt::quota_exceeded("daily"));
  const auto voice = args_for("hi", "de", "en", CloudModality::voice());
  // The refusal that starts the hold comes from the service; it is the one voice request of the
  // two that is sent.
  EXPECT_EQ(run(client->translate(voice)).error().kind, K::QuotaExceeded);
  EXPECT_EQ(replies->served(), 1u);
  EXPECT_TRUE(hold->held());

  // The client makes this error itself, so it names no period, unlike the "daily" one the service
  // sent.
  EXPECT_EQ(run(client->translate(voice)).error(), CloudMtError::quota_exceeded());
  EXPECT_EQ(replies->served(), 1u);  // withheld
  ASSERT_TRUE(run(client->translate(args_for("hi"))));  // typed requests are not covered by default
  EXPECT_EQ(replies->served(), 2u);
  EXPECT_FALSE(hold->held());  // a success ends the hold
  // Goes out again because the typed success above lifted the hold, with no time having passed.
  ASSERT_TRUE(run(client->translate(voice)));
}

TEST_F(CloudMtTest, UpgradableFinalsLeaveATicketUnderTheWholeText) {
  auto client = make();
  // Longer than the cap of 512, so the text sent and the text asked for later differ. The ticket
  // has to be found under the whole one.
  const std::string long_text(600, 'w');
  ASSERT_TRUE(run(client->translate(args_for(long_text, "de", "en", CloudModality::voice(), RequestKind::upgradable_final()))));
  ASSERT_TRUE(run(client->translate(args_for("hi", "de", "en", CloudModality::voice(), RequestKind::final_()))));
  // Two voice finals were translated, but only the upgradable one may leave a ticket.
  EXPECT_EQ(client->pending_upgrades().size(), 1u);

  const auto upgrade = run(client->fetch_llm_upgrade(long_text, "de"));
  ASSERT_TRUE(upgrade);
  // The upgrade covers the 512 characters that were sent, not the 600 of the key.
  EXPECT_EQ(upgrade->text, "[de] " + std::string(512, 'W') + " (refined)");
  EXPECT_EQ(upgrade->processing_mode, "llm");
  auto sent = requests_to(dt::kUpgradePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"ticket":"tk-1"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  // The ticket was taken out by the first fetch, so the second one has nothing to send and makes
  // no request.
  EXPECT_EQ(run(client->fetch_llm_upgrade(long_text, "de")), std::nullopt);  // spent
  EXPECT_EQ(requests_to(dt::kUpgradePath).size(), 1u);
}

TEST_F(CloudMtTest, AnUpgradeCarriesTheServicesConfidenceOnlyFromZeroToOne) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kUpgradePath);
  // Values outside 0 to 1 are dropped, not clamped, and the translation is kept. 0.25 is exact in
  // a float, so it can be compared directly.
  const struct {
    const char* body;
    std::optional<float> confidence;
  } rows[] = {
      {R"({"translated_text":"hello","confidence":0.25})", 0.25F},
      {R"({"translated_text":"hello","confidence":1.5})", std::nullopt},
      {R"({"translated_text":"hello","confidence":-0.1})", std::nullopt},
      {R"({"translated_text":"hello"})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // Put back for each row, because a fetch spends the ticket.
    client->pending_upgrades().put("hi", "de", "t");
    replies->push(devcloud::json_response(200, row.body));
    const auto upgrade = run(client->fetch_llm_upgrade("hi", "de"));
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->text, "hello");
    EXPECT_EQ(upgrade->confidence, row.confidence);
  }
}

TEST_F(CloudMtTest, UpgradeFetchFailuresGiveNothing) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kUpgradePath);
  // No content, an answer without a translation and a blank translation all give nothing; the
  // count of three below shows that none was asked for again.
  for (auto reply : {dt::plain(204, ""), devcloud::json_response(200, R"({"mode":"x"})"), dt::translation("  ")}) {
    client->pending_upgrades().put("hi", "de", "t");
    replies->push(reply);
    EXPECT_EQ(run(client->fetch_llm_upgrade("hi", "de")), std::nullopt) << reply.status;
  }
  EXPECT_EQ(replies->served(), 3u);
}

TEST_F(CloudMtTest, PlatformRefusalsAreRememberedAsTheServiceMeansThem) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kPlatformPath);
  auto send = [&] { return run(client->request_platform(args_for("hi"), 3)); };

  // An expired token can be replaced, so the refusal goes to the token source and the next request
  // is sent as usual.
  replies->push(dt::refused(401, "token_expired"));
  EXPECT_EQ(send().error(), CloudMtError::refused("token_expired", 401));
  EXPECT_EQ(tokens->refused.load(), 1);
  EXPECT_TRUE(send());  // not remembered
  EXPECT_EQ(client->token_ceiling().used, 3u);  // the estimate counts on this route

  // A revoked key is remembered for the token that was refused: the same token is answered from
  // memory, and a new one is sent.
  replies->push(dt::refused(403, "key_revoked"));
  EXPECT_EQ(send().error(), CloudMtError::refused("key_revoked", 403));
  EXPECT_EQ(send().error(), CloudMtError::refused("key_revoked", 403));
  // The expired token, the success after it and the first revoked answer make three.
  EXPECT_EQ(replies->served(), 3u);  // the second was not sent
  tokens->set("tok-2");
  EXPECT_TRUE(send());

  // A wait of 0 is raised to one second, so the clock has to move before the next request can go
  // out.
  replies->push(dt::rate_limited("0"));
  EXPECT_EQ(send().error(), CloudMtError::rate_limited(1));
  time->advance(1s);
  // A 503 is remembered for 10 s. After 9 s the same refusal comes from memory, and one second
  // later the request is sent.
  replies->push(dt::plain(503, "x"));
  EXPECT_EQ(send().error(), CloudMtError::refused("http_503", 503));
  time->advance(9s);
  EXPECT_EQ(send().error(), CloudMtError::refused("http_503", 503));
  const std::size_t served = replies->served();
  time->advance(1s);
  EXPECT_TRUE(send());
  EXPECT_EQ(replies->served(), served + 1);

  // A 500 is not remembered, and neither is the 204, which is an error here although its status is
  // a success: it brings no translation. The next replies are reached without moving the clock.
  replies->push(dt::plain(500, ""));
  EXPECT_EQ(send().error(), CloudMtError(K::ApiError, "500: http_500"));
  replies->push(dt::plain(204, ""));
  EXPECT_EQ(send().error(), CloudMtError(K::ApiError, "204: http_204"));
  EXPECT_TRUE(send());

  replies->push(dt::refused(402, "balance_empty"));
  EXPECT_EQ(send().error(), CloudMtError::refused("balance_empty", 402));
  EXPECT_TRUE(account_codes.empty());  // OAuth: the sign-in is not told
  // The account callback is for API keys: the same refusal that stayed silent under OAuth now
  // reports its code.
  credential = auth::CredentialKind::ApiKey;
  replies->push(dt::refused(402, "balance_empty"));
  (void)send();
  EXPECT_EQ(account_codes, std::vector<std::string>{"balance_empty"});
}

TEST_F(CloudMtTest, PlatformAnswersAreCleanedAndBlankOnesRefused) {
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kPlatformPath);
  // The platform route cleans text and language as the main route does: runs of spaces shrink to
  // one and " EN " becomes "en".
  replies->push(dt::translation("  Bonjour   monde ", R"({"source_lang":" EN "})"));
  const Result r = run(client->request_platform(args_for("hello world", "fr", "en", CloudModality::voice()), 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Bonjour monde");
  EXPECT_EQ(r->detected_source, "en");
  EXPECT_EQ(r->upgrade_ticket, std::nullopt);
  ASSERT_EQ(trips.size(), 1u);
  // The voice round trip is reported on this route too, without a server time when the answer
  // gives none.
  EXPECT_EQ(trips[0].server_ms, std::nullopt);
  replies->push(dt::translation(" \n"));
  EXPECT_EQ(run(client->request_platform(args_for("hello"), 1)).error(),
            CloudMtError(K::InvalidResponse, "Server returned empty translation"));
  // A status of 200 does not make a web page an answer: a body that is not JSON is an invalid
  // response.
  replies->push(dt::plain(200, "<html>"));
  EXPECT_EQ(run(client->request_platform(args_for("hello"), 1)).error().kind, K::InvalidResponse);
}

TEST(PlatformUrlTest, ThePlatformPathSitsBesideTheTranslatePath) {
  // "platform" goes in before the last segment of the path, and trailing slashes, as in the second
  // address, are dropped first.
  EXPECT_EQ(platform_url("https://api.example.test/api/v1/translate"), "https://api.example.test/api/v1/platform/translate");
  EXPECT_EQ(platform_url("http://h:1/api/v1/translate//"), "http://h:1/api/v1/platform/translate");
}

TEST_F(CloudMtTest, HealthVerdictsFromEveryAnswer) {
  auto replies = devcloud::health::install(server());
  struct Case {
    const char* name;
    devcloud::Response reply;
    bool available;
  };
  // The status is compared without regard to case, and an array's first element stands for it. A
  // 204 counts as up because it promises no body, while a 200 has to bring a usable one. The 500
  // carries a body of 1 MiB, which must not change the verdict.
  const Case cases[] = {
      {"ok", devcloud::json_response(200, R"({"status":"OK"})"), true},
      {"up", devcloud::json_response(200, R"(["up","fine","now"])"), true},
      {"204", devcloud::health::answer(204), true},
      {"degraded", devcloud::json_response(200, R"({"status":"degraded"})"), false},
      // A 2xx whose body is unusable is no proof that the service is up.
      {"empty 200", dt::plain(200, ""), false},
      {"no status", devcloud::json_response(200, R"({"message":"x"})"), false},
      {"portal page", dt::plain(200, "<html>login</html>"), false},
      {"500", dt::plain(500, std::string(1 << 20, 'x')), false},
      {"503", dt::plain(503, ""), false},
  };
  for (const auto& c : cases) {
    auto client = make();  // a fresh client: no cached verdict
    replies->push(c.reply);
    EXPECT_EQ(run(client->report_health()), c.available) << c.name;
  }
  auto sent = requests_to("/api/health");
  ASSERT_FALSE(sent.empty());
  // The health check goes out without the token, so it works for a player who is not signed in.
  EXPECT_FALSE(sent[0].header("Authorization").has_value());

  auto client = make();
  replies->push(dt::plain(500, "x"));
  // health_check returns the reason where report_health gives just the verdict, and the body "x"
  // is not part of it.
  EXPECT_EQ(run(client->health_check(1s)).error(), CloudMtError(K::ApiError, "Health check failed: 500 Internal Server Error"));
}

TEST_F(CloudMtTest, HealthVerdictIsCachedForThirtySeconds) {
  auto replies = devcloud::health::install(server());
  auto client = make();
  replies->push(dt::plain(503, ""));
  EXPECT_FALSE(run(client->report_health()));
  // At 29 s the cached verdict still holds and no request is made. At exactly 30 s the service is
  // asked again and now answers by itself that it is up.
  time->advance(29s);
  EXPECT_FALSE(run(client->report_health()));  // the cached verdict, even a negative one
  EXPECT_EQ(replies->served(), 1u);
  time->advance(1s);
  EXPECT_TRUE(run(client->report_health()));
  EXPECT_EQ(replies->served(), 2u);
}

TEST_F(CloudMtTest, WarmUpPostsOnceAndReportsOnlyInTheLog) {
  auto replies = dt::Replies::install(server(), "POST", dt::kWarmPath);
  CloudMtOptions o = options();
  // The slashes at the end must not reach the warm path, which is derived from this address.
  o.translate_url = translate_path() + "//";
  auto client = make(o);
  testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE(run(client->warm()));
  replies->push(dt::plain(401, ""));
  EXPECT_EQ(run(client->warm()).error(), CloudMtError(K::ApiError, "warm: 401 Unauthorized"));
  auto sent = requests_to(dt::kWarmPath);
  ASSERT_EQ(sent.size(), 2u);  // no second try after the 401
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_TRUE(sent[0].body.empty());
  auto lines = log.snapshot();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("[CLOUD-MT-WARM] warm complete in") != std::string::npos &&
           l.find("(status=200 OK)") != std::string::npos;
  }));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("[CLOUD-MT-WARM] /warm returned 401 Unauthorized after") != std::string::npos;
  }));

  // With the override removed the API key selects the platform route, where warm succeeds without
  // a request.
  credential = auth::CredentialKind::ApiKey;
  o.platform_route = std::nullopt;
  EXPECT_TRUE(run(make(o)->warm()));  // API key: nothing to warm
  // Back on the main route, a missing token is an error before anything is sent, so the count
  // below is still two.
  tokens->set(std::nullopt);
  EXPECT_EQ(run(make()->warm()).error().kind, K::NotAuthenticated);
  EXPECT_EQ(requests_to(dt::kWarmPath).size(), 2u);

  // Fire and forget: start_warm returns at once and the request arrives on its own.
  tokens->set("tok-1");
  // The test drops its only pointer to this client at the end of the statement, so the request
  // must not depend on the caller keeping it.
  make()->start_warm();
  // Waits in real time, because nothing here holds a handle to the started task and run() cannot
  // be used.
  const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (requests_to(dt::kWarmPath).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(requests_to(dt::kWarmPath).size(), 3u);
}

// Texts, translations, bodies and tokens never reach the log.
TEST_F(CloudMtTest, LogsCarryNoTextTranslationBodyOrToken) {
  tokens->set("tok-SECRET-7");
  auto client = make();
  auto replies = dt::Replies::install(server(), "POST", dt::kTranslatePath);
  // The lowest level is captured, so debug and trace lines are checked too.
  testing::CapturedLog log(log::Level::trace);
  // One call meets both replies: the 500 is retried and the 401 ends it, so the log lines of a
  // retry and of a final failure are covered.
  replies->push(dt::plain(500, "BODY-SECRET"));
  replies->push(dt::plain(401, "BODY-SECRET"));
  (void)run(client->translate(args_for("TEXT-SECRET")));
  // A translation of the wrong type takes the parse error path, where a message could easily quote
  // the body.
  replies->push(devcloud::json_response(200, R"({"translated_text":5,"x":"BODY-SECRET"})"));
  (void)run(client->translate(args_for("TEXT-SECRET")));
  replies->push(dt::translation("TRANSLATION-SECRET", R"({"llm_pending":"t"})"));
  ASSERT_TRUE(run(client->translate(args_for("TEXT-SECRET", "de", "en", CloudModality::voice(),
                                              RequestKind::upgradable_final()))));
  (void)run(client->fetch_llm_upgrade("TEXT-SECRET", "de"));  // the stand-in knows no ticket "t"
  // The answer equals the text that was sent, a case of its own that may log differently.
  replies->push(dt::translation("TEXT-SECRET"));  // an echo
  ASSERT_TRUE(run(client->translate(args_for("TEXT-SECRET"))));
  (void)run(client->request_platform(args_for("TEXT-SECRET"), 1));
  auto lines = log.snapshot();
  // An empty log would pass the loop below without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    // "Text-secret" is the recased form in which the text is sent, and "SECRET-7" is the tail of
    // the token, which also catches a token logged in part.
    for (const char* secret : {"TEXT-SECRET", "Text-secret", "TRANSLATION-SECRET", "BODY-SECRET", "SECRET-7"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kavrel::mt::cloud
