// The pipeline's translation client reaching the router through its adapter.

#include "engine/pipeline/translation/mt_router_adapter.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/mt/router/router.h"
#include "engine/mt/router/service_health.h"
#include "engine/pipeline/translation/mt_client.h"
#include "tests/support/mt/router_fixture.h"

namespace kavrel::mt {
namespace {

namespace pt = pipeline::translation;

class PipelineRouterTest : public test::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    router = make_router();
    pt::MtClientOptions o;
    o.time = time;
    client = std::make_unique<pt::RouterMtClient>(pt::adapt_mt_router(router), o);
  }

  std::shared_ptr<MtRouter> router;
  std::unique_ptr<pt::RouterMtClient> client;
};

TEST_F(PipelineRouterTest, TranslateReturnsTheTextOrTheErrorsDisplayText) {
  auto done = rt->block_on(client->translate("hello", "en", "de"));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, "cloud(de):hello");
  EXPECT_EQ(cloud->calls().at(0).domain, std::nullopt);

  cloud->push(std::unexpected(CloudMtError::rate_limited(9)));
  auto failed = rt->block_on(client->translate("hello", "en", "de"));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().kind, pt::MtFailure::Kind::Router);
  EXPECT_EQ(failed->error().text, "Cloud MT error: Rate limited, retry after 9s [mt:rate_limited]");
}

TEST_F(PipelineRouterTest, SameLanguageSkipsTheRouterExceptForAuto) {
  auto same = rt->block_on(client->translate("Hallo", "EN", "en"));
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, "Hallo");
  EXPECT_EQ(cloud->call_count(), 0u);
  auto both_auto = rt->block_on(client->translate("Hallo", "auto", "auto"));
  ASSERT_TRUE(both_auto && *both_auto);
  EXPECT_EQ(cloud->call_count(), 1u);
}

TEST_F(PipelineRouterTest, SegmentsCarryTheirDomainTermPairsAndReportTheTokenCount) {
  cloud->push(test::ScriptedCloud::Outcome(CloudTranslation{"übersetzt", "llm", "gaming:Dota", std::nullopt,
                                                            std::nullopt}));
  auto seg = rt->block_on(client->translate_segment("gg wp", "en", "de", "gaming:Dota", 7, {},
                                                    pt::TermPairs{{"gg", "gut gespielt"}}));
  ASSERT_TRUE(seg && *seg);
  // The answer's sureness comes with it: here what the two texts say, as the service gave none.
  EXPECT_EQ(**seg, (pt::SegmentTranslation{"übersetzt", "llm", "gaming:Dota", std::nullopt, 1.0F}));
  EXPECT_EQ(cloud->calls().at(0).domain, (TranslationDomain{"gaming", "Dota"}));
  EXPECT_EQ(cloud->calls().at(0).hotwords, (Hotwords{{"gg", "gut gespielt"}}));
  (void)rt->block_on(client->translate_segment("gg", "en", "de", std::nullopt, 0));
  EXPECT_EQ(cloud->calls().at(1).hotwords, std::nullopt);
}

