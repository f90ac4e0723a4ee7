// The translation operations through the real invocation path (name and JSON
// in, JSON out) on an engine whose translation side is scripted.

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/models/roles.h"
#include "engine/host/network_monitor.h"
#include "engine/host/time_source.h"
#include "engine/mt/local/local_mt.h"
#include "engine/mt/router/service_health.h"
#include "engine/mt/quota_hold.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/ops/invoke.h"
#include "core/contract/collection_metadata.h"
#include "platform/paths/paths.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops::mt {
namespace {

namespace km = kavrel::mt;
using json::Value;
using std::chrono::milliseconds;

// One runtime serves the whole test program; it is made on first use and kept by the static. It
// throws instead of asserting because a fatal GoogleTest assertion needs a function that returns
// void.
runtime::Runtime& mt_test_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "mt-ops-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

// ---- scripted faces ----

class ScriptedCloud final : public CloudService {
 public:
  bool is_configured = true;
  // Answers are taken from the front, one per call. A test has to queue one for each call it
  // expects, because `front()` of an empty deque is undefined; an extra call by the handler is
  // therefore an error of its own.
  std::deque<std::expected<CloudText, TranslateFailure>> translations;
  std::deque<std::expected<HealthAnswer, km::CloudMtError>> health;
  // Requests as they arrived. Several tests check that this stays empty, which is how they show
  // that an operation was settled before the cloud was reached.
  std::vector<km::CloudArgs> asked;
  std::vector<milliseconds> health_limits;

  bool configured() const override { return is_configured; }
  boost::asio::awaitable<std::expected<CloudText, TranslateFailure>> translate(km::CloudArgs args) override {
    asked.push_back(std::move(args));
    auto next = std::move(translations.front());
    translations.pop_front();
    co_return next;
  }
  // The limit is recorded before the answer is looked at, so a failed probe leaves its limit in
  // the list too and the retry's longer one can be seen next to it.
  boost::asio::awaitable<std::expected<HealthAnswer, km::CloudMtError>> health_check(milliseconds limit) override {
    health_limits.push_back(limit);
    auto next = std::move(health.front());
    health.pop_front();
    co_return next;
  }
};

class ScriptedSocket final : public WebSocketClient {
 public:
  // Set by the tests by hand. Neither `connect` nor `disconnect` changes it, so the reported
  // status follows this field and not the calls made.
  WsState current = WsState::Disconnected;
  // A default `expected<void, …>` holds success, so connecting works unless a test puts an error
  // here.
  std::expected<void, km::WebSocketError> connect_result;
  std::optional<Value> session;
  std::vector<std::string> calls;
  // Lets a test wait for a connect that happens after the operation has already replied.
  std::promise<void> connected_in_background;

  WsState state() const override { return current; }
  boost::asio::awaitable<std::expected<void, km::WebSocketError>> connect() override {
    calls.push_back("connect");
    // The size is read after the push, so it is 1 just when this connect is the first recorded
    // call. The promise can be fulfilled once; a second `set_value` would throw on a later
    // connect.
    if (calls.size() == 1) connected_in_background.set_value();
    co_return connect_result;
  }
  boost::asio::awaitable<void> disconnect() override {
    calls.push_back("disconnect");
    co_return;
  }
  std::optional<Value> session_info() const override { return session; }
};

class ScriptedRouter final : public Router {
 public:
  RouterReachability facts;
  std::shared_ptr<WebSocketClient> client;
  // Open from the start, while the operations report "closed" when there is no router. The
  // difference shows whether a reply really came from the router.
  km::Circuit circuit = km::Circuit::Open;
  // Without a value until the operation sets it, which tells "never called" from "switched off".
  std::optional<bool> enabled;
  int resets = 0;
  int monitor_handed = 0;

  void set_network_monitor(std::shared_ptr<host::NetworkMonitor>) override { ++monitor_handed; }
  RouterReachability reachability() const override { return facts; }
  std::shared_ptr<WebSocketClient> websocket() const override { return client; }
  km::Circuit websocket_circuit() const override { return circuit; }
  // Closes the circuit as well as counting, so that the status asked for afterwards shows the
  // effect of the reset.
  void reset_websocket_circuit() override {
    ++resets;
    circuit = km::Circuit::Closed;
  }
  void set_websocket_enabled(bool on) override { enabled = on; }
};

class ScriptedBridge final : public TranslationBridge {
 public:
  std::expected<PairAvailability, km::AppleTranslationError> status = PairAvailability::Installed;
  // Success by default, like the socket's connect result; a test replaces it to script a failure.
  std::expected<void, km::AppleTranslationError> prepared;
  std::expected<PairAvailability, km::AppleTranslationError> pair_status(const std::string&,
                                                                         const std::string&) override {
    return status;
  }
  std::expected<void, km::AppleTranslationError> prepare_pair(const std::string&, const std::string&) override {
    return prepared;
  }
};

// An engine with the network monitor and the scripted translation side.
struct MtFixture : ::testing::Test {
  std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
  std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  int routers_built = 0;
  std::shared_ptr<host::NetworkMonitor> monitor;
  std::shared_ptr<engine::Engine> engine;

  // The default engine. A test that needs other services calls `build` again, which puts a new
  // monitor and a new engine in place of these.
  void SetUp() override { build(make_services()); }

  std::shared_ptr<MtServices> make_services() {
    auto services = std::make_shared<MtServices>();
    services->cloud = cloud;
    services->bridge = bridge;
    // The lambda reads `monitor` when a router is built, not when the services are made. `build`
    // has assigned it by then, so the check proves that the router setup carries the monitor of
    // the current engine.
    services->make_router = [this](const RouterSetup& setup) -> std::shared_ptr<Router> {
      ++routers_built;
      EXPECT_EQ(setup.network_monitor, monitor);
      EXPECT_EQ(setup.min_free_memory_mb, 2048u);
      return router;
    };
    // The quota hold runs on a clock that moves by hand and gets a null runtime, so its times do
    // not depend on when or how fast the test runs.
    services->quota = km::QuotaHold::create(std::make_shared<host::ManualTime>(1'700'000'000), [] {
      return static_cast<runtime::Runtime*>(nullptr);
    });
    return services;
  }

