/*
 * Checks the endpoint rules from the text of an address up to the set the whole process uses. An
 * API base is trimmed, parsed and judged, then paired with a speech gateway to form an
 * SdkEndpoints; the host functions choose between an override, a registered source and production.
 * That choice and the once-only warnings are process-wide state, so the fixture resets it around
 * each test and gathers the "[ENDPOINTS]" warnings through a log sink. Some expectations follow
 * the build: where takes_stand_in_downloads() holds, loopback bases also get a gateway and may
 * serve downloads.
 */
#include "core/endpoints/endpoints.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/service_names.h"
#include "core/log/filter.h"
#include "core/log/init.h"
#include "core/url/url.h"

namespace kavrel {
namespace {

using endpoint::ApiEnvironment;
using ::testing::ElementsAre;

namespace service = endpoint::service;

std::string https(std::string_view host) { return std::string("https://").append(host); }
std::string wss_stream(std::string_view host) { return std::string("wss://").append(host).append("/v1/stream"); }

const std::string kDomain(service::kDomain);
const std::string kProdApi = https(service::kApiHost);
const std::string kStagingApi = https(service::kStagingApiHost);
// A subdomain that passes the address policy but has no gateway paired with it, so it serves as
// the valid base with an empty gateway.
const std::string kOtherApi = https("eu." + kDomain);
const std::string kProdGateway = wss_stream(service::kGatewayHost);
const std::string kStagingGateway = wss_stream(service::kStagingGatewayHost);

const std::string kNoGatewayWarning =
    "[ENDPOINTS] the API base has no known speech gateway: cloud speech assist is off";
const std::string kHostCheckWarning =
    "[ENDPOINTS] the host's endpoints fail the endpoint check; using production";

// Takes the input already quoted and escaped, so the tests spell out the escaping themselves. The
// domain comes from the service names, which keeps the expected text right when a build uses other
// names.
std::string refusal(std::string_view quoted_input) {
  return "api_base " + std::string(quoted_input) + " is not allowed: use https:// on " + kDomain +
         " or a subdomain, or http(s):// on localhost, 127.0.0.1 or [::1]";
}

url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  // EXPECT_TRUE records a failure but does not stop, so a valid dummy URL is returned instead of
  // reading an empty result.
  return u.value_or(*url::parse("about:blank"));
}

// Each case starts from a fresh process state and records the warnings logged.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test may have left behind: an override, a source, or a once-only
    // warning that has already been spent.
    host::detail::reset_for_tests();
    log::set_filter(*log::parse_filter("info"));
    sink_ = log::add_callback_sink(
        [this](log::Level, std::string_view line) {
          // Some tests use the endpoints from several threads, so lines may arrive from any of
          // them; warnings() takes the same lock.
          std::lock_guard lock(mutex_);
          if (line.starts_with("[ENDPOINTS]")) lines_.emplace_back(line);
        },
        log::Level::warn);
  }
  void TearDown() override {
    // The callback holds a pointer to this fixture, so it is removed before anything else is torn
    // down.
    sink_.reset();
    // Sources set by the tests may capture locals by reference. Those are gone once the test body
    // ends, so the source must be dropped before anyone reads the endpoints again.
    host::detail::reset_for_tests();
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: the callback is gone before the mutex and the list it
  // uses.
  log::CallbackHandle sink_;
};

// ---- address policy ----

TEST_F(Endpoints, ValidateApiBaseAcceptsAndNormalises) {
  const std::pair<std::string, std::string> cases[] = {
      {kProdApi, kProdApi},
      {kProdApi + "/", kProdApi},
      {kProdApi + "///", kProdApi},
      {"  HTTPS://Localhost:8080/  ", "https://localhost:8080"},
      {"http://127.0.0.5:8080", "http://127.0.0.5:8080"},
      {"http://localhost.", "http://localhost."},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"https://[0:0::1]/", "https://[::1]"},
      {"http://127.1", "http://127.0.0.1"},
      {https(kDomain), https(kDomain)},
      {kOtherApi + "/v2/", kOtherApi + "/v2"},       // path and subdomain are free
      {kProdApi + ":8443", kProdApi + ":8443"},      // so is the port
      {kProdApi + ":443/", kProdApi},                // the default port is dropped
      {"\u3000\t" + kProdApi + "\u00a0\n", kProdApi},  // Unicode white space is trimmed
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto result = endpoint::validate_api_base(input);
    // Reading the value of a failed result is undefined, so the test has to stop here rather than
    // carry on.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, expected);
  }
}