// A segment is a live line: a time-out of the cloud is translated here and says why; a pair the
// service declines is translated here as well, and is no failure of the service. After the
// time-out, as after a service found unreachable, the next segment is translated here at once,
// and a copy of the line left unanswered asks the service again once the copies' gap has passed,
// with no line needed.
TEST_F(PipelineRouterTest, ASegmentTranslatedHereSaysWhyTheCloudGaveWay) {
  router->set_mode(MtMode::CloudFirst);
  router->set_local(local);
  const struct {
    const char* name;
    std::optional<CloudMtError> cloud_error;
    std::string mode;
    std::optional<std::string> reason;
    // The time the segment's own request (or the copy) gave the service.
    std::chrono::milliseconds time_limit;
    // How far the clock goes after the segment, before the service is asked.
    std::chrono::milliseconds then = std::chrono::milliseconds{0};
  } rows[] = {
      {"answered", std::nullopt, "cloud", std::nullopt, kLiveCloudTime},
      {"pair declined",
       CloudMtError(CloudMtError::Kind::ApiError,
                    std::string("422 Unprocessable Entity: {\"detail\":{\"code\":\"") + std::string(kUnsupportedPairCode) +
                        "\"}}"),
       "local", std::nullopt, kLiveCloudTime},
      {"timed out", CloudMtError::timeout(0), "local", "timeout", kLiveCloudTime},
      {"after the time-out", std::nullopt, "local", "circuit_open", kProbeTime, kProbeGap},
      // The copy was answered: the service answers again, until it cannot be reached.
      {"unreachable", CloudMtError(CloudMtError::Kind::ServiceUnavailable), "local", "service_unavailable",
       kLiveCloudTime},
      {"while it cannot be reached", std::nullopt, "local", "circuit_open", kProbeTime, kProbeGap},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.cloud_error) cloud->push(std::unexpected(*row.cloud_error));
    const std::size_t asked = cloud->call_count();
    auto seg = rt->block_on(client->translate_segment("gg", "en", "de", std::nullopt, 0));
    ASSERT_TRUE(seg && *seg);
    EXPECT_EQ((*seg)->processing_mode, row.mode);
    EXPECT_EQ((*seg)->fallback_reason, row.reason);
    if (row.then > std::chrono::milliseconds{0}) {
      EXPECT_EQ(cloud->call_count(), asked) << "the held segment is not sent";
      // The watch of the held-back lines must sleep toward its copy before the time moves.
      const auto watch_asleep = [&] {
        const auto asleep = time->sleeping();
        return std::ranges::find(asleep, std::chrono::milliseconds(kProbeGap)) != asleep.end();
      };
      for (int i = 0; i < 6000 && !watch_asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(watch_asleep());
      time->advance(row.then);
    }
    for (int i = 0; i < 6000 && cloud->call_count() == asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cloud->call_count(), asked + 1);
    EXPECT_EQ(cloud->calls().back().time_limit, std::optional(row.time_limit));
  }
}

TEST_F(PipelineRouterTest, TheRequestTagChoosesTheCloudRequestKind) {
  struct Row {
    std::uint64_t tag;
    RequestKind kind;
  };
  const Row rows[] = {
      {0, RequestKind::final_()},
      {pt::request_tag(pt::kUpgradableFinalTagKind), RequestKind::upgradable_final()},
      {pt::request_tag(pt::kPreviewTagKind, 0), RequestKind::interim(0)},
      {pt::request_tag(pt::kPreviewTagKind, 7), RequestKind::interim(7)},
      {pt::request_tag(9, 4), RequestKind::final_()},  // a kind the router does not know
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].tag);
    auto seg = rt->block_on(client->translate_segment("gg " + std::to_string(i), "en", "de", std::nullopt, rows[i].tag));
    ASSERT_TRUE(seg && *seg);
    EXPECT_EQ(cloud->calls().at(i).kind, rows[i].kind);
  }
  // Only the service's own client keeps improved translations.
  EXPECT_EQ(rt->block_on(pt::adapt_mt_router(router)->improved_translation("gg 1", "de")), std::nullopt);
}

TEST(DomainFromText, SplitsCategoryAndContext) {
  struct Row {
    const char* text;
    std::optional<TranslationDomain> domain;
  };
  const Row rows[] = {
      {"gaming:Dota 2", TranslationDomain{"gaming", "Dota 2"}},
      {"gaming", TranslationDomain{"gaming", "general"}},
      {"gaming:", TranslationDomain{"gaming", "general"}},
      {"a:b:c", TranslationDomain{"a", "b:c"}},
      {"  ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(pt::domain_from_text(row.text), row.domain);
  }
}

TEST(PipelineRouterAbsent, AnswersTheUnavailableText) {
  EXPECT_EQ(pt::adapt_mt_router(nullptr), pt::unavailable_router());
}

}  // namespace
}  // namespace kavrel::mt
