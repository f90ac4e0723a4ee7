// The translation router against scripted back ends on scripted time.

#include "engine/mt/router/router.h"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/host/network_monitor.h"
#include "engine/host/time_source.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/mt/router_fixture.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
using test::ScriptedCloud;
using test::ScriptedLocal;
using Outcome = test::RouterFixture::Outcome;
using CloudKind = CloudMtError::Kind;

CloudTranslation answer(std::string text, std::optional<std::string> mode = std::nullopt,
                        std::optional<std::string> domain = std::nullopt,
                        std::optional<float> confidence = std::nullopt) {
  return CloudTranslation{std::move(text), std::move(mode), std::move(domain), std::nullopt, std::nullopt, confidence};
}

using RouterTest = test::RouterFixture;

TEST_F(RouterTest, FreshRouterSendsToTheCloudAndPassesTheRequestThrough) {
  auto router = make_router();
  router->set_local(local);  // Cloud mode ignores the model
  EXPECT_EQ(router->mode(), MtMode::Cloud);
  cloud->push(answer("hola amigo", "llm", "gaming:chess"));
  cloud->push(answer("plain"));
  cloud->delay = 120ms;

  TranslationRequest req = request("hello friend");
  req.domain = TranslationDomain{"gaming", "chess"};
  req.hotwords = Hotwords{{"gg", "bien jugado"}};
  req.kind = RequestKind::interim(3);
  req.modality = CloudModality::ocr(true);
  Outcome first = run(*router, req);
  ASSERT_TRUE(first) << first.error().text();
  TranslationResult want;
  want.text = "hola amigo";
  want.processing_mode = "llm";
  want.domain_used = "gaming:chess";
  want.tokens = 3;  // 10 bytes
  want.latency_ms = 120;
  want.cloud = true;
  // The service said nothing of its sureness: the two texts alone say it.
  want.confidence = 1.0F;
  want.confidence_method = "length+repeats+unsaid_profanity";
  EXPECT_EQ(*first, want);

  const CloudArgs sent = cloud->calls().at(0);
  EXPECT_EQ(sent.text, "hello friend");
  EXPECT_EQ(sent.source_hint, "en");
  EXPECT_EQ(sent.target, "es");
  EXPECT_EQ(sent.domain, req.domain);
  EXPECT_EQ(sent.hotwords, req.hotwords);
  EXPECT_EQ(sent.kind, req.kind);
  EXPECT_EQ(sent.modality, req.modality);

  Outcome second = run(*router);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->processing_mode, "cloud");
  EXPECT_EQ(second->domain_used, std::nullopt);
  EXPECT_EQ(local->calls(), 0);

  const RouterStats stats = router->stats();
  EXPECT_EQ(stats.total_requests, 2u);
  EXPECT_EQ(stats.cloud_requests, 2u);
  EXPECT_EQ(stats.local_requests, 0u);
  EXPECT_EQ(stats.cloud_tokens, 3u + 2u);
  EXPECT_EQ(stats.total_latency_ms, 240u);
}

TEST_F(RouterTest, CloudModeFailuresNeitherTripTheBreakerNorFallBack) {
  auto router = make_router();
  router->set_local(local);
  cloud->push_failures(CloudMtError(CloudKind::ServiceUnavailable), 6);
  for (int i = 0; i < 6; ++i) {
    Outcome got = run(*router);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
  }
  EXPECT_EQ(router->http_breaker().snapshot().circuit, Circuit::Closed);
  EXPECT_EQ(router->http_breaker().snapshot().failure_count, 0u);
  EXPECT_EQ(local->calls(), 0);
  EXPECT_EQ(router->stats(), RouterStats{});  // errors are not counted
}

// One failed cloud answer in CloudFirst, with and without a model.
struct FallbackRow {
  const char* name;
  CloudMtError error;
  bool breaker_failure;
  // With a model: the fallback's reason, or the error text when the request ends without one.
  std::optional<FallbackReason> reason;
  std::string ended_with_model;
  std::string without_model;
};

void PrintTo(const FallbackRow& row, std::ostream* os) { *os << row.name; }

class FallbackTable : public RouterTest, public ::testing::WithParamInterface<FallbackRow> {};

