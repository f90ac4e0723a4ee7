// The API endpoint selection, the process-wide configuration and the endpoint
// source it gives the shared core.
#include "client/config/api_endpoint.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/config/detail/testing.h"
#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::config {
namespace {

namespace service = endpoint::service;
using ::testing::ElementsAre;

const std::string kProd = "https://" + std::string(service::kApiHost);
const std::string kStaging = "https://" + std::string(service::kStagingApiHost);
const std::string kOther = "https://eu." + std::string(service::kDomain);

constexpr const char* kEnvRefused = "Ignoring KAVREL_API_URL environment override: not an allowed https Kavrel endpoint";
constexpr const char* kBuildRefused = "Ignoring build-time KAVREL_API_URL: not an allowed https Kavrel endpoint";

struct Fake {
  std::map<std::string, std::string> env;
  std::optional<std::string> build_url;
  std::optional<Environment> persisted;
  int persisted_reads = 0;

  ApiEndpointConfig select() {
    ApiEndpointConfig::Sources s;
    s.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.build_url = build_url;
    s.persisted = [this] {
      ++persisted_reads;
      return persisted;
    };
    return ApiEndpointConfig::select(s);
  }
};

class Selection : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter(*log::parse_filter("info")); }
};

TEST_F(Selection, EnvironmentWords) {
  const std::pair<std::string, Environment> cases[] = {
      {"prod", Environment::Production}, {"PRODUCTION", Environment::Production}, {"Stage", Environment::Staging},
      {"staging", Environment::Staging}, {"", Environment::Custom},              {"dev", Environment::Custom},
      {"custom", Environment::Custom},   {"production ", Environment::Custom},
  };
  for (const auto& [text, env] : cases) EXPECT_EQ(environment_from_str(text), env) << text;
  EXPECT_EQ(environment_name(Environment::Staging), "Staging");
  EXPECT_EQ(environment_text(Environment::Custom), "custom");
}

TEST_F(Selection, UrlsAreClassifiedByHostAndLoseTrailingSlashes) {
  const std::tuple<std::string, std::string, Environment> cases[] = {
      {kProd + "/", kProd, Environment::Production},
      {kStaging + "///", kStaging, Environment::Staging},
      {kOther + "/v1/", kOther + "/v1", Environment::Custom},
      {"///", "", Environment::Custom},
  };
  for (const auto& [url, base, env] : cases) {
    EXPECT_EQ(ApiEndpointConfig::from_url(url), (ApiEndpointConfig{base, env})) << url;
  }
}

TEST_F(Selection, EnvironmentUrlWinsWhenAccepted) {
  kavrel::testing::CapturedLog log(log::Level::info);
  Fake f{{{"KAVREL_API_URL", " " + kStaging + "/// "}, {"KAVREL_ENV", "prod"}}, kProd, Environment::Production};
  EXPECT_EQ(f.select(), (ApiEndpointConfig{kStaging, Environment::Staging}));
  EXPECT_THAT(log.snapshot(), ElementsAre("Using API URL from environment: " + kStaging + "///"));
  EXPECT_EQ(f.persisted_reads, 0);
}

TEST_F(Selection, RefusedOrEmptyEnvironmentUrlFallsToTheBuildUrl) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},                                 // empty: no warning
      {"http://" + std::string(service::kApiHost), true},  // plain http
      {"https://example.com", true},               // foreign host
#ifndef KAVREL_LOCAL_CLOUD
      {"http://127.0.0.1:8080", true},             // loopback is not an API choice here
#endif
      {"http://user:pw@127.0.0.1:8080", true},     // never with credentials, not even in a local-cloud build
      {"ftp://127.0.0.1:8080", true},              // nor another scheme
      {"http://10.0.0.1:8080", true},              // nor a host that is not this machine
      {std::string("https://\xff"), false},        // not UTF-8: passed over silently
  };
  for (const auto& [url, warned] : cases) {
    kavrel::testing::CapturedLog log(log::Level::info);
    Fake f{{{"KAVREL_API_URL", url}}, kOther + "/", std::nullopt};
    EXPECT_EQ(f.select(), (ApiEndpointConfig{kOther, Environment::Custom})) << url;
    std::vector<std::string> expected;
    if (warned) expected.push_back(kEnvRefused);
    expected.push_back("Using API URL from build config: " + kOther + "/");
    EXPECT_EQ(log.snapshot(), expected) << url;
  }
}

#ifdef KAVREL_LOCAL_CLOUD
// A build made to run against the local stand-in takes its loopback address as it stands.
TEST_F(Selection, LocalCloudBuildTakesALoopbackEnvironmentUrl) {
  for (const std::string url : {"http://127.0.0.1:8080", "https://localhost:9443", "http://[::1]:7000"}) {
    kavrel::testing::CapturedLog log(log::Level::info);
    Fake f{{{"KAVREL_API_URL", url}}, kOther + "/", std::nullopt};
    EXPECT_EQ(f.select(), (ApiEndpointConfig{url, Environment::Custom})) << url;
    EXPECT_THAT(log.snapshot(), ElementsAre("Using API URL from environment (local cloud): " + url)) << url;
  }
}
#endif