  // The monitor is kept in the fixture as well as given to the engine, which lets a test force it
  // offline. Its health address points at this machine, so no outside service is involved.
  void build(std::shared_ptr<MtServices> services, std::shared_ptr<km::LocalMt> local = nullptr) {
    host::NetworkMonitorConfig config;
    config.health_url = "http://127.0.0.1:9/api/health";
    config.runtime = &mt_test_runtime();
    monitor = *host::NetworkMonitor::create(config);
    engine::EngineParts parts;
    parts.network_monitor = monitor;
    parts.mt = std::move(services);
    parts.local_mt = std::move(local);
    engine = std::make_shared<engine::Engine>(std::move(parts), mt_test_runtime());
  }

  // Two results are nested here: the outer one says whether the coroutine completed, the inner one
  // is the operation's own answer. Only a missing outer one throws; a refused operation is
  // returned for `ok` and `failed` to judge.
  OpResult call(std::string name, Value args = nullptr) {
    auto done = mt_test_runtime().block_on(ops::invoke(engine, std::move(name), std::move(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    return std::move(*done);
  }
  // The reply as compact JSON text, so a test compares keys, order and values at once. A failure
  // is recorded with its error text and gives "", which lets the rest of the test run on; a caller
  // that parses the result would then fail on the empty text.
  std::string ok(std::string name, Value args = nullptr) {
    auto r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_json_text());
    return r ? r->dump() : "";
  }
  // {"code":…,"message":…[,"detail":…]} of a failure.
  std::string failed(std::string name, Value args = nullptr) {
    // The counterpart of `ok`: an unexpected success is recorded with its reply and gives "".
    auto r = call(std::move(name), std::move(args));
    EXPECT_FALSE(r.has_value()) << r->dump();
    return r ? "" : r.error().to_json_text();
  }
  // Puts the router in place and, on request, a client behind it. It expects "created":true, so it
  // can be used once per engine, before any other "mt.init".
  void with_router(bool client) {
    router->client = client ? socket : nullptr;
    EXPECT_EQ(ok("mt.init"), R"({"created":true})");
  }
};

// The expected text has a code and a message and no `detail` key. Since it is compared as text, an
// added detail would fail the case.
std::string invalid(const std::string& message) {
  return Value{{"code", "invalid_args"}, {"message", message}}.dump();
}

// ---- arguments ----

TEST_F(MtFixture, ArgumentsAreReadStrictlyAndRefusedBeforeAnythingRuns) {
  struct Case {
    const char* op;
    std::string args;
    std::string message;
  };
  // 5000 - 18 = 4982 filler bytes bring the metadata to exactly the 5000 named in the message, so
  // the test also fixes how the size is measured: on the compact JSON.
  const std::string big_extra(5000 - 18, 'x');  // {"extra":{"k":"…"}} is 18 bytes around it
  // One pair more than the 16 allowed. The first turn adds no comma, which keeps the text valid
  // JSON.
  std::string seventeen_pairs = R"({"pairs":[)";
  for (int i = 0; i < 17; ++i) seventeen_pairs += std::string(i ? "," : "") + R"({"source":"en","target":"de"})";
  seventeen_pairs += "]}";
  // Some rows guard rules that are easy to lose. The two spellings `targetLang` and `target_lang`
  // are one field, so giving both is a duplicate. A null is a wrong type and not the same as
  // leaving the field out. A target of " Auto " is refused despite its spaces and capital, because
  // a pair needs a named language, and the index in the message points at the offending pair: the
  // 36-byte code is in the second one, so `pairs[1]`.
  const std::vector<Case> cases = {
      {"mt.translate", R"({"text":"hi"})", "missing field `target_lang`"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","targetLang":"ko"})", "duplicate field `target_lang`"},
      {"text.translate", R"({"text":"hi","target_lang":"ja","sourceLang":"en","source_lang":"en"})",
       "duplicate field `source_lang`"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","source_lang":null})",
       "invalid type: null, expected a string"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","modality":null})",
       "invalid type: null, expected string or map"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","modality":"voice"})",
       "unknown variant `voice`, expected `typed` or `ocr`"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","lang":"x"})",
       "unknown field `lang`, expected one of `text`, `source_lang`, `target_lang`, `modality`, `ocr_trigger`, "
       "`collection_metadata`"},
      {"mt.translate", R"({"text":"hi","target_lang":"  "})", "`target_lang` must be a language code"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","modality":"ocr"})",
       "`modality: ocr` needs `ocr_trigger` (`auto` or `manual`)"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","ocr_trigger":"auto"})",
       "`ocr_trigger` goes with `modality: ocr` only"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","modality":"typed","ocr_trigger":"manual"})",
       "`ocr_trigger` goes with `modality: ocr` only"},
      {"mt.translate",
       R"({"text":"hi","target_lang":"ja","collection_metadata":{"extra":{"k":")" + big_extra + R"("}}})",
       "`collection_metadata` is 5000 bytes; at most 4096"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","collection_metadata":{"platform":{"os_name":"l"}}})",
       "`collection_metadata`: missing field `arch`"},
      {"mt.translate", R"({"text":"hi","target_lang":"ja","collection_metadata":"s"})",
       "`collection_metadata`: invalid type: string \"s\", expected struct CollectionMetadata"},
      {"mt.note_quota", R"({"spent":true,"reset_in_s":-1})", "invalid value: integer `-1`, expected u64"},
      {"mt.note_quota", R"({"reset_in_s":5})", "missing field `spent`"},
      {"mt.set_quota_hold", R"({"modalities":[]})", "modalities: the hold cannot be switched off"},
      {"mt.set_quota_hold", R"({"modalities":["typed"]})", "modalities: must include \"voice\""},
      {"mt.set_quota_hold", R"({"modalities":["voice","chat","x"]})", "modalities: unknown modality 'chat'"},
      {"mt.set_quota_hold", R"({"modalities":["voice",1]})", "invalid type: integer `1`, expected a string"},
      {"mt.offline_status", R"({"refresh":null})", "invalid type: null, expected a boolean"},
      {"mt.websocket_set_enabled", R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"mt.websocket_set_enabled", "{}", "missing field `enabled`"},
      {"mt.apple_pair_status", R"({"source":" ","target":"en"})", "`source` and `target` must be language codes"},
      {"text.prepare_pair", R"({"source":"en"})", "missing field `target`"},
      {"mt.init", R"({"force":true})", "unknown field `force`: this operation takes no arguments"},
      {"mt.pairs", R"(["en","de"])", "arguments must be a JSON object, not an array"},
      {"mt.pairs", "{}", "missing field `pairs`"},
      {"mt.pairs", R"({"pairs":{"source":"en","target":"de"}})", "invalid type: map, expected a sequence"},
      {"mt.pairs", R"({"pairs":[{"source":"en","target":7}]})", "invalid type: integer `7`, expected a string"},
      {"mt.pairs", R"({"pairs":[{"source":"en"}]})", "missing field `target`"},
      {"mt.pairs", R"({"pairs":[{"source":"en","target":"de","lane":"mic"}]})", "unknown field `lane`, expected `source` or `target`"},
      {"mt.pairs", R"({"pairs":[{"source":"en","target":"de"},{"source":")" + std::string(36, 'e') + R"(","target":"de"}]})",
       "`pairs[1].source` is 36 bytes; a language code is at most 35"},
      {"mt.pairs", R"({"pairs":[{"source":"de","target":" Auto "}]})", "`pairs[0].target` must name a language"},
      {"mt.pairs", R"({"pairs":[{"source":"de","target":""}]})", "`pairs[0].target` must name a language"},
      {"mt.pairs", seventeen_pairs, "`pairs` holds 17 pairs; at most 16"},
  };
  // The arguments are parsed from text, so they take the same form as a caller's JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    EXPECT_EQ(failed(c.op, Value::parse(c.args)), invalid(c.message));
  }
  EXPECT_TRUE(cloud->asked.empty());
  // The list includes "mt.init" with an unknown field; it must be turned down before a router is
  // built.
  EXPECT_EQ(routers_built, 0);
}

// ---- "mt.translate" ----

TEST_F(MtFixture, TranslatesThroughTheCloudWithTheRequestAsGiven) {
  cloud->translations.push_back(CloudText{"[es] hola", false});
  // {"extra":{"k":"…"}} of exactly 4096 bytes passes the size check.
  const std::string fill(4096 - 18, 'y');
  // 4096 - 18 = 4078 filler bytes: the largest metadata that is allowed, next to the 5000 refused
  // in the test before. `ocr_trigger` is given as a map with one key and a null value, the second
  // accepted form of a variant beside the plain string.
  const Value args = {{"text", "hello"},
                      {"targetLang", "es"},
                      {"modality", "ocr"},
                      {"ocr_trigger", {{"manual", nullptr}}},
                      {"collection_metadata", {{"extra", {{"k", fill}}}}}};
  const Value reply = Value::parse(ok("mt.translate", args));
  EXPECT_EQ(reply["translatedText"], "[es] hola");
  // No source language was given, so there is none to echo. The cloud is asked with the hint
  // "auto" instead, as checked below.
  EXPECT_EQ(reply["detectedLanguage"], nullptr);
  EXPECT_EQ(reply["actualTargetLanguage"], "es");
  // The latency is a measured time, so its type is checked and not its value.
  EXPECT_TRUE(reply["latencyMs"].is_number_unsigned());

  ASSERT_EQ(cloud->asked.size(), 1u);
  const km::CloudArgs& asked = cloud->asked[0];
  EXPECT_EQ(asked.text, "hello");
  EXPECT_EQ(asked.source_hint, "auto");
  EXPECT_EQ(asked.target, "es");
  // The manual trigger arrives as the `true` of the OCR modality; losing it on the way would leave
  // the reply unchanged and be noticed here alone.
  EXPECT_EQ(asked.modality, km::CloudModality::ocr(true));
  ASSERT_NE(asked.collection_metadata, nullptr);
  ASSERT_TRUE(asked.collection_metadata->extra.has_value());
  // The metadata arrives with its whole filler, so passing the size check does not mean being cut
  // to size.
  EXPECT_EQ(asked.collection_metadata->extra->at("k"), fill);
}

TEST_F(MtFixture, ReplyKeysComeInByteOrderAndTheDeclaredSourceIsEchoed) {
  cloud->translations.push_back(CloudText{"hola", false});
  const std::string text = ok("mt.translate", {{"text", "hi"}, {"sourceLang", "en"}, {"target_lang", "es"}});
  // The latency sits in the middle of the text and changes from run to run, so the parts before
  // and after it are compared separately. `rfind` with position 0 looks at the start alone and
  // works as a "starts with".
  EXPECT_EQ(text.rfind(R"({"actualTargetLanguage":"es","detectedLanguage":"en","latencyMs":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"translatedText":"hola"})"), std::string::npos) << text;
  EXPECT_EQ(cloud->asked.at(0).modality, km::CloudModality::typed());
  // Without metadata in the arguments the request carries a null pointer, not an empty object.
  EXPECT_EQ(cloud->asked.at(0).collection_metadata, nullptr);
}

TEST_F(MtFixture, ChineseScriptOfTheTarget) {
  // The same simplified text is queued twice and differs in the flag alone. For the target zh-TW
  // the first answer is turned into traditional characters; the second is marked as final and must
  // come back untouched.
  cloud->translations.push_back(CloudText{"汉语", false});
  cloud->translations.push_back(CloudText{"汉语", true});
  const Value args = {{"text", "Chinese"}, {"target_lang", "zh-TW"}};
  EXPECT_EQ(Value::parse(ok("mt.translate", args))["translatedText"], "漢語");
  // An answer that is final as it is keeps its script.
  EXPECT_EQ(Value::parse(ok("mt.translate", args))["translatedText"], "汉语");
}

TEST_F(MtFixture, SameLanguageIsAnsweredWithoutTheCloud) {
  struct Case {
    const char* source;
    const char* target;
    const char* text;
    const char* expected;
  };
  // Languages are compared without regard to case, so "EN" to "en" returns the text as it is.
  // Between the Chinese codes the script is converted on the spot: to traditional for zh-TW, to
  // simplified for plain zh.
  const std::vector<Case> cases = {
      {"EN", "en", "hello", "hello"},
      {"zh-CN", "zh-TW", "汉语", "漢語"},
      {"zh-TW", "zh", "漢語", "汉语"},
  };
  // With the cloud not configured and the network forced off, an attempt to translate by the usual
  // way would fail, so a correct reply proves that neither was needed.
  cloud->is_configured = false;
  monitor->set_force_offline(true);  // no network needed either
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Value reply =
        Value::parse(ok("mt.translate", {{"text", c.text}, {"sourceLang", c.source}, {"targetLang", c.target}}));
    EXPECT_EQ(reply["translatedText"], c.expected);
    // The codes are echoed as the caller wrote them, "EN" included, although the comparison
    // ignores their case.
    EXPECT_EQ(reply["detectedLanguage"], c.source);
    EXPECT_EQ(reply["actualTargetLanguage"], c.target);
  }
  EXPECT_TRUE(cloud->asked.empty());
}

TEST_F(MtFixture, OfflineAndNotConfiguredStopBeforeTheCloud) {
  // This answer must stay in the queue. Were the cloud reached, the operation would succeed with
  // "never" and `failed` would report it.
  cloud->translations.push_back(CloudText{"never", false});
  const Value args = {{"text", "hi"}, {"target_lang", "ja"}, {"source_lang", "AUTO"}};
  monitor->set_force_offline(true);
  EXPECT_EQ(failed("mt.translate", args),
            R"({"code":"engine","message":"mt_error.offline","detail":{"ui_token":"offline"}})");
  // No router exists yet, so the offline status has to come from the engine's own monitor.
  EXPECT_EQ(ok("mt.offline_status"),
            R"({"asrReady":true,"isOffline":true,"level":"transcription_only","localMtReady":false,)"
            R"("reason":"network_unavailable"})");
  EXPECT_EQ(ok("mt.force_offline"), "true");

  monitor->set_force_offline(false);
  cloud->is_configured = false;
  EXPECT_EQ(failed("mt.translate", args),
            R"({"code":"engine","message":"mt_error.not_configured","detail":{"ui_token":"not_configured"}})");
  EXPECT_TRUE(cloud->asked.empty());
  // Back online, and the reply drops the `reason` key altogether instead of setting it to null.
  // That the cloud is not configured does not count as being offline.
  EXPECT_EQ(ok("mt.offline_status", {{"refresh", false}}),
            R"({"asrReady":true,"isOffline":false,"level":"full","localMtReady":false})");
  EXPECT_EQ(ok("mt.force_offline"), "false");
}

TEST_F(MtFixture, EveryFailureKindMapsToItsTranslationErrorCode) {
  using C = km::CloudMtError;
  using M = km::MtError;
  struct Case {
    TranslateFailure failure;
    const char* word;
    std::optional<std::string> code;
  };
  // Three groups need care. Refusals go by their HTTP status, 401 and 410 to the sign-in error and
  // 403 and 404 to the unavailable service, and keep their code in the detail. A wrapped cloud
  // error is just text, so quota and rate limit are recognised by their wording while "Service
  // unavailable" falls back to a plain failure. A repetition is found inside a longer message,
  // even within the JSON body of a 500 answer.
  const std::vector<Case> cases = {
      {C::request_failed("connection refused"), "network_error", {}},
      {C(C::Kind::TokenBudgetExceeded), "quota_exceeded", {}},
      {C(C::Kind::ApiError, "bad"), "translation_failed", {}},
      {C(C::Kind::InvalidResponse, "not json"), "translation_failed", {}},
      {C::timeout(3), "timeout", {}},
      {C::rate_limited(30), "rate_limited", {}},
      {C::quota_exceeded("daily"), "quota_exceeded", {}},
      {C(C::Kind::ServiceUnavailable), "service_unavailable", {}},
      {C(C::Kind::NotAuthenticated), "not_authenticated", {}},
      {C::refused("account_closed", 401), "not_authenticated", "account_closed"},
      {C::refused("gone", 410), "not_authenticated", "gone"},
      {C::refused("region", 404), "service_unavailable", "region"},
      {C::refused("blocked", 403), "service_unavailable", "blocked"},
      {M(M::Kind::TranslationFailed, "x"), "translation_failed", {}},
      {M(M::Kind::TokenBudgetExceeded), "quota_exceeded", {}},
      {M(M::Kind::LocalMt, "x"), "translation_failed", {}},
      {M(M::Kind::CloudMt, C::quota_exceeded().text()), "quota_exceeded", {}},
      {M(M::Kind::CloudMt, C::rate_limited(5).text()), "rate_limited", {}},
      {M(M::Kind::CloudMt, "Service unavailable"), "translation_failed", {}},
      {M(M::Kind::GpuUnavailable), "service_unavailable", {}},
      {M(M::Kind::LocalNotInitialized), "service_unavailable", {}},
      {M(M::Kind::QuotaExhausted), "quota_exceeded", {}},
      {M(M::Kind::ServiceUnavailable), "service_unavailable", {}},
      {M(M::Kind::LocalFallbackUnavailable), "service_unavailable", {}},
      {M(M::Kind::RepeatedItself), "repeated_itself", {}},
      {M(M::Kind::LocalMt, "Decoding failed: The translation repeated itself"), "repeated_itself", {}},
      {C(C::Kind::ApiError, "500 Internal Server Error: {\"detail\":{\"code\":\"TRANSLATION_FAILED\",\"message\":"
                    "\"The translation repeated itself\"}}"),
       "repeated_itself", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(failure_text(c.failure));
    cloud->translations.push_back(std::unexpected(c.failure));
    // The word appears twice, in the message after "mt_error." and as the token for the interface.
    // The `code` key is added for refusals alone, so the comparison fails if another kind of error
    // grows one.
    Value expected = {{"code", "engine"},
                      {"message", std::string("mt_error.") + c.word},
                      {"detail", {{"ui_token", c.word}}}};
    if (c.code) expected["detail"]["code"] = *c.code;
    EXPECT_EQ(Value::parse(failed("mt.translate", {{"text", "hi"}, {"target_lang", "ja"}})), expected);
  }
}

// The service's answer that says a phrase over and over where the typed line does not is no
// translation; a line that says it three times itself gets it back so.
TEST_F(MtFixture, AnAnswerThatRepeatsAPhraseMoreThanTheLineIsRefused) {
  // The cloud reports success here, so the refusal has to come from comparing the answer with the
  // line. "Symbiose der" occurs three times in a row in the answer, while "Fall back!" repeats
  // nothing.
  cloud->translations.push_back(CloudText{"Symbiose der Symbiose der Symbiose der Symbiose", false});
  EXPECT_EQ(Value::parse(failed("mt.translate", {{"text", "Fall back!"}, {"target_lang", "de"}})),
            Value({{"code", "engine"},
                   {"message", "mt_error.repeated_itself"},
                   {"detail", {{"ui_token", "repeated_itself"}}}}));
  // Again a word three times over, but the line itself says "go" three times, so the answer passes
  // unchanged.
  cloud->translations.push_back(CloudText{"Los, los, los!", false});
  EXPECT_EQ(Value::parse(ok("mt.translate", {{"text", "Go go go!"}, {"target_lang", "de"}}))["translatedText"],
            "Los, los, los!");
}

// ---- router slot, offline state, health ----

TEST_F(MtFixture, InitBuildsTheRouterOnce) {
  EXPECT_EQ(ok("mt.init"), R"({"created":true})");
  // An empty object counts as no arguments, just like null. The second call succeeds and says that
  // nothing was created, so calling it again does no harm to a router in use.
  EXPECT_EQ(ok("mt.init", Value::object()), R"({"created":false})");
  EXPECT_EQ(routers_built, 1);
}

TEST_F(MtFixture, OfflineStatusWithARouterFollowsItsReachability) {
  struct Case {
    RouterReachability facts;
    const char* reply;
  };
  // Read against the replies, a false first fact means the network is gone, and a true first fact
  // with a true second one means the open breaker. The third fact raises the level back to full in
  // the fourth row; in the second row, which is online, it leaves `localMtReady` at false.
  const std::vector<Case> cases = {
      {{true, false, false}, R"({"asrReady":true,"isOffline":false,"level":"full","localMtReady":false})"},
      {{true, false, true}, R"({"asrReady":true,"isOffline":false,"level":"full","localMtReady":false})"},
      {{false, false, false},
       R"({"asrReady":true,"isOffline":true,"level":"transcription_only","localMtReady":false,)"
       R"("reason":"network_unavailable"})"},
      {{false, true, true},
       R"({"asrReady":true,"isOffline":true,"level":"full","localMtReady":true,"reason":"network_unavailable"})"},
      {{true, true, false},
       R"({"asrReady":true,"isOffline":true,"level":"transcription_only","localMtReady":false,)"
       R"("reason":"circuit_breaker_open"})"},
  };
  with_router(false);
  monitor->set_force_offline(true);  // the router's own view counts, not the engine's monitor
  for (const auto& c : cases) {
    // The facts change under one and the same router, so a reply that had been kept from an
    // earlier call would fail the next row.
    router->facts = c.facts;
    EXPECT_EQ(ok("mt.offline_status"), c.reply);
  }
}

TEST_F(MtFixture, HealthProbeRetriesOnlyTransientFailuresWithALongerLimit) {
  // The probe counts as available with the status "OK"; the "degraded" answer further down is a
  // successful call and still gives false.
  cloud->health.push_back(HealthAnswer{"OK", std::nullopt});
  EXPECT_EQ(ok("mt.cloud_health"), R"({"available":true,"error":null,"message":null,"status":"OK"})");

  // A failed request is worth a second try, so two entries are queued and the reply shows the
  // second one. The first failure leaves no trace in `error`.
  cloud->health.push_back(std::unexpected(km::CloudMtError::request_failed("reset")));
  cloud->health.push_back(HealthAnswer{"degraded", "slow"});
  EXPECT_EQ(ok("mt.cloud_health"), R"({"available":false,"error":null,"message":"slow","status":"degraded"})");

  // A missing sign-in does not go away by asking again. One entry is queued because no retry may
  // follow.
  cloud->health.push_back(std::unexpected(km::CloudMtError(km::CloudMtError::Kind::NotAuthenticated)));
  EXPECT_EQ(ok("mt.cloud_health"),
            R"({"available":false,"error":"Not authenticated","message":null,"status":null})");

  // The three probes in one list: 3 s, then 3 s with a retry at 12 s, then 3 s. A fifth entry
  // would mean that the sign-in error had been retried.
  EXPECT_EQ(cloud->health_limits, (std::vector<milliseconds>{milliseconds(3000), milliseconds(3000),
                                                             milliseconds(12000), milliseconds(3000)}));
}

// ---- quota hold ----

TEST_F(MtFixture, QuotaNotesAndHeldModalities) {
  // No hold has been entered yet. Neither a note that the quota is not spent nor a spent one
  // without a reset time makes the reply say held.
  EXPECT_EQ(ok("mt.note_quota", {{"spent", false}}), R"({"held":false})");
  EXPECT_EQ(ok("mt.note_quota", {{"spent", true}, {"reset_in_s", nullptr}}), R"({"held":false})");
  // The very object the operations use, so entering a hold here shows in their replies and their
  // changes can be read back from it.
  auto& quota = *engine->mt()->quota;
  quota.enter(std::nullopt);
  EXPECT_EQ(ok("mt.note_quota", {{"spent", true}, {"reset_in_s", 60}}), R"({"held":true})");
  // A note that the quota is no longer spent ends the hold at once, without waiting for the 60
  // seconds to pass.
  EXPECT_EQ(ok("mt.note_quota", {{"spent", false}}), R"({"held":false})");

  // The list is treated as a set: "ocr" given twice is kept once, and the reply has an order of
  // its own with "voice" first, whatever the order of the arguments.
  EXPECT_EQ(ok("mt.set_quota_hold", {{"modalities", {"ocr", "voice", "ocr"}}}), R"({"modalities":["voice","ocr"]})");
  EXPECT_TRUE(quota.covers_ocr());
  EXPECT_FALSE(quota.covers_typed());
}

// ---- on-device language pairs ----

TEST_F(MtFixture, LanguagePairsAskTheBridge) {
  // The status is a bare JSON string, which is why the expected text includes the quotes.
  EXPECT_EQ(ok("mt.apple_pair_status", {{"source", "en"}, {"target", "ja"}}), R"("installed")");
  bridge->status = PairAvailability::Unsupported;
  EXPECT_EQ(ok("mt.apple_pair_status", {{"source", "en"}, {"target", "ja"}}), R"("unsupported")");
  // The bridge still calls the pair unsupported at this point and the preparation succeeds all the
  // same, as its outcome comes from the bridge's own answer to the preparation.
  EXPECT_EQ(ok("text.prepare_pair", {{"source", "en"}, {"target", "ja"}}), "null");

  // Here the preparation goes by its other name, "mt.apple_prepare_pair". Both names lead to the
  // same call on the bridge, and the error's text becomes the message without a detail.
  bridge->prepared = std::unexpected(km::AppleTranslationError(km::AppleTranslationError::Kind::PrepareFailed, "en", "ja"));
  EXPECT_EQ(failed("mt.apple_prepare_pair", {{"source", "en"}, {"target", "ja"}}),
            R"({"code":"engine","message":"Apple Translation prepare failed for en->ja"})");
}

// ---- how each pair is translated ----

// The model folders of the data folder made here; a pair's status comes from them and the cloud.
TEST_F(MtFixture, PairsAnswerFromTheInstalledModelFoldersAndTheCloud) {
  auto tmp = *kavrel::testing::TempDir::create("kavrel-mt-pairs-op-");
  // The variable has to be set before the storage folders are worked out in the next line, and
  // stays set until the test ends. Set later, the folders would come from the real environment.
  const kavrel::testing::ScopedEnv data_home("XDG_DATA_HOME", tmp.path().string());
  const auto dirs = storage::storage_dirs(platform::PathEnv::from_process());
  // The on-device service as the engine makes it: its translator's folder and the one into English.
  km::LocalMtConfig local;
  // The paths are given to the service while the model folders do not exist yet. They are filled
  // further down without building the engine again, so the status must look at the disk when it is
  // asked.
  local.models.push_back({std::string(km::LocalMt::kMadladId), "out of English",
                          *storage::roles::resolve(dirs, "mt/madlad400-int4-awq"), "auto", "auto", 0});
  local.translator = std::make_shared<km::TranslatorSlot>();
  local.models.push_back({"t5-into-english", "into English", *storage::roles::resolve(dirs, "mt/t5-into-english"),
                          "auto", "en", 0, std::make_shared<km::TranslatorSlot>()});
  build(make_services(), std::make_shared<km::LocalMt>(std::move(local)));
  // Makes a folder look like an installed model: a configuration that names one task, such as
  // "translation_en_to_de", and three empty files. Empty files are enough because asking for a
  // status does not load the model. The check on the path comes before the first write, so nothing
  // is written outside the temporary folder.
  const auto model = [&](std::string_view role, std::string_view task) {
    const auto folder = storage::roles::resolve(dirs, role);
    ASSERT_TRUE(folder.has_value()) << role;
    ASSERT_TRUE(folder->string().starts_with(tmp.path().string())) << folder->string();
    kavrel::testing::write_file(*folder / "config.json",
                        std::string(R"({"model_type":"t5","task_specific_params":{"translation_)") + std::string(task) +
                            R"(":{"prefix":"translate: "}}})");
    for (const char* file : {"encoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json"})
      kavrel::testing::write_file(*folder / file, "");
  };
  // One pair out of English, one into it, one with the source left open and one whose two codes
  // differ by the region alone.
  const Value asked = {{"pairs",
                        {{{"source", "en"}, {"target", "de"}},
                         {{"source", "de"}, {"target", "en"}},
                         {{"source", "auto"}, {"target", "de"}},
                         {{"source", "de-DE"}, {"target", "de"}}}}};
  // Checks that the pairs come back in the order asked and with their codes unchanged, "de-DE"
  // included, and returns just the statuses for comparison.
  const auto statuses = [&] {
    std::vector<std::string> out;
    const Value reply = Value::parse(ok("mt.pairs", asked));
    for (std::size_t i = 0; i < reply["pairs"].size(); ++i) {
      EXPECT_EQ(reply["pairs"][i]["source"], asked["pairs"][i]["source"]);
      EXPECT_EQ(reply["pairs"][i]["target"], asked["pairs"][i]["target"]);
      out.push_back(reply["pairs"][i]["status"].get<std::string>());
    }
    return out;
  };
  using Statuses = std::vector<std::string>;

