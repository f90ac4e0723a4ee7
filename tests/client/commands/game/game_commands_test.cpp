// The gaming page's commands through the handler, against the real engine library.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/engine_client/engine_client.h"
#include "client/game/detection_service.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"

namespace kavrel::commands::game_commands_test {

namespace eb = kavrel::engine_binding;
namespace ec = kavrel::client::engine_client;
using json::Value;

// The engine client and the application state are new for each case, but the context installed in
// SetUp and the detection service behind shared() belong to the process, so a case has to undo
// what it does to them.
class GameCommands : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once and gtest then skips the test body, yet TearDown still
  // runs, possibly with no context installed.
  void SetUp() override {
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk) << "engine library not loaded";
    sdk_.emplace(std::move(*sdk));
    ec::ClientOptions options;
    // The client gets a raw pointer into sdk_, so the library must be emplaced first and must not
    // be replaced while engine_ lives.
    options.sdk = &*sdk_;
    auto engine = ec::EngineClient::create(eb::EngineOptions{}, {}, seams_.seams, std::move(options));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    engine::EngineCommandContext ctx;
    ctx.state = state_;
    ctx.engine = engine_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override { engine::uninstall_engine_commands(); }

  Answer call(const std::string& command, const std::string& payload = "{}") {
    Handler handler({.runtime = seams_.runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    auto called = testing::call_once(handler, command, payload);
    EXPECT_TRUE(called.once) << command;
    return called.answer;
  }
  // A rejected command is reported here without ending the case and comes back as null. An
  // is_null() check in the caller passes for it too; the failure is then marked by the EXPECT
  // inside this method.
  Value resolved(const std::string& command, const std::string& payload = "{}") {
    auto a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Resolved) << command << ": " << a.json;
    return a.kind == Answer::Kind::Resolved ? Value::parse(a.json) : Value();
  }

  ec::testing::FakeSeams seams_;
  // Declared before engine_ so that it is destroyed after it.
  std::optional<eb::Sdk> sdk_;
  std::shared_ptr<ec::EngineClient> engine_;
  std::shared_ptr<client::AppState> state_ = std::make_shared<client::AppState>();
};

TEST_F(GameCommands, ListsTheKnownGamesWithoutTheirProcessNames) {
  const Value games = resolved("list_supported_games");
  ASSERT_TRUE(games.is_array());
  EXPECT_EQ(games.size(), 118U);
  // Three keys are id, displayName and category; a process name that slipped in would make a
  // fourth.
  EXPECT_EQ(games.at(0).size(), 3U);
  bool valorant = false;
  for (const auto& g : games)
    if (g.at("id") == "valorant") valorant = g.at("displayName").is_string() && !g.at("category").is_null();
  EXPECT_TRUE(valorant);
}

TEST_F(GameCommands, SwitchesReachTheEnginesGamingStatus) {
  EXPECT_TRUE(resolved("set_gaming_mode_enabled", R"({"enabled":true})").is_null());
  EXPECT_TRUE(resolved("set_gaming_activation_mode", R"({"mode":"manual"})").is_null());
  EXPECT_TRUE(resolved("set_auto_download_enabled", R"({"enabled":false})").is_null());
  const Value status = resolved("get_gaming_mode_ui_status");
  // Each fallback is the opposite of the expected value, so a key missing from the status fails
  // the check instead of passing by default.
  EXPECT_EQ(status.value("enabled", false), true) << status.dump();
  EXPECT_EQ(status.value("activationMode", ""), "manual") << status.dump();
  EXPECT_EQ(status.value("autoDownload", true), false) << status.dump();
  EXPECT_TRUE(client::game::GameDetectionService::shared().engine_switch());
}

TEST_F(GameCommands, BadArgumentsAreRefusedBeforeTheEngineIsAsked) {
  // One payload for each way to be wrong: a word that is no mode, a string where a boolean
  // belongs, and a missing key.
  for (const auto& [command, payload] : {std::pair{"set_gaming_activation_mode", R"({"mode":"turbo"})"},
                                         std::pair{"set_gaming_mode_enabled", R"({"enabled":"yes"})"},
                                         std::pair{"set_auto_download_enabled", "{}"}}) {
    auto a = call(command, payload);
    EXPECT_EQ(a.kind, Answer::Kind::Rejected) << command;
    EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
  }
  // The fresh engine still reports its own mode, so "turbo" left no trace.
  EXPECT_EQ(resolved("get_gaming_mode_ui_status").value("activationMode", ""), "auto");
}

TEST_F(GameCommands, TheGameLanguageIsKeptAndAnEmptyOneClearsIt) {
  call("set_game_language", R"({"language":"ja"})");
  {
    // The block gives the shared lock back before the next command; a command that takes
    // config_lock for writing would otherwise wait for this very thread.
    std::shared_lock held(state_->config_lock);
    EXPECT_EQ(state_->config.languages.game_language, std::optional<std::string>("ja"));
  }
  call("set_game_language", R"({"language":""})");
  std::shared_lock held(state_->config_lock);
  EXPECT_EQ(state_->config.languages.game_language, std::nullopt);
}

// The process-wide detection names a game picked by hand to the real engine; stopping it
// leaves no thread working for the ended test.
TEST_F(GameCommands, AGameNamedByHandReachesTheEngine) {
  auto& service = client::game::GameDetectionService::shared();
  // The service is process-wide, so an earlier case may have left it running; the refusal can be
  // expected only when it is not.
  if (!service.running()) {
    auto early = call("set_manual_game", R"({"gameId":"valorant"})");
    EXPECT_EQ(Value::parse(early.json), "Service not initialized");
  }
  EXPECT_TRUE(resolved("start_game_detection").is_null());
  auto unknown = call("set_manual_game", R"({"gameId":"nope"})");
  EXPECT_EQ(unknown.kind, Answer::Kind::Rejected);
  EXPECT_EQ(Value::parse(unknown.json), "Game not found: nope");
  EXPECT_TRUE(resolved("set_manual_game", R"({"gameId":"valorant"})").is_null());
  // Draining comes before each read of engine_game_id(), so the check does not race with work the
  // command left behind.
  service.drain();
  EXPECT_EQ(service.engine_game_id(), std::optional<std::string>("valorant"));
  // The status call remembers the game; the seen list carries its NPC profile's state.
  resolved("get_gaming_mode_ui_status");
  const Value seen = resolved("list_seen_games");
  ASSERT_TRUE(seen.is_array());
  bool listed = false;
  for (const auto& g : seen)
    if (g.at("id") == "valorant") listed = g.at("profileStatus").contains("type");
  EXPECT_TRUE(listed) << seen.dump();
  // An empty id takes the hand-picked game back, which the engine then sees as no game.
  EXPECT_TRUE(resolved("set_manual_game", R"({"gameId":""})").is_null());
  service.drain();
  EXPECT_EQ(service.engine_game_id(), std::nullopt);
  EXPECT_TRUE(resolved("stop_game_detection").is_null());
  service.drain();
  // The service outlives this fixture, so its host is taken away last, once no drained work can
  // still use it.
  service.install_host(nullptr);
}

}  // namespace kavrel::commands::game_commands_test