TEST_F(Selection, WithoutAUsableBuildUrlTheEnvironmentWordDecides) {
  // The log names the word's environment; Custom (any other word) selects staging.
  const std::tuple<std::string, ApiEndpointConfig, std::string> cases[] = {
      {"Staging", {kStaging, Environment::Staging}, "Staging"},
      {"dev", {kStaging, Environment::Staging}, "Custom"},
      {"", {kStaging, Environment::Staging}, "Custom"},
      {"PROD", {kProd, Environment::Production}, "Production"},
  };
  for (const auto& [word, expected, logged] : cases) {
    kavrel::testing::CapturedLog log(log::Level::info);
    Fake f{{{"KAVREL_ENV", word}}, "http://" + std::string(service::kApiHost), Environment::Production};
    EXPECT_EQ(f.select(), expected) << word;
    EXPECT_THAT(log.snapshot(), ElementsAre(kBuildRefused, "Using environment from KAVREL_ENV: " + logged));
    EXPECT_EQ(f.persisted_reads, 0);
  }
}

TEST_F(Selection, ThenThePersistedOverrideThenProduction) {
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    Fake f{{}, std::nullopt, Environment::Staging};
    EXPECT_EQ(f.select(), (ApiEndpointConfig{kStaging, Environment::Staging}));
    EXPECT_THAT(log.snapshot(), ElementsAre("Using API environment from persisted override: Staging"));
  }
  {
    kavrel::testing::CapturedLog log(log::Level::info);
    Fake f{{{"KAVREL_ENV", std::string("\xfe")}}, std::nullopt, std::nullopt};
    EXPECT_EQ(f.select(), (ApiEndpointConfig{kProd, Environment::Production}));
    EXPECT_THAT(log.snapshot(), ElementsAre("Release build: defaulting to production environment"));
    EXPECT_EQ(f.persisted_reads, 1);
  }
}

TEST_F(Selection, ThisBuildFixesAnAcceptedBuildUrl) {
  ASSERT_TRUE(build_api_url().has_value());
  EXPECT_TRUE(endpoint::validate_base_url(*build_api_url()).has_value());
}

// ---- the process-wide configuration ----

class ProcessWide : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter(*log::parse_filter("info"));
    host::detail::reset_for_tests();
  }
  void TearDown() override {
    detail::reset_endpoints_for_tests();
    host::detail::reset_for_tests();
  }
};

TEST_F(ProcessWide, ChosenOnceEvenUnderConcurrentFirstUse) {
  std::atomic<int> selections{0};
  detail::reset_endpoints_for_tests([&] {
    ++selections;
    std::this_thread::yield();
    return ApiEndpointConfig{kStaging, Environment::Staging};
  });
  endpoints::install_engine_source();
  std::vector<std::thread> threads;
  std::vector<SdkEndpoints> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = i % 2 ? host::endpoints() : SdkEndpoints::for_api_base(endpoints::get_or_init().base_url); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(selections.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, SdkEndpoints::for_api_base(kStaging));
}

TEST_F(ProcessWide, SwitchingIsRefusedAndInitLogsOnce) {
  detail::reset_endpoints_for_tests([] { return ApiEndpointConfig{kStaging, Environment::Staging}; });
  kavrel::testing::CapturedLog log(log::Level::info);
  const ApiEndpointConfig first = endpoints::init();
  EXPECT_EQ(endpoints::switch_environment(), first);
  EXPECT_EQ(endpoints::get_or_init(), first);
  EXPECT_EQ(endpoints::init(), first);
  EXPECT_THAT(log.snapshot(), ElementsAre("API endpoint initialized: " + kStaging + " (Staging)",
                                          "Environment switching disabled in release builds"));
}

TEST_F(ProcessWide, TheSourceFallsBackToProductionForARefusedBaseAtEveryCall) {
  detail::reset_endpoints_for_tests([] { return ApiEndpointConfig{"https://user@" + std::string(service::kApiHost), Environment::Production}; });
  endpoints::install_engine_source();
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(host::endpoints(), SdkEndpoints::production());
  EXPECT_EQ(host::endpoints(), SdkEndpoints::production());
  int refusals = 0;
  for (const auto& l : log.snapshot()) {
    refusals += l == "[ENDPOINTS] API base refused by the endpoint check; using production" ? 1 : 0;
  }
  EXPECT_EQ(refusals, 2);
}

// The engine's endpoints for a loopback base: a build made for the stand-in
// speaks to the stand-in's own speech gateway, and the engine's check takes it.
TEST_F(ProcessWide, ALoopbackBaseGetsTheStandInGatewayOnlyInItsBuild) {
  detail::reset_endpoints_for_tests([] { return ApiEndpointConfig{"http://127.0.0.1:4100", Environment::Custom}; });
  endpoints::install_engine_source();
  const SdkEndpoints set = host::endpoints();
  EXPECT_EQ(set.api_base, "http://127.0.0.1:4100");
#ifdef KAVREL_LOCAL_CLOUD
  EXPECT_EQ(set.asr_gateway, "ws://127.0.0.1:4100/v1/stream");
#else
  EXPECT_EQ(set.asr_gateway, "");
#endif
  EXPECT_EQ(set.validate(), std::nullopt);
}

TEST_F(ProcessWide, FromTheRealEnvironment) {
  ::setenv("KAVREL_API_URL", (kOther + "/").c_str(), 1);
  detail::reset_endpoints_for_tests();
  EXPECT_EQ(endpoints::get_or_init(), (ApiEndpointConfig{kOther, Environment::Custom}));
  ::unsetenv("KAVREL_API_URL");
  EXPECT_EQ(endpoints::get_or_init().base_url, kOther);  // kept for the process's life
}

}  // namespace
}  // namespace kavrel::config