  cloud->is_configured = false;
  // No cloud and no model. The last two pairs do not depend on either: "auto" names no source to
  // look up, and de-DE to de is the same language. Their statuses stay the same through the whole
  // test.
  EXPECT_EQ(statuses(), (Statuses{"none", "none", "unknown", "same_language"}));
  cloud->is_configured = true;
  // "Untried" because the service is configured but has not been asked for anything in this test.
  EXPECT_EQ(statuses(), (Statuses{"service_untried", "service_untried", "unknown", "same_language"}));

  // Signed in, the service is asked first, a model here or not.
  model("mt/madlad400-int4-awq", "en_to_de");
  EXPECT_EQ(statuses(), (Statuses{"service_untried", "service_untried", "unknown", "same_language"}));
  monitor->set_force_offline(true);
  // With the service out of reach the installed model decides. Its configuration names en_to_de,
  // so the opposite direction has nothing to fall back on until the second model is added.
  EXPECT_EQ(statuses(), (Statuses{"on_device", "none", "unknown", "same_language"}));
  model("mt/t5-into-english", "de_to_en");
  EXPECT_EQ(statuses(), (Statuses{"on_device", "on_device", "unknown", "same_language"}));
  EXPECT_EQ(ok("mt.pairs", {{"pairs", Value::array()}}), R"({"pairs":[]})");
  // Six status requests and not one translation: the answers come from what is known here, without
  // a trial call to the service.
  EXPECT_TRUE(cloud->asked.empty());
}