TEST_P(FallbackTable, MapsTheCloudErrorToItsPolicy) {
  const FallbackRow& row = GetParam();
  for (bool with_model : {true, false}) {
    SCOPED_TRACE(with_model ? "with a model" : "without a model");
    auto router = make_router();
    router->set_mode(MtMode::CloudFirst);
    auto model = std::make_shared<ScriptedLocal>();
    if (with_model) router->set_local(model);
    cloud->push(std::unexpected(row.error));
    Outcome got = run(*router);
    EXPECT_EQ(router->http_breaker().snapshot().failure_count, row.breaker_failure ? 1u : 0u);
    if (with_model && row.reason) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->text, "local(es):hello");
      EXPECT_EQ(got->processing_mode, "local");
      EXPECT_FALSE(got->cloud);
      EXPECT_TRUE(got->fallback_used);
      EXPECT_EQ(got->fallback_reason, row.reason);
      EXPECT_EQ(router->stats().local_requests, 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), with_model ? row.ended_with_model : row.without_model);
    }
    EXPECT_EQ(model->calls(), with_model && row.reason ? 1 : 0);
  }
}

const std::string kNoFallback = "Local fallback not available: Local MT not initialized";
const std::string kQuotaText = "Quota exhausted: Translation quota exhausted [mt:quota_exceeded]";

INSTANTIATE_TEST_SUITE_P(
    Router, FallbackTable,
    ::testing::Values(
        // Unreachable, with nothing here for the pair: the line waits for the service, saying why.
        FallbackRow{"RequestFailed", CloudMtError::request_failed("reset"), true, FallbackReason::NetworkError, "",
                    "Cloud MT error: HTTP request failed: reset"},
        FallbackRow{"TokenBudget", CloudMtError(CloudKind::TokenBudgetExceeded), true, FallbackReason::QuotaExhausted,
                    "", kQuotaText},
        FallbackRow{"ApiError", CloudMtError(CloudKind::ApiError, "bad"), true, FallbackReason::NetworkError, "",
                    kNoFallback},
        FallbackRow{"InvalidResponse", CloudMtError(CloudKind::InvalidResponse, "x"), true,
                    FallbackReason::NetworkError, "", kNoFallback},
        FallbackRow{"NotAuthenticated", CloudMtError(CloudKind::NotAuthenticated), true, FallbackReason::NetworkError,
                    "", kNoFallback},
        FallbackRow{"ServiceUnavailable", CloudMtError(CloudKind::ServiceUnavailable), true,
                    FallbackReason::ServiceUnavailable, "", "Cloud MT error: Service unavailable"},
        FallbackRow{"Quota", CloudMtError::quota_exceeded("day", "q1"), false, FallbackReason::QuotaExhausted, "",
                    kQuotaText},
        FallbackRow{"Refused503", CloudMtError::refused("maintenance", 503), false,
                    FallbackReason::ServiceUnavailable, "",
                    "Cloud MT error: Translation unavailable: maintenance [mt:refused:maintenance]"},
        FallbackRow{"Refused404", CloudMtError::refused("gone", 404), false, FallbackReason::ServiceUnavailable, "",
                    kNoFallback},
        FallbackRow{"Refused402", CloudMtError::refused("payment", 402), false, std::nullopt,
                    "Cloud MT error: Translation unavailable: payment [mt:refused:payment]",
                    "Cloud MT error: Translation unavailable: payment [mt:refused:payment]"},
        FallbackRow{"Timeout", CloudMtError::timeout(3), true, std::nullopt,
                    "Cloud MT error: Request timed out: Timeout after 3 retries",
                    "Cloud MT error: Request timed out: Timeout after 3 retries"},
        FallbackRow{"RateLimited", CloudMtError::rate_limited(5), true, std::nullopt,
                    "Cloud MT error: Rate limit exceeded: Rate limited, retry after 5s [mt:rate_limited]",
                    "Cloud MT error: Rate limit exceeded: Rate limited, retry after 5s [mt:rate_limited]"}),
    [](const ::testing::TestParamInfo<FallbackRow>& info) { return std::string(info.param.name); });