TEST_F(Endpoints, ValidateApiBaseRefusesWithQuotedTrimmedInput) {
  const std::string refused[] = {
      "http://" + std::string(service::kApiHost),  // plain http only on loopback
      kProdApi + "/?x=1",
      kProdApi + "?",                               // an empty query is still a query
      kProdApi + "#top",
      "https://user@" + std::string(service::kApiHost),
      "https://user:secret@" + std::string(service::kApiHost),
      "https://:secret@" + std::string(service::kApiHost),
      "http://user@localhost:8080",
      "ftp://localhost",
      "wss://localhost",
      "https://not" + kDomain,                      // a suffix without the dot
      https(kDomain + ".example.org"),
      "https://10.0.0.1",
      "http://128.0.0.1",
      "http://[::2]",
      "http://a.localhost",
      "file:///tmp/x",
      "nope",
      "https://",
      "",
      "   ",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input);
    auto result = endpoint::validate_api_base(input);
    ASSERT_FALSE(result.has_value()) << *result;
    // The message shows the trimmed text. The input of three spaces therefore appears as "", while
    // the others have no outer spaces and appear as written.
    const std::string shown = input.find_first_not_of(' ') == std::string::npos ? "" : input;
    EXPECT_EQ(result.error(), refusal("\"" + shown + "\""));
  }
}

TEST_F(Endpoints, RefusalMessageQuotesTheTrimmedInputWithEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"  nope  ", R"("nope")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("x\ty\x01z\x7f", 6), R"("x\ty\u{1}z\u{7f}")"},
      {"line\r\nnext", R"("line\r\nnext")"},
      {std::string("nul\0here", 8), R"("nul\0here")"},
      {"héllo wörld", R"("héllo wörld")"},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [input, quoted] : cases) {
    SCOPED_TRACE(input);
    auto result = endpoint::validate_api_base(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), refusal(quoted));
  }
}

