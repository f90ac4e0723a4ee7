// The gaming operations on an engine with gaming mode set up (no voice profiles on disk).
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/game/detection_service.h"
#include "engine/game/game_change.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_services.h"
#include "engine/host/event_sink.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ops/handlers/ocr_game.h"
#include "engine/ops/invoke.h"
#include "engine/ops/op_table.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops {
namespace {

using json::Value;

struct HostLines final : host::EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, Value>> lines;
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    lines.emplace_back(name, payload);
  }
  std::vector<Value> named(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<Value> out;
    for (const auto& [n, v] : lines)
      if (n == name) out.push_back(v);
    return out;
  }
};

// The store's state of one NPC profile, as the test sets it.
struct ProfileStates final : resources::UnavailableResourceManager {
  std::mutex m;
  std::string id;
  std::optional<resources::ResourceState> state;
  std::optional<resources::ResourceRecord> get_resource(std::string_view wanted) const override {
    std::lock_guard lock(const_cast<std::mutex&>(m));
    if (wanted != id || !state) return std::nullopt;
    return resources::ResourceRecord{id, *state, std::nullopt};
  }
  void set(std::string resource, std::optional<resources::ResourceState> next) {
    std::lock_guard lock(m);
    id = std::move(resource);
    state = std::move(next);
  }
};

struct GameOps : ::testing::Test {
  kavrel::testing::TempDir tmp = *kavrel::testing::TempDir::create();
  std::shared_ptr<HostLines> host = std::make_shared<HostLines>();
  std::shared_ptr<ProfileStates> profiles = std::make_shared<ProfileStates>();
  std::shared_ptr<engine::Engine> engine;

  void SetUp() override {
    auto& rt = testing::shared_runtime();
    engine::EngineParts parts;
    parts.events = host;
    parts.gaming = std::make_shared<game::GamingServices>(
        game::build_services(std::make_shared<voice_profile::ResourceSlot>(std::nullopt), rt,
                             voice_profile::VoiceProfileStore(tmp.path() / "voice_profiles")));
    parts.game_change = std::make_shared<npc_filter::GameChangeHook>(
        [weak = std::weak_ptr<host::EventSink>(host)] { return weak.lock(); }, *parts.gaming, rt);
    parts.gaming_context = std::make_shared<game::GamingContext>();
    parts.gaming_context->services = parts.gaming;
    parts.gaming_context->set_listener_source([weak = std::weak_ptr<host::EventSink>(host)] { return weak.lock(); });
    parts.resources = profiles;
    engine = std::make_shared<engine::Engine>(std::move(parts), rt);
  }
  void TearDown() override {
    if (engine && engine->game_change()) {
      EXPECT_TRUE(engine->game_change()->wait_for_load(std::chrono::seconds(30)));
    }
    engine.reset();
  }

  Value call_ok(std::string name, Value args = nullptr) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, name, std::move(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    EXPECT_TRUE(done->has_value()) << name << ": " << done->error().to_json_text();
    return done->has_value() ? **done : Value(nullptr);
  }
  void call_err(std::string name, Value args, OpErrorCode code, std::string_view message) {
    auto done = testing::shared_runtime().block_on(ops::invoke(engine, name, std::move(args)));
    ASSERT_TRUE(done);
    SCOPED_TRACE(name);
    testing::expect_error(*done, code, message);
  }
};

