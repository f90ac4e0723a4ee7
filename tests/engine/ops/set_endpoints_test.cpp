/*
 * Drives the sdk.set_endpoints operation from JSON arguments to its effect on the process-wide API
 * base. Accepted requests are checked twice, in the reply and in what host::api_base() then
 * returns. Refused ones must leave an override installed beforehand untouched. Since that state
 * outlives a test, the fixture resets it around each one.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"
#include "tests/engine/ops/run_op.h"

namespace kavrel::ops {
namespace {

using json::Value;
using testing::invoke_op;

class SetEndpoints : public ::testing::Test {
 protected:
  // Reset on both sides: before, so that an override left by earlier code cannot pass for the
  // production base, and after, so that none leaks into later tests.
  void SetUp() override { host::detail::reset_for_tests(); }
  void TearDown() override { host::detail::reset_for_tests(); }

  static OpResult set(Value args) { return invoke_op("sdk.set_endpoints", std::move(args)); }

  static std::string staging() { return "https://" + std::string(endpoint::service::kStagingApiHost); }
};

void expect_reply(const OpResult& result, const std::string& api_base) {
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, Value({{"api_base", api_base}}));
  EXPECT_EQ(host::api_base(), api_base);
}

TEST_F(SetEndpoints, InstallsAnAllowedApiBase) {
  const std::string production = host::api_base();
  // Were the two bases equal, the next check would pass even if nothing had been installed.
  ASSERT_NE(production, staging());
  expect_reply(set({{"api_base", staging() + "/"}}), staging());
  EXPECT_EQ(host::endpoints(), SdkEndpoints::for_api_base(staging()));
  // Surrounding white space is trimmed; loopback may use plain http.
  expect_reply(set({{"api_base", "  http://127.0.0.1:8080/ \n"}}), "http://127.0.0.1:8080");
  // A loopback base of a build made for the stand-in brings the stand-in's speech gateway (the cloud voice
  // and the synthesis gateway sit beside it); other builds have none for it.
  EXPECT_EQ(host::endpoints().asr_gateway, endpoint::stand_in_gateway_for("http://127.0.0.1:8080"));
  // The comparison above holds for whatever the helper returns; this literal pins the actual
  // address, with ws in place of http and the port kept.
  if (endpoint::takes_stand_in_downloads()) {
    EXPECT_EQ(host::endpoints().asr_gateway, "ws://127.0.0.1:8080/v1/stream");
  }
}

TEST_F(SetEndpoints, AbsentNullOrBlankClearsTheOverride) {
  const std::string production = host::api_base();
  // The last entry is the ideographic space U+3000: blank means Unicode white space too, not just
  // the ASCII kind.
  const Value clearing[] = {Value::object(), Value(nullptr), Value{{"api_base", nullptr}}, Value{{"api_base", ""}},
                            Value{{"api_base", " \t\n"}}, Value{{"api_base", "\u3000"}}};
  for (const auto& args : clearing) {
    SCOPED_TRACE(args.dump());
    // Install an override in each round, or clearing it could not be told from doing nothing.
    ASSERT_TRUE(set({{"api_base", staging()}}).has_value());
    expect_reply(set(args), production);
  }
}

TEST_F(SetEndpoints, RefusalsLeaveTheOverrideInPlace) {
  ASSERT_TRUE(set({{"api_base", staging()}}).has_value());
  // Plain http is refused even for the service's own host, and the loopback exception covers http
  // but not ftp.
  const std::string refused_bases[] = {"http://example.com", "http://" + std::string(endpoint::service::kApiHost),
                                       "ftp://127.0.0.1", "not a url"};
  for (const auto& base : refused_bases) {
    SCOPED_TRACE(base);
    const auto result = set({{"api_base", base}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), OpErrorCode::InvalidArgs);
    // The operation must pass on the validator's own text, so rewording it there does not break
    // this test.
    EXPECT_EQ(result.error().message(), endpoint::validate_api_base(base).error());
    EXPECT_EQ(host::api_base(), staging());
  }
}

TEST_F(SetEndpoints, ReadingFailures) {
  ASSERT_TRUE(set({{"api_base", staging()}}).has_value());
  // A null api_base alone would clear the override; with an unknown field beside it the whole
  // request is refused and the staging base stays, so fields are checked before anything is
  // applied.
  const std::pair<Value, std::string> cases[] = {
      {Value{{"api_base", 5}}, "invalid type: integer `5`, expected a string"},
      {Value{{"api_base", true}}, "invalid type: boolean `true`, expected a string"},
      {Value{{"api_base", Value::array()}}, "invalid type: sequence, expected a string"},
      {Value{{"api", "http://127.0.0.1"}}, "unknown field `api`, expected `api_base`"},
      {Value{{"api_base", nullptr}, {"extra", 1}}, "unknown field `extra`, expected `api_base`"},
      {Value::array(), "arguments must be a JSON object, not an array"},
      {Value("http://127.0.0.1"), "arguments must be a JSON object, not a string"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.dump());
    const auto result = set(args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), OpErrorCode::InvalidArgs);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(host::api_base(), staging());
  }
}

}  // namespace
}  // namespace kavrel::ops