TEST_F(Endpoints, NormalizedHost) {
  // All closing dots go, not just one, so a host made only of dots ends up empty. This works on
  // plain host text and does not check that the host is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"API.Example.COM", "api.example.com"},
      {"localhost...", "localhost"},
      {"...", ""},
      {"ÄB.x", "Äb.x"},  // only ASCII letters change
      {"[::1]", "[::1]"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(endpoint::normalized_host(host), expected) << host;
}

TEST_F(Endpoints, LoopbackServiceAndDownloadRules) {
  struct Case {
    std::string url;
    bool loopback;
    bool service_https;
    bool download;
  };
  const std::string api_host(service::kApiHost);
  const Case cases[] = {
      {"http://localhost", true, false, false},
      {"http://LOCALHOST..:9/x", true, false, false},
      {"http://127.255.0.1", true, false, false},
      {"http://2130706433", true, false, false},  // 127.0.0.1 written as one number
      {"http://[0:0:0:0:0:0:0:1]", true, false, false},
      {"http://126.0.0.1", false, false, false},
      {"http://[::ffff:127.0.0.1]", false, false, false},
      {"http://localhost." + kDomain, false, false, false},
      {"mailto:someone", false, false, false},
      {"https://cdn." + kDomain + ":8443/f.bin?sig=1", false, true, true},  // query and port are free
      {https(kDomain), false, true, true},
      {"https://CDN." + kDomain + ".", false, true, true},
      {"https://cdn." + kDomain + "/f.bin#part", false, true, true},
      {"http://cdn." + kDomain + "/f.bin", false, false, false},
      {"wss://" + std::string(service::kGatewayHost) + "/v1/stream", false, false, false},
      {"https://user@cdn." + kDomain, false, true, false},
      {"https://:pw@cdn." + kDomain, false, true, false},
      {"https://evil" + kDomain, false, false, false},
      {"https://" + kDomain + ".evil.example", false, false, false},
      {"https://93.184.216.34", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    url::Url u = parsed(c.url);
    EXPECT_EQ(endpoint::is_loopback(u), c.loopback);
    EXPECT_EQ(endpoint::is_service_https_url(u), c.service_https);
    EXPECT_EQ(endpoint::is_trusted_download_url(u), c.download);
  }
}

// The local cloud stand-in's downloads: only the exact origin of a loopback API base.
TEST_F(Endpoints, StandInDownloadsComeFromTheLoopbackApiOrigin) {
  struct Case {
    std::string url;
    std::string api_base;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4100/downloads/vad.onnx", "http://127.0.0.1:4100", true},
      {"http://127.0.0.1:4100/downloads/a.zip?x=1", " http://127.0.0.1:4100/ ", true},
      {"https://localhost:4100/downloads/a.zip", "https://LOCALHOST:4100", true},
      {"http://127.0.0.1:4101/downloads/a.zip", "http://127.0.0.1:4100", false},   // another port
      {"https://127.0.0.1:4100/downloads/a.zip", "http://127.0.0.1:4100", false},  // another scheme
      {"http://localhost:4100/downloads/a.zip", "http://127.0.0.1:4100", false},   // another host
      {"http://user@127.0.0.1:4100/downloads/a.zip", "http://127.0.0.1:4100", false},
      {"http://127.0.0.1:4100/downloads/a.zip", "http://user@127.0.0.1:4100", false},
      {"https://cdn.elsewhere.example/a.zip", "https://cdn.elsewhere.example", false},  // not loopback
      {"http://192.168.1.5:4100/a.zip", "http://192.168.1.5:4100", false},
      {"https://api." + kDomain + "/downloads/a.zip", kProdApi, false},
      {"http://127.0.0.1:4100/a.zip", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " against " + c.api_base);
    EXPECT_EQ(endpoint::is_stand_in_download_url(parsed(c.url), c.api_base), c.accepted);
  }
}

// Only a build made for the stand-in takes its downloads (the test service names make
// one), and only from the API base in force.
TEST_F(Endpoints, DownloadRuleTakesTheStandInOnlyInItsBuilds) {
  // With other service names the flag is left unasserted; the expectations below follow whatever
  // it says.
  if (kDomain.ends_with(".test")) {
    EXPECT_TRUE(endpoint::takes_stand_in_downloads());
  }
  const url::Url stand_in = parsed("http://127.0.0.1:4100/downloads/a.zip");
  EXPECT_FALSE(endpoint::is_trusted_download_url(stand_in));  // the production API base is in force
  // The call returns an error text or nothing, so false means the override was accepted. The empty
  // gateway that for_api_base gives a loopback base is valid in either kind of build.
  ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base("http://127.0.0.1:4100")));
  // The same URL was refused a moment ago. Only the API base in force has changed, so the rule
  // must look it up on each call.
  EXPECT_EQ(endpoint::is_trusted_download_url(stand_in), endpoint::takes_stand_in_downloads());
  EXPECT_FALSE(endpoint::is_trusted_download_url(parsed("http://127.0.0.1:4101/downloads/a.zip")));
  EXPECT_FALSE(endpoint::is_trusted_download_url(parsed("http://u:p@127.0.0.1:4100/downloads/a.zip")));
}