// A live line (speech, a typed line, a chat line) gives the cloud a live line's time while this
// computer translates its pair, and its time-out is translated here; every other request keeps
// the cloud's own time and the rule that a time-out is not served locally.
struct LiveRow {
  const char* name;
  bool live;
  bool with_model;
  bool serves_pair;
  bool limited;  // the cloud was given kLiveCloudTime and told a fallback stands by
};

class LiveLineTable : public test::RouterFixture, public ::testing::WithParamInterface<LiveRow> {};

TEST_P(LiveLineTable, ATimeOutIsServedHereOnlyForALiveLineWhosePairThisComputerTranslates) {
  const LiveRow& row = GetParam();
  auto router = make_router();
  router->set_mode(MtMode::CloudFirst);
  if (row.with_model) router->set_local(local);
  local->serves_pair = row.serves_pair;
  cloud->push(std::unexpected(CloudMtError::timeout(0)));
  TranslationRequest req = request("hello");
  req.live = row.live;
  Outcome got = run(*router, req);

  const CloudArgs sent = cloud->calls().at(0);
  EXPECT_EQ(sent.time_limit, row.limited ? std::optional(kLiveCloudTime) : std::nullopt);
  EXPECT_EQ(sent.fallback_ready, row.with_model && row.serves_pair);
  if (row.limited) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text, "local(es):hello");
    EXPECT_EQ(got->fallback_reason, FallbackReason::Timeout);
    EXPECT_TRUE(got->fallback_used);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Cloud MT error: Request timed out: Timeout after 0 retries");
    EXPECT_EQ(local->calls(), 0);
  }
  // Counted as the service's failure either way.
  EXPECT_EQ(router->http_breaker().snapshot().failure_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Router, LiveLineTable,
                         ::testing::Values(LiveRow{"LiveWithItsPairHere", true, true, true, true},
                                           LiveRow{"NotLive", false, true, true, false},
                                           LiveRow{"LiveWithoutItsPairHere", true, true, false, false},
                                           LiveRow{"LiveWithoutAModel", true, false, true, false}),
                         [](const ::testing::TestParamInfo<LiveRow>& info) { return std::string(info.param.name); });

TEST_F(RouterTest, EventWordsNameEveryFallbackReason) {
  const std::vector<std::pair<FallbackReason, std::string_view>> words{
      {FallbackReason::ServiceUnavailable, "service_unavailable"}, {FallbackReason::Timeout, "timeout"},
      {FallbackReason::CircuitOpen, "circuit_open"},               {FallbackReason::RateLimited, "rate_limited"},
      {FallbackReason::NetworkError, "network_error"},             {FallbackReason::QuotaExhausted, "quota_exhausted"},
      {FallbackReason::UserForced, "user_forced"}};
  for (const auto& [reason, word] : words) EXPECT_EQ(event_word(reason), word);
}

// Which failures say that the service cannot be reached (the lines then wait for it and the
// engine asks it again), and which are its own answer or nothing to do with its reachability.
TEST(UnreachableFailure, OnlyTheFailuresOfAServiceThatCannotBeReached) {
  const struct {
    const char* name;
    CloudMtError error;
    bool unreachable;
  } rows[] = {
      {"connection refused", CloudMtError(CloudKind::ServiceUnavailable), true},
      {"network error", CloudMtError::request_failed("reset"), true},
      {"unavailable (503)", CloudMtError::refused("maintenance", 503), true},
      {"server failure", CloudMtError(CloudKind::ApiError, "502 Bad Gateway: gateway"), true},
      {"its model failed on the text", CloudMtError(CloudKind::ApiError, "500 Internal Server Error: TRANSLATION_FAILED"), false},
      {"a pair it has no model for", CloudMtError(CloudKind::ApiError, "422 Unprocessable Entity: UNSUPPORTED_LANGUAGE_PAIR"), false},
      {"hung (a time-out)", CloudMtError::timeout(3), false},
      {"quota", CloudMtError::quota_exceeded("day", "q1"), false},
      {"not signed in", CloudMtError(CloudKind::NotAuthenticated), false},
      {"refused (402)", CloudMtError::refused("payment", 402), false},
  };
  for (const auto& row : rows) EXPECT_EQ(unreachable_failure(row.error), row.unreachable) << row.name;
}

