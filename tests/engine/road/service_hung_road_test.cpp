// The translation service stops answering in the middle of a session, through the C interface:
// the stand-in in this process keeps taking translation requests and answers none of them, and
// the spoken lines that follow come back translated on this computer, in the order they were said.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/madlad400_fixture.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;

class ServiceHungRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-hung-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    install_road_models(home->data_home());
    model = home->path() / "data" / "kavrel" / "content" / "text" / "translate";
    kavrel::test::make_madlad_folder(model);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
  }

  // The utterance ids of the finals heard so far, in the order they were heard.
  std::vector<std::string> finals_heard() const {
    std::vector<std::string> ids;
    for (const auto& e : host->events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (payload.contains("Final") && !payload["Final"].value("text", "").empty())
        ids.push_back(payload["Final"].value("utterance_id", ""));
    }
    return ids;
  }
  // The first translation of each final segment, in the order they reached the host (a later
  // improvement of a segment keeps its place).
  std::vector<json> translated_finals() const {
    std::vector<json> out;
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (!m.value("isFinal", false) || !m.value("asrFinal", false) || m.value("translatedText", "").empty()) continue;
      const auto same = [&](const json& seen) { return seen.value("id", "") == m.value("id", ""); };
      if (std::ranges::none_of(out, same)) out.push_back(std::move(m));
    }
    return out;
  }

  std::optional<RoadHome> home;
  fs::path model;
};

TEST_F(ServiceHungRoad, LinesSaidWhileTheServiceHangsComeBackTranslatedHereInOrder) {
  KavrelSdkSessionConfig config{"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");

  // The service answers the first line.
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("The enemy team is pushing the middle lane.", 2s)), KAVREL_SDK_OK);
  ASSERT_TRUE(eventually([&] { return translated_finals().size() == 1; }));
  EXPECT_NE(translated_finals().front().value("processingMode", ""), "local");

  // Then it takes every translation request and answers none: two lines said one after the other.
  cloud->server().route("POST", dt::kTranslatePath, devcloud::respond(200, {}, R"({"translated_text":"late"})", 10min));
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("We need backup at the bridge.", 1s)), KAVREL_SDK_OK);
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("Two players are hiding behind the red car.", 2s)), KAVREL_SDK_OK);
  ASSERT_TRUE(eventually([&] { return translated_finals().size() >= 3 && finals_heard().size() >= 3; }));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);

  const std::vector<json> lines = translated_finals();
  const std::vector<std::string> heard = finals_heard();
  ASSERT_EQ(heard.size(), 3U);
  // One translation per line, in the order the lines were heard.
  std::vector<std::string> order;
  for (const json& m : lines) {
    const std::string id = m.value("utteranceId", "");
    if (order.empty() || order.back() != id) order.push_back(id);
  }
  EXPECT_EQ(order, heard);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    const json& m = lines[i];
    EXPECT_EQ(m.value("processingMode", ""), "local");
    EXPECT_EQ(m.value("translatedText", ""), kavrel::test::expected_translation(model, m.value("originalText", "")));
    const std::string why = m.value("fallbackReason", "");
    EXPECT_TRUE(why == "timeout" || why == "circuit_open") << why;
  }
  EXPECT_TRUE(host->wait_for_log("Cloud MT gave no answer in a live line's time, translating it on this computer"));
  // The service's late answer never reached the conversation.
  for (const json& m : lines) EXPECT_NE(m.value("translatedText", ""), "late");
}

// One memory of the service for every road and session: once a spoken line has met the hung
// service (and its health call went unanswered too), a typed line and the lines of a session started afresh go to this computer without
// asking it ("circuit_open"), where a line that waited for it says "timeout".
TEST_F(ServiceHungRoad, AfterASpokenLineMetTheHungServiceTypedLinesAndANewSessionsLinesDoNotAskIt) {
  KavrelSdkSessionConfig config{"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  // The service hangs whole: its translations and its health call alike.
  cloud->server().route("POST", dt::kTranslatePath, devcloud::respond(200, {}, R"({"translated_text":"late"})", 10min));
  cloud->server().route("GET", "/api/health", devcloud::respond(200, {}, R"({"status":"ok"})", 10min));
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("We need backup at the bridge.", 2s)), KAVREL_SDK_OK);
  ASSERT_TRUE(eventually([&] { return translated_finals().size() == 1; }));
  EXPECT_EQ(translated_finals().front().value("processingMode", ""), "local");
  // Its health call, sent once the line's time ran out, goes unanswered as well.
  ASSERT_TRUE(host->wait_for_log("Cloud MT left a live line unanswered: live lines go to this computer until it answers again"));

  const json args{{"text", "hold the north gate"}, {"source_lang", "en"}, {"target_lang", "de"}};
  const auto typed = host->invoke("mt.translate", args.dump().c_str());
  ASSERT_EQ(typed.status, KAVREL_SDK_OK) << typed.last_error.value_or("");
  const json reply = json::parse(typed.out.value_or("null"));
  EXPECT_EQ(reply.value("processingMode", ""), "local") << reply.dump();
  EXPECT_EQ(reply.value("fallbackReason", ""), "circuit_open") << reply.dump();
  EXPECT_EQ(reply.value("translatedText", ""), kavrel::test::expected_translation(model, "hold the north gate"));

  // Stop, and start again: the new session's line is not sent to the service either.
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);
  session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken("Two players are hiding behind the red car.", 2s)), KAVREL_SDK_OK);
  ASSERT_TRUE(eventually([&] { return translated_finals().size() == 2; }));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);
  const json after_start = translated_finals().back();
  EXPECT_EQ(after_start.value("processingMode", ""), "local") << after_start.dump();
  EXPECT_EQ(after_start.value("fallbackReason", ""), "circuit_open") << after_start.dump();
}

}  // namespace
}  // namespace kavrel::testing
