// The application's additions to the endpoint rules: the check of a chosen API
// base (validate_base_url) and the endpoint set that falls back to production.
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"

namespace kavrel {
namespace app_rules {

namespace service = endpoint::service;

std::string https(std::string_view host) { return std::string("https://").append(host); }

const std::string kDomain(service::kDomain);
const std::string kProdApi = https(service::kApiHost);
const std::string kStagingApi = https(service::kStagingApiHost);
const std::string kRefused = "[ENDPOINTS] API base refused by the endpoint check; using production";

TEST(ValidateBaseUrl, AcceptsServiceHttpsAndKeepsTheTrimmedText) {
  // Only the white space around the text goes, Unicode spaces such as U+3000 and U+00A0 included.
  // The closing slash and the upper-case "EU" come back untouched, whereas
  // endpoint::validate_api_base normalises both.
  const std::pair<std::string, std::string> accepted[] = {
      {kProdApi, kProdApi},
      {"  " + kStagingApi + "/v2/ \t\n", kStagingApi + "/v2/"},  // trimmed, not normalised
      {"\u3000" + https(kDomain) + ":8443\u00a0", https(kDomain) + ":8443"},
      {https("EU." + kDomain) + "/", https("EU." + kDomain) + "/"},
  };
  for (const auto& [input, expected] : accepted) {
    EXPECT_EQ(endpoint::validate_base_url(input), std::optional<std::string>(expected)) << input;
  }
}

TEST(ValidateBaseUrl, RefusesEverythingElse) {
  // The host test has to respect label borders: "evil" put straight before the domain makes a
  // different domain, and so does the domain followed by ".example.com". A refusal is a plain
  // nullopt with no reason given.
  const std::string refused[] = {
      "",
      " \t\u3000 ",
      "not a url",
      "http://" + std::string(service::kApiHost),       // plain http
      "https://user@" + std::string(service::kApiHost),  // user name
      "https://:secret@" + std::string(service::kApiHost),
      https("evil" + kDomain),                  // not a subdomain
      https(kDomain + ".example.com"),          // the domain as a prefix only
      "https://localhost:8080",                 // loopback is for the engine's own check only
      "https://127.0.0.1",
      "file:///etc/passwd",
  };
  for (const auto& input : refused) EXPECT_EQ(endpoint::validate_base_url(input), std::nullopt) << input;
}

class ProductionFallback : public ::testing::Test {
 protected:
  // Level info lets warnings through to the captured log; a stricter filter could hide the lines
  // that the tests look for.
  void SetUp() override { log::set_filter(*log::parse_filter("info")); }
  // The endpoint state is process-wide, so it is put back for whichever test runs next.
  void TearDown() override { host::detail::reset_for_tests(); }
};

TEST_F(ProductionFallback, AcceptedBasesKeepTheirSet) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  const std::pair<std::string, std::string> cases[] = {
      {kStagingApi + "///", kStagingApi},
      {"http://127.0.0.1:45678/", "http://127.0.0.1:45678"},
      {"http://localhost:1", "http://localhost:1"},
  };
  // Loopback bases are accepted here, plain http included, although validate_base_url refuses
  // loopback. Trailing slashes are stripped as well: the staging base followed by "///" gives the
  // bare staging base.
  for (const auto& [input, base] : cases) {
    EXPECT_EQ(SdkEndpoints::for_api_base_or_production(input).api_base, base) << input;
  }
  // Comparing whole sets covers the gateway too, not just the API base.
  EXPECT_EQ(SdkEndpoints::for_api_base_or_production(kStagingApi), SdkEndpoints::for_api_base(kStagingApi));
  EXPECT_FALSE(log.contains(kRefused));
}

TEST_F(ProductionFallback, RefusedBasesGiveProductionWithAWarningEachTime) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  const std::string refused[] = {
      "https://user@" + std::string(service::kApiHost),
      "http://" + std::string(service::kApiHost),
      "https://example.com",
      "",
  };
  for (const auto& input : refused) {
    EXPECT_EQ(SdkEndpoints::for_api_base_or_production(input), SdkEndpoints::production()) << input;
  }
  // Each of the four refused bases must log its own line, so the fallback may not remember that it
  // has already warned. The match is on the full line, not on a part of it.
  int warnings = 0;
  for (const auto& line : log.snapshot()) warnings += line == kRefused ? 1 : 0;
  EXPECT_EQ(warnings, 4);
  EXPECT_EQ(SdkEndpoints::production().api_base, kProdApi);
  EXPECT_FALSE(SdkEndpoints::production().asr_gateway.empty());
}

}  // namespace app_rules
}  // namespace kavrel