TEST_F(RouterTest, CloudFirstLogsThePolicyItApplies) {
  auto router = make_router();
  router->set_mode(MtMode::CloudFirst);
  testing::CapturedLog log(log::Level::info);
  cloud->push(std::unexpected(CloudMtError::rate_limited(5)));
  (void)run(*router);
  EXPECT_TRUE(log.contains("HTTP Cloud MT failed (Rate limited, retry after 5s [mt:rate_limited]), checking fallback"));
  EXPECT_TRUE(log.contains("Cloud MT temporary error (RateLimited), not falling back to local"));

  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  (void)run(*router);
  EXPECT_TRUE(log.contains("Cloud MT cannot be reached and nothing here translates the pair: the line waits for the service"));

  router->set_local(local);
  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  (void)run(*router);
  EXPECT_TRUE(log.contains("Fallback to local MT successful (reason: ServiceUnavailable)"));

  // What the service sent with an error status is the caller's to show, never the log's.
  cloud->push(std::unexpected(CloudMtError(CloudKind::ApiError, "500 Internal Server Error: player said hunter2")));
  (void)run(*router);
  EXPECT_TRUE(log.contains("HTTP Cloud MT failed (Translation API error: 500 Internal Server Error: <redacted"));
  EXPECT_FALSE(log.contains("hunter2"));

  local->push(std::unexpected(LocalMtError(LocalMtError::Kind::Inference, "nan")));
  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  Outcome failed = run(*router);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), MtError(MtError::Kind::LocalMt, "Inference error: nan"));
  EXPECT_TRUE(log.contains("Local MT fallback failed: Inference error: nan"));
}

TEST_F(RouterTest, QuotaWithAFailingModelEndsInTheQuotaError) {
  auto router = make_router();
  router->set_mode(MtMode::CloudFirst);
  router->set_local(local);
  local->push(std::unexpected(LocalMtError(LocalMtError::Kind::Inference, "oom")));
  cloud->push(std::unexpected(CloudMtError::quota_exceeded()));
  Outcome got = run(*router);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MtError(MtError::Kind::QuotaExhausted, "Translation quota exhausted [mt:quota_exceeded]"));
}

TEST_F(RouterTest, BreakerOpensAfterFiveFailuresAndLetsTheCloudBackAfterThirtySeconds) {
  auto router = make_router();
  router->set_mode(MtMode::CloudFirst);
  router->set_local(local);
  // Answers that cannot be read: they trip the breaker without telling that the service cannot be
  // reached, so no watch probes it in the background and every call counted here is a line's.
  cloud->push_failures(CloudMtError(CloudKind::InvalidResponse), 5);
  for (int i = 0; i < 5; ++i) {
    Outcome got = run(*router);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fallback_reason, FallbackReason::NetworkError);
  }
  EXPECT_EQ(router->http_breaker().snapshot().circuit, Circuit::Open);

  testing::CapturedLog log(log::Level::warn);
  Outcome sixth = run(*router);
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->fallback_reason, FallbackReason::CircuitOpen);
  EXPECT_TRUE(sixth->fallback_used);
  EXPECT_EQ(cloud->call_count(), 5u);
  EXPECT_TRUE(log.contains("HTTP circuit breaker open, attempting local fallback"));

  time->advance(29'999ms);
  (void)run(*router);
  EXPECT_EQ(cloud->call_count(), 5u);
  time->advance(1ms);
  for (int i = 0; i < 3; ++i) {
    Outcome got = run(*router);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->cloud);
  }
  EXPECT_EQ(cloud->call_count(), 8u);
  EXPECT_EQ(router->http_breaker().snapshot().circuit, Circuit::Closed);
}

TEST_F(RouterTest, LocalModeUsesTheModelOrSaysItIsMissing) {
  auto router = make_router();
  router->set_mode(MtMode::Local);
  Outcome missing = run(*router);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Local MT not initialized");

  router->set_local(local);
  Outcome done = run(*router);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "local(es):hello");
  EXPECT_EQ(done->processing_mode, "local");
  EXPECT_EQ(done->tokens, std::nullopt);
  EXPECT_FALSE(done->fallback_used);

  testing::CapturedLog log(log::Level::error);
  local->push(std::unexpected(LocalMtError(LocalMtError::Kind::Tokenization, "bad piece")));
  Outcome failed = run(*router);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Local MT error: Tokenization error: bad piece");
  EXPECT_TRUE(log.contains("Local MT failed: Tokenization error: bad piece"));
  EXPECT_EQ(cloud->call_count(), 0u);
  EXPECT_EQ(router->stats().local_requests, 1u);
}