// ---- the translation WebSocket ----

TEST_F(MtFixture, WebSocketOperationsBeforeInit) {
  // Without a router the operations split in two. Those that report a state or follow the account
  // answer with a harmless "no", since a sign-in or sign-out may come before the router; those
  // that act on the socket itself fail with "not_ready".
  EXPECT_EQ(ok("mt.websocket_status"),
            R"({"circuitState":"closed","connected":false,"enabled":false,"status":"disconnected"})");
  EXPECT_EQ(ok("mt.account_connect"), R"({"client":false,"connected":false,"error":null,"router":false})");
  EXPECT_EQ(ok("mt.account_disconnect"), R"({"disconnected":false})");
  EXPECT_EQ(ok("mt.websocket_reconnect"), R"({"reconnected":false})");
  EXPECT_EQ(ok("mt.websocket_session"), "null");
  const std::string no_router = R"({"code":"not_ready","message":"MT router not initialized"})";
  EXPECT_EQ(failed("mt.websocket_connect"), no_router);
  EXPECT_EQ(failed("mt.websocket_disconnect"), no_router);
  EXPECT_EQ(failed("mt.websocket_set_enabled", {{"enabled", true}}), no_router);
  EXPECT_EQ(failed("mt.websocket_reset_circuit"), no_router);
}