// A build made for the stand-in (the test service names make one) pairs a
// loopback API base with the stand-in's gateway on the same origin; other
// builds have no gateway for it.
TEST_F(Endpoints, StandInGatewayOfALoopbackBase) {
  const bool stand_in = endpoint::takes_stand_in_downloads();
  if (kDomain.ends_with(".test")) {
    EXPECT_TRUE(stand_in);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:4100", "ws://127.0.0.1:4100/v1/stream"},
      {" http://127.0.0.1:4100/api/ ", "ws://127.0.0.1:4100/v1/stream"},  // origin only
      {"https://LOCALHOST:9443", "wss://localhost:9443/v1/stream"},
      {"http://[::1]:7000", "ws://[::1]:7000/v1/stream"},
      {"http://127.0.0.1", "ws://127.0.0.1/v1/stream"},
      {"http://user@127.0.0.1:4100", ""},
      {"http://192.168.1.5:4100", ""},
      {kProdApi, ""},
      {"not a url", ""},
  };
  for (const auto& [base, gateway] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(endpoint::stand_in_gateway_for(base), stand_in ? gateway : "");
  }

  const std::string not_ours = "the speech gateway is not a Kavrel gateway";
  const std::pair<SdkEndpoints, std::optional<std::string>> sets[] = {
      {{"http://127.0.0.1:4100", "ws://127.0.0.1:4100/v1/stream"},
       stand_in ? std::nullopt : std::optional<std::string>(not_ours)},
      {{"http://127.0.0.1:4100", "ws://127.0.0.1:4101/v1/stream"}, not_ours},  // another port
      {{"http://127.0.0.1:4100", "wss://127.0.0.1:4100/v1/stream"}, not_ours},  // another scheme
      {{"http://127.0.0.1:4100", "ws://127.0.0.1:4100/v1/tts"}, not_ours},
      {{kProdApi, "ws://127.0.0.1:4100/v1/stream"}, not_ours},  // not the base's origin
  };
  for (const auto& [set, expected] : sets) {
    SCOPED_TRACE(set.api_base + " | " + set.asr_gateway);
    EXPECT_EQ(set.validate(), expected);
  }

  // A host's API base: a set without a gateway gets the stand-in's, one with a gateway keeps it.
  const SdkEndpoints local = endpoint::with_stand_in_gateway(SdkEndpoints::for_api_base("http://127.0.0.1:4100"));
  EXPECT_EQ(local.asr_gateway, stand_in ? "ws://127.0.0.1:4100/v1/stream" : "");
  // Valid in either build: the gateway is the matching one or it is empty, and an empty gateway
  // passes.
  EXPECT_EQ(local.validate(), std::nullopt);
  // A gateway that is already present is never replaced, even when it belongs to another
  // environment than the base.
  EXPECT_EQ(endpoint::with_stand_in_gateway(SdkEndpoints{"http://127.0.0.1:4100", kProdGateway}).asr_gateway,
            kProdGateway);
  EXPECT_EQ(endpoint::with_stand_in_gateway(SdkEndpoints::production()), SdkEndpoints::production());
}

TEST_F(Endpoints, EnvironmentOf) {
  const std::string api_host(service::kApiHost);
  // Production and staging are recognised by origin alone, allowing for case, outer space, a dot
  // after the host, the default port and a single closing slash. Anything more gives Unknown: "//"
  // is already a path, and "/?" holds a query even though it is empty.
  const std::pair<std::string, ApiEnvironment> cases[] = {
      {kProdApi, ApiEnvironment::Production},
      {kProdApi + "/", ApiEnvironment::Production},
      {kProdApi + ":443", ApiEnvironment::Production},  // explicit default port counts as none
      {"  HTTPS://" + api_host + "./ ", ApiEnvironment::Production},
      {kStagingApi, ApiEnvironment::Staging},
      {kStagingApi + "/", ApiEnvironment::Staging},
      {kProdApi + ":8443", ApiEnvironment::Unknown},
      {kProdApi + "/v1", ApiEnvironment::Unknown},
      {kProdApi + "//", ApiEnvironment::Unknown},
      {kProdApi + "/?", ApiEnvironment::Unknown},
      {kProdApi + "/#", ApiEnvironment::Unknown},
      {"https://u@" + api_host, ApiEnvironment::Unknown},
      {"http://" + api_host, ApiEnvironment::Unknown},
      {"wss://" + api_host, ApiEnvironment::Unknown},
      {kOtherApi, ApiEnvironment::Unknown},
      {https(kDomain), ApiEnvironment::Unknown},
      {"http://localhost:8080", ApiEnvironment::Unknown},
      {"not a url", ApiEnvironment::Unknown},
      {"", ApiEnvironment::Unknown},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(endpoint::environment_of(input), expected) << input;
  }
  // Unknown is an ordinary answer and must not use up or trigger the missing-gateway warning.
  EXPECT_TRUE(warnings().empty());
}

// ---- endpoint sets ----