TEST_F(GameOps, DetectionOperationsNeedTheServiceStarted) {
  call_err("game.stop_detection", nullptr, OpErrorCode::NotReady, "game detection is not running");
  call_err("game.set_manual_game", Value{{"game_id", "valorant"}}, OpErrorCode::NotReady,
           "game detection is not running");
  call_err("game.start_detection", Value{{"x", 1}}, OpErrorCode::InvalidArgs,
           "unknown field `x`: this operation takes no arguments");

  const Value games = call_ok("game.supported_games");
  ASSERT_EQ(games.size(), 118U);
  EXPECT_EQ(games[0], (Value{{"id", "valorant"}, {"displayName", "VALORANT"}, {"category", "FPS"}}));

  EXPECT_EQ(call_ok("game.start_detection"), (Value{{"created", true}}));
  EXPECT_EQ(call_ok("game.start_detection"), (Value{{"created", false}}));
  call_err("game.set_manual_game", Value{{"game_id", "Valorant"}}, OpErrorCode::InvalidArgs,
           "Game not found: Valorant");
  call_err("game.set_manual_game", Value{{"game_id", 5}}, OpErrorCode::InvalidArgs,
           "invalid type: integer `5`, expected a string");
  EXPECT_EQ(call_ok("game.set_manual_game", Value{{"game_id", "sf6"}}), Value::object());

  const Value status = call_ok("game.ui_status");
  EXPECT_EQ(status["currentGameId"], "sf6");
  EXPECT_EQ(status["manualGameId"], "sf6");
  EXPECT_EQ(status["manualOverride"], true);
  EXPECT_EQ(status["isGameRunning"], true);
  const auto detections = host->named("game-detection-event");
  ASSERT_FALSE(detections.empty());
  EXPECT_EQ(detections.back()["type"], "game_started");
  EXPECT_EQ(detections.back()["process_name"], "manual");

  EXPECT_EQ(call_ok("game.set_manual_game", Value{{"game_id", ""}}), Value::object());  // "" clears
  EXPECT_EQ(call_ok("game.ui_status")["manualGameId"], nullptr);
  EXPECT_EQ(call_ok("game.stop_detection"), Value::object());
  const auto overlay = host->named("gaming-overlay-active");
  EXPECT_NE(std::find(overlay.begin(), overlay.end(), Value(false)), overlay.end());
  const Value scan = call_ok("game.gaming_status");
  EXPECT_TRUE(scan["isGaming"].is_boolean());
  EXPECT_TRUE(scan["detectedGames"].is_array());
}

// Every "game." operation and every "npc." name the dispatcher maps onto them answers: a reply, a
// refusal of the arguments given, or, for those that need it, that detection is not running.
TEST_F(GameOps, EveryGamingOperationAnswers) {
  int asked = 0;
  for (const auto& row : op_table()) {
    const std::string_view target = row.alias_target ? *row.alias_target : row.name;
    if (row.op_class == OpClass::Hidden || !(row.name.starts_with("game.") || row.name.starts_with("npc.") ||
                                              target.starts_with("game.")))
      continue;
    SCOPED_TRACE(std::string(row.name));
    ++asked;
    auto done = testing::shared_runtime().block_on(
        ops::invoke(engine, std::string(row.name), row.takes_args ? Value::object() : Value(nullptr)));
    ASSERT_TRUE(done);
    if (done->has_value()) continue;
    const auto& error = done->error();
    if (error.code() == OpErrorCode::InvalidArgs) continue;
    EXPECT_EQ(error.code(), OpErrorCode::NotReady) << error.to_json_text();
    EXPECT_EQ(error.message(), "game detection is not running") << error.to_json_text();
  }
  EXPECT_GE(asked, 20);
}