TEST_F(MtFixture, WebSocketOperationsWithARouterWithoutClient) {
  with_router(false);
  // A router without a client is a different failure from no router: the code changes from
  // "not_ready" to "engine", so a caller can tell that another "mt.init" would not help.
  const std::string no_client = R"({"code":"engine","message":"WebSocket client not available"})";
  EXPECT_EQ(failed("mt.websocket_connect"), no_client);
  EXPECT_EQ(failed("mt.websocket_disconnect"), no_client);
  EXPECT_EQ(ok("mt.websocket_reconnect"), R"({"reconnected":false})");
  EXPECT_EQ(ok("mt.account_disconnect"), R"({"disconnected":false})");
  EXPECT_EQ(ok("mt.account_connect"), R"({"client":false,"connected":false,"error":null,"router":true})");
  // The circuit is now the scripted router's and reads "open", where the same call without a
  // router gave "closed".
  EXPECT_EQ(ok("mt.websocket_status"),
            R"({"circuitState":"open","connected":false,"enabled":false,"status":"disconnected"})");

  EXPECT_EQ(ok("mt.websocket_set_enabled", {{"enabled", true}}), "null");
  // Switching on and resetting the circuit need the router alone, so both work although no client
  // exists.
  EXPECT_EQ(router->enabled, true);
  EXPECT_EQ(ok("mt.websocket_reset_circuit"), "null");
  EXPECT_EQ(router->resets, 1);
  EXPECT_EQ(Value::parse(ok("mt.websocket_status"))["circuitState"], "closed");
}