// A translation that says a phrase three times or more in a row where its line does not is refused,
// from the cloud and from the model here alike; a line that says it three times itself may be
// translated so.
TEST_F(RouterTest, ATranslationThatRepeatsAPhraseMoreThanItsLineIsRefused) {
  const std::string runaway = "The symbiosis of the symbiosis of the symbiosis of the symbiosis";
  auto router = make_router();
  cloud->push(answer(runaway));
  cloud->push(answer("los, los, los"));
  cloud->push(answer("los los los los"));
  testing::CapturedLog log(log::Level::warn);
  Outcome refused = run(*router, request("Wegzug", "de", "en"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MtError(MtError::Kind::RepeatedItself));
  EXPECT_TRUE(names_repeated_translation(refused.error().text())) << refused.error().text();
  // "the symbiosis" four times, "of" between its copies.
  EXPECT_TRUE(log.contains("repeated a phrase 4 times in a row, its source at most 1: not taken"));
  EXPECT_FALSE(log.contains("symbiosis"));  // the player's text stays out of the log
  Outcome kept = run(*router, request("go go go!"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->text, "los, los, los");
  Outcome more = run(*router, request("go go go!"));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, MtError::Kind::RepeatedItself);

  router->set_mode(MtMode::Local);
  router->set_local(local);
  local->push(runaway);
  Outcome here = run(*router, request("Wegzug", "de", "en"));
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().kind, MtError::Kind::RepeatedItself);
}

// How sure a translator is goes with its translation: the service's "confidence" and the model's
// here alike, held to what the two texts say; under 0.5 the line is not translated but marked as
// not sure, whatever the service said of words of profanity or sex its source does not say.
TEST_F(RouterTest, ATranslationItsTranslatorDoesNotStandBehindIsNotSure) {
  struct Row {
    const char* name;
    std::string text;
    CloudTranslation answer;
    std::optional<float> confidence;  // none: NotSure
  };
  const Row rows[] = {
      {"sure", "Rückzug!", answer("Retreat!", "nmt", std::nullopt, 0.9F), 0.9F},
      {"unsure", "Nachladen!", answer("Don't worry, we'll take care of it.", "nmt", std::nullopt, 0.2F), std::nullopt},
      {"unsaid profanity, said sure", "Meck zuck!", answer("It's a fucking shithole!", "nmt", std::nullopt, 0.97F),
       std::nullopt},
      {"profanity the line says", "Scheiße!", answer("Shit!", "nmt", std::nullopt, 0.8F), 0.8F},
      {"a sentence for one word, no figure", "Hier",
       answer("Here is the list of the most popular and popular things in the world."), std::nullopt},
      {"no figure", "Rückzug!", answer("Retreat!"), 1.0F},
  };
  auto router = make_router();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud->push(row.answer);
    testing::CapturedLog log(log::Level::warn);
    Outcome got = run(*router, request(row.text, "de", "en"));
    if (row.confidence) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->text, row.answer.text);
      EXPECT_EQ(got->confidence, row.confidence);
      EXPECT_EQ(got->confidence_method, row.answer.confidence ? "decoder_logprob+length+repeats+unsaid_profanity"
                                                                : "length+repeats+unsaid_profanity");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, MtError::Kind::NotSure);
      EXPECT_TRUE(names_unsure_translation(got.error().text()));
      EXPECT_FALSE(names_unsure_translation_here(got.error().text()));
      EXPECT_TRUE(log.contains("not stood behind: confidence"));
    }
  }

  // This computer's translator alike; made because the service did not answer, the line says so
  // (the service's answer may yet fill it in).
  router->set_mode(MtMode::CloudFirst);
  router->set_local(local);
  local->confidence = 0.3F;
  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  Outcome here = run(*router, request("Au revoir", "fr", "en"));
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().kind, MtError::Kind::NotSure);
  EXPECT_TRUE(names_unsure_translation_here(here.error().text())) << here.error().text();
  local->confidence = 0.8F;
  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  Outcome sure_here = run(*router, request("Au revoir", "fr", "en"));
  ASSERT_TRUE(sure_here) << sure_here.error().text();
  EXPECT_EQ(sure_here->confidence, 0.8F);
  EXPECT_TRUE(sure_here->fallback_used);
}

