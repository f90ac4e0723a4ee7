// The pipeline's router adapter over the service's own client and the
// stand-in service: which request asks for an improved translation, and
// fetching it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/quota_hold.h"
#include "engine/pipeline/translation/mt_router_adapter.h"
#include "engine/mt/router/router.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::mt {
namespace {

namespace pt = pipeline::translation;
namespace dt = devcloud::translate_routes;

class PlayerToken final : public cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return "tok-1"; }
  void token_refused() override {}
};

class PipelineUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
    rt = kavrel::test::two_workers("pipeline-upgrade-test");
    cloud::CloudMtOptions o;
    o.translate_url = service->base_url() + dt::kTranslatePath;
    o.health_url = service->base_url() + "/api/health";
    o.token_source = std::make_shared<PlayerToken>();
    o.quota_hold = QuotaHold::create(time, nullptr);
    o.platform_refusal = std::make_shared<cloud::PlatformRefusal>(time);
    o.platform_route = false;
    o.credential_kind = [] { return std::optional(auth::CredentialKind::OAuth); };
    o.time = time;
    o.runtime = rt.get();
    o.http = network::client_builder().no_proxy();
    RouterDeps deps;
    deps.cloud = std::move(*cloud::CloudMt::create(std::move(o)));
    deps.time = time;
    deps.blocking = rt.get();
    router = pt::adapt_mt_router(std::make_shared<MtRouter>(HybridConfig{}, std::move(deps)));
  }

  void translate(std::string text, std::uint64_t tag) {
    auto got = rt->block_on(router->translate(pt::RouterRequest{std::move(text), "en", "de", std::nullopt, tag}, {}));
    ASSERT_TRUE(got && *got) << (got ? (*got).error().text : got.error().message);
  }
  std::optional<pt::ImprovedTranslation> improved(std::string text) {
    auto got = rt->block_on(router->improved_translation(std::move(text), "de"));
    EXPECT_TRUE(got);
    return got ? std::move(*got) : std::nullopt;
  }
  std::vector<devcloud::Request> requests_to(std::string_view path) {
    std::vector<devcloud::Request> out;
    for (auto& r : service->server().requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  std::optional<devcloud::testing::DevcloudHandle> service;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<pt::MtRouter> router;
};

TEST_F(PipelineUpgradeTest, OnlyAnUpgradableFinalLeavesAnImprovedTranslationToFetch) {
  translate("gg", pt::request_tag(pt::kUpgradableFinalTagKind));
  translate("wp", 0);
  translate("gl", pt::request_tag(pt::kPreviewTagKind, 3));
  const auto sent = requests_to(dt::kTranslatePath);
  ASSERT_EQ(sent.size(), 3U);
  const auto body = [&](std::size_t i) { return nlohmann::json::parse(sent[i].body); };
  EXPECT_EQ(body(0).value("accepts_llm_upgrade", false), true);
  EXPECT_EQ(body(0).at("is_final"), true);
  EXPECT_FALSE(body(1).contains("accepts_llm_upgrade"));
  EXPECT_EQ(body(1).at("is_final"), true);
  EXPECT_FALSE(body(2).contains("accepts_llm_upgrade"));
  EXPECT_EQ(body(2).at("is_final"), false);
  EXPECT_EQ(body(2).at("interim_index"), 3);

  // Without a ticket nothing is asked of the service.
  EXPECT_EQ(improved("wp"), std::nullopt);
  EXPECT_EQ(improved("gl"), std::nullopt);
  EXPECT_TRUE(requests_to(dt::kUpgradePath).empty());

  EXPECT_EQ(improved("gg"),
            (pt::ImprovedTranslation{dt::stand_in_translation("gg", "de") + " (refined)", "llm", 1.0F}));
  EXPECT_EQ(improved("gg"), std::nullopt);  // the ticket is spent
  EXPECT_EQ(requests_to(dt::kUpgradePath).size(), 1U);
}

// An improved translation that says a phrase over and over where the line does not is not taken:
// the line keeps its first translation.
TEST_F(PipelineUpgradeTest, AnImprovedTranslationThatRepeatsItselfIsNotTaken) {
  translate("gg", pt::request_tag(pt::kUpgradableFinalTagKind));
  service->server().route("POST", dt::kUpgradePath, [](const devcloud::Request&) {
    return devcloud::json_response(200, R"({"translated_text":"gut gut gut gut","processing_mode":"llm"})");
  });
  EXPECT_EQ(improved("gg"), std::nullopt);
  EXPECT_EQ(requests_to(dt::kUpgradePath).size(), 1U);
}

// An improved translation is as sure as the least of what the service says and what the two texts
// say; under the line of sureness it is not taken, however the service says it: it would show as a
// translation over a line that shows what was heard.
TEST_F(PipelineUpgradeTest, AnImprovedTranslationIsAsSureAsTheServiceSaysAndTakenOnlyWhenStoodBehind) {
  struct Case {
    const char* answer;
    std::optional<float> taken_as;  // nothing: not taken
  };
  const Case cases[] = {
      {R"({"translated_text":"gut gespielt","processing_mode":"llm","confidence":0.625})", 0.625F},
      {R"({"translated_text":"gut gespielt","processing_mode":"llm","confidence":0.3})", std::nullopt},
      {R"({"translated_text":"gut gespielt","processing_mode":"llm"})", 1.0F},
      // Sure, the service says, of a long sentence for "gg": the two texts do not stand behind it.
      {R"({"translated_text":"Das war ein wirklich sehr gutes Spiel von euch allen heute Abend, danke schön","processing_mode":"llm","confidence":0.99})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    translate("gg", pt::request_tag(pt::kUpgradableFinalTagKind));
    service->server().route("POST", dt::kUpgradePath, [answer = std::string(c.answer)](const devcloud::Request&) {
      return devcloud::json_response(200, answer);
    });
    const auto got = improved("gg");
    ASSERT_EQ(got.has_value(), c.taken_as.has_value());
    if (got) {
      EXPECT_EQ(got->confidence, *c.taken_as);
    }
  }
}

}  // namespace
}  // namespace kavrel::mt