TEST_F(GameOps, SettingsAndTheSwitchFollowTheActivationMode) {
  EXPECT_EQ(call_ok("npc.settings"),
            (Value{{"activation_mode", "auto"}, {"auto_download", true}, {"manual_enabled", false}}));
  // In auto mode the switch works but the stored settings stay.
  Value r = call_ok("npc.set_enabled", Value{{"enabled", true}});
  EXPECT_EQ(r["persist"], false);
  EXPECT_EQ(call_ok("game.context"), (Value{{"gaming", true}, {"game_id", nullptr}}));

  r = call_ok("game.set_activation_mode", Value{{"mode", "manual"}});
  EXPECT_EQ(r["persist"], true);
  EXPECT_EQ(r["ui_settings"]["manual_enabled"], true);  // gaming mode was on
  r = call_ok("game.set_enabled", Value{{"enabled", false}});
  EXPECT_EQ(r["persist"], true);
  EXPECT_EQ(call_ok("game.set_enabled", Value{{"enabled", false}})["persist"], false);
  EXPECT_EQ(call_ok("game.set_auto_download", Value{{"enabled", false}})["persist"], true);
  call_err("game.set_activation_mode", Value{{"mode", "sometimes"}}, OpErrorCode::InvalidArgs,
           "unknown variant `sometimes`, expected `auto` or `manual`");

  call_ok("game.set_enabled", Value{{"enabled", true}});
  r = call_ok("game.set_activation_mode", Value{{"mode", "auto"}});
  EXPECT_EQ(r["ui_settings"]["manual_enabled"], false);
  EXPECT_EQ(call_ok("game.ui_status")["enabled"], false);  // manual -> auto switches gaming mode off

  const auto changed = host->named("gaming-mode-state-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back()["activationMode"], "auto");
  EXPECT_EQ(host->named("npc-state").back()["kind"], "status");

  EXPECT_EQ(call_ok("npc.set_language", Value{{"language", "ja"}}), (Value{{"reloaded_npcs", nullptr}}));  // no game
  const Value stats = call_ok("game.resource_status");
  EXPECT_EQ(stats["gpuName"], nullptr);
  EXPECT_EQ(stats["cpuUtilization"], 0);

  // A restore request turns gaming mode on only for a saved manual "on".
  call_ok("game.set_ui_settings", Value{{"activation_mode", "manual"}, {"manual_enabled", true}, {"restore", true}});
  EXPECT_EQ(call_ok("game.ui_status")["enabled"], true);
}

// A pinned game switches gaming mode on in the auto activation mode and shows the overlay;
// clearing the pin switches it off again.
TEST_F(GameOps, APinnedGameSwitchesGamingModeInTheAutoMode) {
  call_ok("game.start_detection");
  auto wait_for = [&](bool on) {
    for (int i = 0; i < 2000 && call_ok("game.ui_status")["enabled"] != on; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return call_ok("game.ui_status")["enabled"] == on;
  };
  call_ok("game.set_manual_game", Value{{"game_id", "phasmophobia"}});
  EXPECT_TRUE(wait_for(true));
  EXPECT_EQ(call_ok("game.context")["gaming"], true);
  call_ok("game.set_manual_game", Value{{"game_id", nullptr}});
  EXPECT_TRUE(wait_for(false));
  // The overlay's event of the unpin may follow the switch the status already shows.
  auto overlay = host->named("gaming-overlay-active");
  for (int i = 0; i < 2000 && (overlay.size() < 2 || overlay.back() != Value(false)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    overlay = host->named("gaming-overlay-active");
  }
  ASSERT_GE(overlay.size(), 2U);
  EXPECT_EQ(overlay.front(), Value(true));
  EXPECT_EQ(overlay.back(), Value(false));
}

// Detection started again while its service still follows a game gives that game back to gaming
// mode, which had let it go, and the auto activation switches gaming mode on for it.
TEST_F(GameOps, StartingDetectionAgainSyncsTheGameItStillFollows) {
  call_ok("game.start_detection");
  call_ok("game.set_manual_game", Value{{"game_id", "sf6"}});
  for (int i = 0; i < 2000 && host->named("gaming-overlay-active").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(host->named("gaming-overlay-active").empty()) << "the pin's reactions did not run";
  call_ok("game.stop_detection");
  engine->game_change()->on_game_changed(std::nullopt);  // gaming mode lets the game go
  call_ok("npc.set_enabled", Value{{"enabled", false}});
  ASSERT_EQ(call_ok("game.context"), (Value{{"gaming", false}, {"game_id", nullptr}}));

  EXPECT_EQ(call_ok("game.start_detection"), (Value{{"created", false}}));
  EXPECT_EQ(call_ok("game.context"), (Value{{"gaming", true}, {"game_id", "sf6"}}));
  EXPECT_EQ(call_ok("game.ui_status")["enabled"], true);
  call_ok("game.stop_detection");
}

TEST_F(GameOps, TheEnginesDetectionRefusesToStartWhileTheHostNamesTheGame) {
  engine->gaming_context()->set_host_named_game(game::HostNamedGame{"valorant"});
  call_err("game.start_detection", nullptr, OpErrorCode::InvalidArgs,
           "the host names the game (session.set_game): clear it before starting the engine's own detection");
  // Nothing was created.
  call_err("game.stop_detection", nullptr, OpErrorCode::NotReady, "game detection is not running");
  engine->gaming_context()->set_host_named_game(game::HostNamedGame{});
  EXPECT_EQ(call_ok("game.start_detection"), (Value{{"created", true}}));
}

// The detected game joins the seen games once, announced to the host; "game.seen_games" shows
// each seen game's NPC profile in the state the resource store has for the profile language.
TEST_F(GameOps, ADetectedGameIsSeenOnceAndListedWithItsProfileState) {
  EXPECT_EQ(call_ok("game.seen_games"), Value::array());
  call_ok("game.ui_status");  // without the detection service nothing is seen
  EXPECT_EQ(call_ok("game.seen_games"), Value::array());

  call_ok("game.start_detection");
  call_ok("game.set_manual_game", Value{{"game_id", "sf6"}});
  call_ok("game.ui_status");
  call_ok("game.ui_status");
  const auto announced = host->named("gaming-mode-new-game-seen");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0]["id"], "sf6");
  EXPECT_EQ(announced[0]["profileStatus"], (Value{{"type", "not_downloaded"}}));
  EXPECT_EQ(call_ok("game.seen_games"), Value::array({announced[0]}));

  using K = resources::ResourceState::Kind;
  struct Case {
    std::optional<resources::ResourceState> state;
    Value status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{"type", "not_downloaded"}}},
      {resources::ResourceState{K::Available}, {{"type", "not_downloaded"}}},
      {resources::ResourceState{K::Queued}, {{"type", "downloading"}, {"progress", 0.0}}},
      {resources::ResourceState{K::Downloading, 0.5}, {{"type", "downloading"}, {"progress", 0.5}}},
      {resources::ResourceState{K::Verifying, 0.25}, {{"type", "downloading"}, {"progress", 0.949999988079071}}},
      {resources::ResourceState{K::Ready}, {{"type", "downloaded"}, {"version", "latest"}}},
      {resources::ResourceState{.kind = K::Outdated, .local_version = "1.0", .server_version = "1.2"},
       {{"type", "update_available"}, {"current_version", "1.0"}, {"latest_version", "1.2"}}},
      {resources::ResourceState{.kind = K::Error, .message = "disk full"}, {{"type", "error"}, {"message", "disk full"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    profiles->set("npc_profile/sf6/en", c.state);
    const Value list = call_ok("game.seen_games");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["profileStatus"], c.status);
    EXPECT_EQ(list[0]["firstSeenAt"], announced[0]["firstSeenAt"]);
  }
  // Another profile language reads another resource.
  engine->gaming()->gaming->set_npc_profile_language("ja");
  EXPECT_EQ(call_ok("game.seen_games")[0]["profileStatus"], (Value{{"type", "not_downloaded"}}));
  call_ok("game.stop_detection");
}

// The screen OCR's translation domain follows the game: the game gaming mode holds while the
// engine runs no detection of its own; the detection's view once it exists, even when it follows
// no game; none once the engine is gone.
TEST_F(GameOps, TheScreenOcrDomainFollowsTheGameGamingModeKnows) {
  // The screen OCR names a captured application by the known game whose process it is.
  ASSERT_TRUE(engine->auto_ocr()->game_of_app);
  EXPECT_EQ(engine->auto_ocr()->game_of_app("cs2.exe"), std::optional<std::string>("csgo"));
  EXPECT_EQ(engine->auto_ocr()->game_of_app("notes.exe"), std::nullopt);
  auto source = ocr_game::translation_domain(engine);
  auto domain = [&] {
    auto answered = testing::shared_runtime().block_on(source());
    EXPECT_TRUE(answered.has_value());
    return answered ? *answered : std::nullopt;
  };
  EXPECT_EQ(domain(), std::nullopt);
  {
    std::shared_lock r(engine->gaming()->gaming->state_lock());
    engine->gaming()->gaming->on_game_started({"alpha", "Alpha", std::nullopt, std::nullopt});
  }
  EXPECT_EQ(domain(), (::kavrel::mt::TranslationDomain{"gaming", "alpha"}));
  call_ok("game.start_detection");
  EXPECT_EQ(domain(), std::nullopt);  // the detection follows no game
  call_ok("game.stop_detection");
  TearDown();
  EXPECT_EQ(domain(), std::nullopt);
}

}  // namespace
}  // namespace kavrel::ops