// The player's words reach the on-device model: the chosen term pairs stand in its input.
TEST(RouterTerms, TermPairsReplaceTheirSourceAsWholeWordsLongestFirst) {
  const Hotwords terms = {{"sniper", "Scharfschütze"}, {"enemy sniper", "feindlicher Scharfschütze"}, {"B", "B-Punkt"}};
  const std::pair<std::string, std::string> cases[] = {
      {"Sniper on the roof, ENEMY SNIPER left.", "Scharfschütze on the roof, feindlicher Scharfschütze left."},
      {"snipers and sniper2 stay", "snipers and sniper2 stay"},
      {"plant at B. Bomb", "plant at B-Punkt. Bomb"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(with_terms(text, terms), want);
  }
  EXPECT_EQ(with_terms("Sniper up", std::nullopt), "Sniper up");
}

TEST_F(RouterTest, TheLocalRouteTranslatesWithTheRequestsTermPairs) {
  auto router = make_router();
  router->set_local(local);
  router->set_mode(MtMode::Local);
  TranslationRequest r = request("Sniper on the roof");
  r.hotwords = Hotwords{{"sniper", "Scharfschütze"}};
  Outcome done = run(*router, r);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->text, "local(es):Scharfschütze on the roof");
  // And on the fallback of a failing cloud.
  router->set_mode(MtMode::CloudFirst);
  cloud->push(std::unexpected(CloudMtError(CloudKind::ServiceUnavailable)));
  Outcome fallback = run(*router, r);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->text, "local(es):Scharfschütze on the roof");
}

TEST_F(RouterTest, HybridUsesTheModelWhenInstalledElseTheCloud) {
  auto router = make_router();
  router->set_mode(MtMode::Hybrid);
  Outcome cloud_answer = run(*router);
  ASSERT_TRUE(cloud_answer);
  EXPECT_TRUE(cloud_answer->cloud);
  router->set_local(local);
  Outcome local_answer = run(*router);
  ASSERT_TRUE(local_answer);
  EXPECT_EQ(local_answer->processing_mode, "local");
  EXPECT_EQ(router->mode(), MtMode::Hybrid);  // within the switch window
}

// The hybrid controller's verdict on one monitor sample, from Local with a model.
struct PressureRow {
  const char* name;
  std::optional<ResourceSample> sample;  // none: empty history
  bool pressure;
};

void PrintTo(const PressureRow& row, std::ostream* os) { *os << row.name; }

class PressureTable : public RouterTest, public ::testing::WithParamInterface<PressureRow> {};