TEST_F(Endpoints, ForApiBase) {
  // The gateway lookup trims for itself, but the stored base does not change. In the last row the
  // text ends with a space, so the slash before it is not trailing and stays, and yet the
  // production gateway is found.
  const std::pair<std::string, SdkEndpoints> cases[] = {
      {kProdApi, {kProdApi, kProdGateway}},
      {kProdApi + "/", {kProdApi, kProdGateway}},
      {kProdApi + "///", {kProdApi, kProdGateway}},
      {kStagingApi + "/", {kStagingApi, kStagingGateway}},
      {kOtherApi, {kOtherApi, ""}},
      {"http://localhost:8080/", {"http://localhost:8080", ""}},
      {"///", {"", ""}},
      // No trimming or validation: only trailing "/" goes.
      {" " + kProdApi + "/ ", {" " + kProdApi + "/ ", kProdGateway}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(SdkEndpoints::for_api_base(input), expected) << input;
  }
}

TEST_F(Endpoints, MissingGatewayIsWarnedOncePerProcess) {
  EXPECT_EQ(endpoint::asr_gateway_for(kProdApi), kProdGateway);
  EXPECT_EQ(endpoint::asr_gateway_for(kStagingApi), kStagingGateway);
  // Lookups that succeed must leave the single warning unspent for the first one that fails.
  EXPECT_TRUE(warnings().empty());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(endpoint::asr_gateway_for(kOtherApi), "");
  EXPECT_EQ(SdkEndpoints::for_api_base("http://127.0.0.1:9000").asr_gateway, "");
  // The threads race for the once-only flag. Together with the three loops and the loopback base
  // above, that makes eight lookups without a gateway (3 + 1 + 4) and still one warning, whichever
  // text was asked about.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { endpoint::asr_gateway_for("garbage"); });
  for (auto& t : threads) t.join();

  EXPECT_THAT(warnings(), ElementsAre(kNoGatewayWarning));
}

TEST_F(Endpoints, TryForApiBase) {
  auto ok = SdkEndpoints::try_for_api_base(" HTTPS://" + std::string(service::kApiHost) + "/ ");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The extra parentheses are needed: the preprocessor does not see braces as grouping and would
  // split the macro argument at the comma.
  EXPECT_EQ(*ok, (SdkEndpoints{kProdApi, kProdGateway}));

  auto local = SdkEndpoints::try_for_api_base("http://[::1]:3000/");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, (SdkEndpoints{"http://[::1]:3000", ""}));

  // A refused base yields the message of validate_api_base and no set at all, where for_api_base
  // would take the text as it is.
  auto refused = SdkEndpoints::try_for_api_base("  nope ");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal(R"("nope")"));
}

TEST_F(Endpoints, ValidateSet) {
  std::string shouting_staging = kStagingGateway;
  shouting_staging[6] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouting_staging[6])));
  const std::string not_ours = "the speech gateway is not a Kavrel gateway";
  // The two halves are judged by different rules: the API base by the tolerant address policy, the
  // gateway by exact match, so a closing slash or a leading space refuses it. An empty gateway is
  // allowed, as a base may have none.
  const std::pair<SdkEndpoints, std::optional<std::string>> cases[] = {
      {{kProdApi, kProdGateway}, std::nullopt},
      {{kProdApi, kStagingGateway}, std::nullopt},  // no cross-check with the environment
      {{kProdApi, ""}, std::nullopt},
      {{" " + kOtherApi + "/ ", ""}, std::nullopt},  // the API base is judged after trimming
      {{"http://localhost:1", kProdGateway}, std::nullopt},
      {{kStagingApi, shouting_staging}, not_ours},
      {{kProdApi, kProdGateway + "/"}, not_ours},
      {{kProdApi, " " + kProdGateway}, not_ours},
      {{kProdApi, "wss://evil.example/v1/stream"}, not_ours},
      {{"http://" + std::string(service::kApiHost), kProdGateway},
       refusal("\"http://" + std::string(service::kApiHost) + "\"")},
      {{"", ""}, refusal(R"("")")},
  };
  for (const auto& [set, expected] : cases) {
    SCOPED_TRACE(set.api_base + " | " + set.asr_gateway);
    EXPECT_EQ(set.validate(), expected);
  }
}

