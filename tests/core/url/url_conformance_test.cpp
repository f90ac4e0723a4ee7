// Every entry of the public URL conformance data, run through the parser: the
// same failures, and the same serialisation and host for every success.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url/url.h"

namespace kavrel::url {
namespace {

nlohmann::json load_cases() {
  std::ifstream in(KAVREL_SOURCE_DIR "/tests/fixtures/url/urltestdata.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

// WPT's host: the serialised host with ":port" when a port is given.
std::string wpt_host(const Url& url) {
  std::string host(url.host());
  if (url.port()) host += ":" + std::to_string(*url.port());
  return host;
}

TEST(UrlConformance, EveryEntryOfThePublicData) {
  const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "tests/fixtures/url/urltestdata.json is missing or not JSON";
  std::size_t checked = 0;
  for (const auto& entry : cases) {
    if (!entry.is_object()) continue;  // comments between the entries
    const std::string input = entry.at("input").get<std::string>();
    const bool has_base = entry.contains("base") && entry.at("base").is_string();
    const bool failure = entry.value("failure", false);
    SCOPED_TRACE("input: " + input + (has_base ? " base: " + entry.at("base").get<std::string>() : ""));
    ++checked;

    std::expected<Url, UrlError> base_url = std::unexpected(UrlError::missing_scheme);
    if (has_base) {
      base_url = parse(entry.at("base").get<std::string>());
      if (!base_url) {
        // A base that does not parse fails the entry as a whole.
        EXPECT_TRUE(failure) << "base refused: " << message(base_url.error());
        continue;
      }
    }
    auto url = parse(input, has_base ? &*base_url : nullptr);
    if (failure) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << message(url.error());
    EXPECT_EQ(url->href(), entry.at("href").get<std::string>());
    EXPECT_EQ(wpt_host(*url), entry.at("host").get<std::string>());
  }
  EXPECT_GT(checked, 800u);
}

}  // namespace
}  // namespace kavrel::url