TEST_P(PressureTable, MovesToCloudOnlyUnderPressure) {
  const PressureRow& row = GetParam();
  auto router = make_router();
  router->set_local(local);
  router->set_mode(MtMode::Local);
  router->set_resource_monitor([sample = row.sample] { return sample; });
  time->advance(30s);
  router->update_mode();
  EXPECT_EQ(router->mode(), row.pressure ? MtMode::Cloud : MtMode::Local);
  EXPECT_EQ(router->stats().mode_switches, row.pressure ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Router, PressureTable,
    ::testing::Values(PressureRow{"Calm", ResourceSample{70.0F, 80.0F, 8192, 6144}, false},
                      PressureRow{"LoadA", ResourceSample{70.5F, 0.0F, 8192, 0}, true},
                      PressureRow{"LoadB", ResourceSample{0.0F, 80.5F, 8192, 0}, true},
                      PressureRow{"LowMemory", ResourceSample{0.0F, 0.0F, 8192, 6145}, true},
                      PressureRow{"UsedOverTotal", ResourceSample{0.0F, 0.0F, 4096, 9000}, true},
                      PressureRow{"EmptyHistory", std::nullopt, true}),
    [](const ::testing::TestParamInfo<PressureRow>& info) { return std::string(info.param.name); });

TEST_F(RouterTest, HybridControllerWaitsThirtySecondsBetweenChanges) {
  auto router = make_router();
  router->set_mode(MtMode::Hybrid);
  router->set_resource_monitor([] { return std::optional<ResourceSample>(); });  // empty history: pressure
  testing::CapturedLog log(log::Level::info);
  time->advance(29'999ms);
  (void)run(*router);
  EXPECT_EQ(router->mode(), MtMode::Hybrid);
  time->advance(1ms);
  (void)run(*router);
  EXPECT_EQ(router->mode(), MtMode::Cloud);
  EXPECT_TRUE(log.contains("Switching MT mode: Hybrid -> Cloud"));

  // Without a monitor, an installed model moves Local-capable modes to Local, once the window passed.
  auto second = make_router();
  second->set_mode(MtMode::Hybrid);
  second->set_local(local);
  (void)run(*second);
  EXPECT_EQ(second->mode(), MtMode::Hybrid);
  time->advance(30s);
  (void)run(*second);
  EXPECT_EQ(second->mode(), MtMode::Local);
  // Cloud and CloudFirst are never moved.
  for (MtMode fixed : {MtMode::Cloud, MtMode::CloudFirst}) {
    second->set_mode(fixed);
    time->advance(60s);
    second->update_mode();
    EXPECT_EQ(second->mode(), fixed);
  }
  EXPECT_EQ(second->stats().mode_switches, 1u);
}

struct ScriptRow {
  const char* target;
  const char* answer;
  const char* shown;
};

TEST_F(RouterTest, SimplifiedTargetsGetSimplifiedText) {
  auto router = make_router();
  const ScriptRow rows[] = {
      {"zh", "這個問題", "这个问题"},     {"zh-CN", "這個問題", "这个问题"}, {"ZH_hans", "這個問題", "这个问题"},
      {"zh", "这个问题", "这个问题"},     {"zh-TW", "这个问题", "这个问题"}, {"zh-HK", "這個問題", "這個問題"},
      {"ja", "這個問題", "這個問題"},
  };
  for (const ScriptRow& row : rows) {
    SCOPED_TRACE(row.target);
    cloud->push(answer(row.answer));
    Outcome got = run(*router, RouterTest::request("this problem", "en", row.target));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, row.shown);
  }
}

TEST_F(RouterTest, OfflineStatusFollowsTheNetworkThenTheBreaker) {
  auto router = make_router();
  router->set_local(local);
  // Online: local readiness is reported false even with a model.
  EXPECT_EQ(*json::to_text(router->offline_status()),
            R"({"isOffline":false,"level":"full","localMtReady":false,"asrReady":true})");

  for (int i = 0; i < 5; ++i) router->http_breaker().record_failure();
  EXPECT_EQ(*json::to_text(router->offline_status()),
            R"({"isOffline":true,"level":"full","reason":"circuit_breaker_open","localMtReady":true,"asrReady":true})");

  auto monitor = host::NetworkMonitor::create();
  ASSERT_TRUE(monitor);
  router->set_network_monitor(*monitor);
  router->set_local(nullptr);
  EXPECT_EQ(router->offline_status().reason, ops::records::OfflineReason::CircuitBreakerOpen);
  (*monitor)->set_force_offline(true);
  EXPECT_EQ(*json::to_text(router->offline_status()),
            R"({"isOffline":true,"level":"transcription_only","reason":"network_unavailable","localMtReady":false,)"
            R"("asrReady":true})");
}

TEST_F(RouterTest, WebSocketSwitchIsStoredAndLogged) {
  auto router = make_router();
  EXPECT_FALSE(router->websocket_enabled());
  testing::CapturedLog log(log::Level::info);
  router->set_websocket_enabled(true);
  EXPECT_TRUE(router->websocket_enabled());
  router->set_websocket_enabled(false);
  EXPECT_FALSE(router->websocket_enabled());
  EXPECT_TRUE(log.contains("WebSocket MT enabled: true"));
  EXPECT_TRUE(log.contains("WebSocket MT enabled: false"));
  EXPECT_EQ(router->ws_breaker().snapshot().circuit, Circuit::Closed);
}

}  // namespace
}  // namespace kavrel::mt