TEST_F(Endpoints, UrlHelpers) {
  const std::string gw_host(service::kGatewayHost);
  struct Case {
    std::string gateway;
    std::string path;
    std::string expected;
  };
  // The path must end in /v1/stream, and only that ending is replaced, so "/base/v1/stream?k=1"
  // becomes "/base/v1/audio?k=1" with prefix and query kept. A new path without a leading slash
  // gets one, and its "?" and "#" are percent-encoded so that they cannot start a query or a
  // fragment. An unsuitable gateway gives an empty string.
  const Case cases[] = {
      {kProdGateway, "/v1/audio", "wss://" + gw_host + "/v1/audio"},
      {" " + kProdGateway + "\n", "/v1/audio", "wss://" + gw_host + "/v1/audio"},
      {"wss://h.example:9000/base/v1/stream?k=1", "/v1/audio", "wss://h.example:9000/base/v1/audio?k=1"},
      {"WSS://H.example:443/v1/stream", "v1/audio", "wss://h.example/v1/audio"},
      {"wss://h.example/v1/stream", "/a?b#c", "wss://h.example/a%3Fb%23c"},
      {"wss://h.example/v1/streams", "/v1/audio", ""},
      {"wss://h.example/v1/stream/", "/v1/audio", ""},
      {"wss://h.example", "/v1/audio", ""},
      {"", "/v1/audio", ""},
      {"   ", "/v1/audio", ""},
      {"not a url/v1/stream", "/v1/audio", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint::gateway_path_url(c.gateway, c.path), c.expected) << c.gateway << " + " << c.path;
  }

  // The last argument is appended to the translate path as it stands, so it brings its own slash
  // or is empty.
  EXPECT_EQ(endpoint::translate_url({kProdApi, kProdGateway}, ""), kProdApi + "/api/v1/translate");
  EXPECT_EQ(endpoint::translate_url({"http://localhost:8080", ""}, "/stream"),
            "http://localhost:8080/api/v1/translate/stream");
}

// ---- process-wide selection ----

TEST_F(Endpoints, ProductionWhenNothingIsSet) {
  EXPECT_EQ(host::endpoints(), (SdkEndpoints{kProdApi, kProdGateway}));
  EXPECT_EQ(host::api_base(), kProdApi);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Endpoints, OverrideIsValidatedStoredAsGivenAndCleared) {
  const SdkEndpoints local{"http://localhost:8080/", ""};  // kept as given, slash included
  // Here nullopt is success; a refused set comes back as the error text.
  EXPECT_EQ(host::set_endpoint_override(local), std::nullopt);
  EXPECT_EQ(host::endpoints(), local);
  EXPECT_EQ(host::api_base(), local.api_base);

  std::string shouting_staging = kStagingGateway;
  shouting_staging[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouting_staging[7])));
  EXPECT_EQ(host::set_endpoint_override(SdkEndpoints{kStagingApi, shouting_staging}),
            "the speech gateway is not a Kavrel gateway");
  // A refused override changes nothing: the earlier one stays in force instead of giving way to
  // production.
  EXPECT_EQ(host::endpoints(), local);
  EXPECT_EQ(host::set_endpoint_override(SdkEndpoints{"https://evil.example", ""}),
            refusal(R"("https://evil.example")"));
  EXPECT_EQ(host::endpoints(), local);

  const SdkEndpoints staging{kStagingApi, kStagingGateway};
  EXPECT_EQ(host::set_endpoint_override(staging), std::nullopt);
  EXPECT_EQ(host::endpoints(), staging);

  // Passing nullopt clears the override; with no source registered the choice falls back to
  // production.
  EXPECT_EQ(host::set_endpoint_override(std::nullopt), std::nullopt);
  EXPECT_EQ(host::endpoints(), (SdkEndpoints{kProdApi, kProdGateway}));
  // Refusals were reported through the return value only, so nothing may appear in the log.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Endpoints, OverrideWinsOverSource) {
  host::set_endpoint_source([] { return SdkEndpoints{"http://127.0.0.1:9000", ""}; });
  EXPECT_EQ(host::api_base(), "http://127.0.0.1:9000");
  ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{kStagingApi, kStagingGateway}), std::nullopt);
  EXPECT_EQ(host::api_base(), kStagingApi);
  // The source stays registered underneath the override, so clearing the override brings it back
  // without setting it again.
  host::set_endpoint_override(std::nullopt);
  EXPECT_EQ(host::api_base(), "http://127.0.0.1:9000");
}

