// The content-pack slot and start-up operations through the shipped library:
// each answers its JSON before any resource manager exists (what needs the
// manager is queued and dropped in the background).

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;

class PackOperations : public EngineTest {
 protected:
  json call(const char* op, const std::string& args, KavrelSdkStatus expected) {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, expected) << op << " " << r.out.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
};

TEST_F(PackOperations, AnswerTheirJson) {
  EXPECT_EQ(call("resource.set_owned_slots", R"({"slots":[{"kind":"hotword","game":"g1","lang":"en"}]})", KAVREL_SDK_OK),
            json({{"slots", 1}}));
  EXPECT_EQ(call("resource.reload_slots",
                 R"({"slots":[{"kind":"ocr_chat","game":"g1"},{"kind":"hotword","game":"g1","lang":"en"}]})", KAVREL_SDK_OK),
            json({{"reloaded", {"hotword", "ocr_chat"}}}));
  EXPECT_EQ(call("resource.ensure_game", R"({"id":"g1"})", KAVREL_SDK_OK), json({{"game", "g1"}}));
  EXPECT_EQ(call("resource.ensure_game", R"({"id":"1g"})", KAVREL_SDK_INVALID_ARGUMENT)["message"],
            "id: ID must start with a lowercase or non-Latin alphabetic character");
  // Only what a lane hears: the desktop lane detects its language, and no lane hears the player's own.
  EXPECT_EQ(call("resource.prefetch_startup", R"({"settings":{"languages":{"native":"en","mic_language":"ja"}}})",
                 KAVREL_SDK_OK),
            json({{"priority_languages", {"ja"}}}));
}

}  // namespace
}  // namespace kavrel::testing