TEST_F(MtFixture, WebSocketSessionWithAClient) {
  with_router(true);
  // The same failure is reported in two ways. Connecting for the account succeeds as an operation
  // and carries the error inside its reply, while a reconnect that fails is an error of the
  // operation.
  socket->connect_result = std::unexpected(km::WebSocketError(km::WebSocketError::Kind::TokenExpired));
  EXPECT_EQ(ok("mt.account_connect"),
            R"({"client":true,"connected":false,"error":"Token expired","router":true})");
  EXPECT_EQ(router->monitor_handed, 1);
  EXPECT_EQ(failed("mt.websocket_reconnect"),
            R"({"code":"engine","message":"WebSocket reconnect failed: Token expired"})");

  socket->connect_result = {};
  // Set by hand, as the scripted connect leaves the state alone; the status and the `connected`
  // key below read this field.
  socket->current = WsState::Connected;
  socket->session = Value{{"sessionId", "s-9"}, {"tier", "pro"}};
  EXPECT_EQ(ok("mt.account_connect"), R"({"client":true,"connected":true,"error":null,"router":true})");
  EXPECT_EQ(ok("mt.websocket_reconnect"), R"({"reconnected":true})");
  EXPECT_EQ(ok("mt.websocket_status"),
            R"({"circuitState":"open","connected":true,"enabled":false,"status":"connected"})");
  EXPECT_EQ(ok("mt.websocket_session"), R"({"sessionId":"s-9","tier":"pro"})");
  EXPECT_EQ(ok("mt.account_disconnect"), R"({"disconnected":true})");
  // Traced through the calls above: the first account connect gives "connect", the failed
  // reconnect "disconnect, connect", the second account connect "connect", the good reconnect
  // "disconnect, connect" and the account disconnect the last entry. A reconnect thus closes the
  // old session first, and does so even when the new one then fails.
  EXPECT_EQ(socket->calls, (std::vector<std::string>{"connect", "disconnect", "connect", "connect", "disconnect",
                                                     "connect", "disconnect"}));
  // The name is written in lower case as one word, without a separator.
  socket->current = WsState::LocalFallback;
  EXPECT_EQ(Value::parse(ok("mt.websocket_status"))["status"], "localfallback");
}