TEST_F(Endpoints, SourceIsSetOnceAndCalledEachTime) {
  std::atomic<int> calls{0};
  // The counter is captured by reference, which holds only because the fixture drops the source
  // right after the test.
  host::set_endpoint_source([&calls] {
    ++calls;
    return SdkEndpoints{"http://localhost:7000", ""};
  });
  host::set_endpoint_source([] { return SdkEndpoints{kStagingApi, kStagingGateway}; });  // ignored
  // A null source neither removes nor replaces the first one.
  host::set_endpoint_source(nullptr);                                                    // ignored

  EXPECT_EQ(host::endpoints(), (SdkEndpoints{"http://localhost:7000", ""}));
  EXPECT_EQ(host::api_base(), "http://localhost:7000");
  EXPECT_EQ(host::endpoints().api_base, "http://localhost:7000");
  // Three reads, three calls: api_base() asks the source just as endpoints() does, and no answer
  // is cached. A host can therefore change its set at any time.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(Endpoints, BadSourceSetFallsBackToProductionWarningOnceUntilFixed) {
  std::mutex mutex;
  // The gateway is good here and the API base is not. One bad half discards the whole set, so the
  // good half is not mixed with production values.
  SdkEndpoints current{"http://" + std::string(service::kApiHost), kProdGateway};
  host::set_endpoint_source([&] {
    std::lock_guard lock(mutex);
    return current;
  });

  const SdkEndpoints production{kProdApi, kProdGateway};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host::endpoints(), production);
    EXPECT_EQ(host::api_base(), kProdApi);
  }
  {
    std::lock_guard lock(mutex);
    current = SdkEndpoints{kProdApi, "wss://evil.example/v1/stream"};  // another bad set
  }
  EXPECT_EQ(host::endpoints(), production);
  // Six reads in the loop and one with a different bad set make seven failed checks but one
  // warning: a new kind of fault does not warn again while the source keeps failing.
  EXPECT_THAT(warnings(), ElementsAre(kHostCheckWarning));

  const SdkEndpoints good{kStagingApi, kStagingGateway};
  {
    std::lock_guard lock(mutex);
    current = good;
  }
  // The repaired set takes effect on the next read, with no need to register the source again.
  EXPECT_EQ(host::endpoints(), good);
  EXPECT_EQ(host::api_base(), kStagingApi);
  EXPECT_THAT(warnings(), ElementsAre(kHostCheckWarning));
}

TEST_F(Endpoints, ApplyHostEndpointsRemembersTheLastVerdict) {
  const SdkEndpoints good{kProdApi, kProdGateway};
  const SdkEndpoints bad{kProdApi, "wss://x.example/v1/stream"};
  EXPECT_TRUE(host::apply_host_endpoints(good));
  EXPECT_TRUE(host::apply_host_endpoints(good));
  // The verdict is returned on each call, but the second refusal of the same set adds no second
  // warning.
  EXPECT_FALSE(host::apply_host_endpoints(bad));
  EXPECT_FALSE(host::apply_host_endpoints(bad));
  EXPECT_TRUE(host::apply_host_endpoints(good));  // a different set is judged afresh
  EXPECT_THAT(warnings(), ElementsAre(kHostCheckWarning));
}

TEST_F(Endpoints, ThrowingSourceCountsAsFailedCheck) {
  // The return type must be spelled out, because a lambda that only throws would be deduced as
  // returning void. The exception must not escape to whoever reads the endpoints.
  host::set_endpoint_source([]() -> SdkEndpoints { throw std::runtime_error("host gone"); });
  EXPECT_EQ(host::endpoints(), (SdkEndpoints{kProdApi, kProdGateway}));
  EXPECT_EQ(host::api_base(), kProdApi);
  EXPECT_THAT(warnings(), ElementsAre(kHostCheckWarning));
}

TEST_F(Endpoints, ReadersNeverSeeAMixedSet) {
  // This equals the production set, so readers see one of two legal values even while no override
  // is set.
  const SdkEndpoints a{kProdApi, kProdGateway};
  const SdkEndpoints b{"http://localhost:8080", ""};
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One call must yield both halves from the same moment; reading the base and the gateway
        // in separate calls could straddle a change.
        SdkEndpoints seen = host::endpoints();
        if (seen != a && seen != b) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Cycles through clearing, a and b: i = 0 clears, 1 sets a, 2 sets b, 3 clears, 4 sets b and 5
    // sets a.
    host::set_endpoint_override(i % 3 == 0 ? std::optional<SdkEndpoints>() : std::optional(i % 2 ? a : b));
  }
  stop = true;
  // The counter is final only after all readers have ended.
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace kavrel
