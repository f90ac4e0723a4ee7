// The application's content-pack hooks: the owned slots named to the engine at
// creation (a refusal only logged) and the languages per-game packs are kept for.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/secure_packs/hooks.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::secure_packs {
namespace {

TEST(PackHooks, TheEngineIsToldTheApplicationsSlotsAndARefusalIsOnlyLogged) {
  std::vector<std::string> sent;
  kavrel::testing::CapturedLog log(log::Level::warn);
  name_owned_slots_at_create([&](std::string_view op, const json::Value& args) -> std::expected<json::Value, ops::OpError> {
    sent.push_back(std::string(op) + " " + args.dump());
    return std::unexpected(ops::OpError::invalid_args("bad slot"));
  });
  // The application installs into no slot of its own: an empty list, not the absence of one.
  EXPECT_EQ(sent, std::vector<std::string>{R"(resource.set_owned_slots {"slots":[]})"});
  EXPECT_TRUE(log.contains("[PACKS] The engine refused the application's pack slots: bad slot"));
}

TEST(PackHooks, PackLanguagesAreTheSessionsLanguageCodesOnce) {
  records::Settings s;
  s.mic_language = "JA";
  s.desktop_language = "auto";
  s.native = "en";
  s.recognition_languages = {"ja", "zh-Hant", "x", "ko", "en"};
  EXPECT_EQ(pack_languages(s), (std::vector<std::string>{"ja", "en", "zh-hant", "ko"}));
}

}  // namespace
}  // namespace kavrel::client::secure_packs