// A sign-in went through the service, so it answers: lines held back while it did not, and its
// open breaker, ask it again from the sign-in on, with no probe awaited.
TEST_F(MtFixture, ASignInTellsTheServiceMemoryThatTheServiceAnswers) {
  // The test and the services share this one object, so what the sign-in changes can be read here.
  // The provider has to be set before `build`, as the services are handed over there.
  auto health = std::make_shared<km::ServiceHealth>(std::make_shared<host::ManualTime>(1'700'000'000));
  auto services = make_services();
  services->service_health = [health] { return health; };
  build(std::move(services));
  with_router(false);
  std::vector<bool> told;
  // The returned value is kept because the listening hangs on it. `told` is declared first and so
  // outlives it, which matters as the callback writes to it by reference.
  auto listening = km::ServiceHealth::listen([&told](bool answering) { told.push_back(answering); });
  health->live_line_unanswered();
  auto breaker = health->http_breaker();
  // Five failures in a row open the breaker. The two assertions after it make sure that the
  // sign-in really has something to undo.
  for (int i = 0; i < 5; ++i) breaker.record_failure();
  ASSERT_EQ(breaker.snapshot().circuit, km::Circuit::Open);
  ASSERT_FALSE(health->answering());

  // The reply says that nothing is connected, for there is no client, and the service still counts
  // as answering afterwards: the sign-in itself is the evidence, not the socket.
  EXPECT_EQ(ok("mt.account_connect"), R"({"client":false,"connected":false,"error":null,"router":true})");
  EXPECT_TRUE(health->answering());
  EXPECT_EQ(breaker.snapshot().circuit, km::Circuit::Closed);
  // One false and one true: the unanswered line and the breaker's failures together tell the
  // listener once, and the sign-in tells it once more. Changes are passed on, not each event.
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  // Signed in again while it answers: nothing changes and nobody is told.
  EXPECT_EQ(ok("mt.account_connect"), R"({"client":false,"connected":false,"error":null,"router":true})");
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
}

TEST_F(MtFixture, ConnectOnDemandRepliesAtOnceAndConnectsInTheBackground) {
  with_router(true);
  // The future is taken before the operation starts, so the test holds it whichever comes first,
  // the reply or the connect.
  auto background = socket->connected_in_background.get_future();
  EXPECT_EQ(ok("mt.websocket_connect"), "null");
  // The connect runs on a worker of the runtime after the reply. The wait is bounded, so a connect
  // that never comes fails the test instead of hanging it, and the count below is read once the
  // connect has begun.
  ASSERT_EQ(background.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(router->monitor_handed, 1);
}

// ---- the production faces ----

TEST_F(MtFixture, ProductionFacesAnswerNotAvailable) {
  // Replaces the scripted services with the production ones; `monitor` now belongs to the new
  // engine, which is why forcing it offline further down has an effect.
  build(production_mt_services());
  EXPECT_EQ(failed("mt.translate", {{"text", "hi"}, {"target_lang", "ja"}}),
            R"({"code":"engine","message":"mt_error.not_configured","detail":{"ui_token":"not_configured"}})");
  // The probe itself succeeds and carries the failure as data, unlike the translation above, which
  // fails with an error.
  EXPECT_EQ(Value::parse(ok("mt.cloud_health"))["error"], "Service unavailable");
  EXPECT_EQ(Value::parse(failed("mt.apple_pair_status", {{"source", "en"}, {"target", "ja"}}))["message"],
            km::AppleTranslationError(km::AppleTranslationError::Kind::NotAvailable).text());
  // The production router is built but brings no client, so connecting gives the same answer as
  // the scripted router without one.
  EXPECT_EQ(ok("mt.init"), R"({"created":true})");
  EXPECT_EQ(failed("mt.websocket_connect"), R"({"code":"engine","message":"WebSocket client not available"})");
  EXPECT_EQ(ok("mt.offline_status"), R"({"asrReady":true,"isOffline":false,"level":"full","localMtReady":false})");
  // Here a router exists and the forced state shows in its answer, so the production router takes
  // its view of the network from the engine's monitor. The scripted one answers from its own facts
  // instead.
  monitor->set_force_offline(true);
  EXPECT_EQ(Value::parse(ok("mt.offline_status"))["reason"], "network_unavailable");
}

}  // namespace
}  // namespace kavrel::ops::mt
