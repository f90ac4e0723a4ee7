// A game's character line spoken by espeak-ng and recorded into the game's
// fingerprint database, and a player on voice chat, through the result loop's
// NPC check with gaming mode's real filter: gaming mode is switched on through
// the engine's "game." operations, and what the host sees is read as rows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/game/game_change.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_services.h"
#include "engine/ops/invoke.h"
#include "engine/pipeline/npc/gaming_filter.h"
#include "engine/resources/resource_acquire.h"
#include "tests/engine/npc/espeak_voice.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/engine/ops/run_op.h"
#include "tests/engine/pipeline/npc/npc_run.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::npc::testing {
namespace {

namespace nt = kavrel::npc::test;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using Rows = std::vector<std::string>;

class GamingVoiceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nt::have_speech_tools()) {
      GTEST_SKIP() << "espeak-ng and sox make the speech";
    }
    home_.emplace(TempDir::create("kavrel-gaming-voice-").value());
    env_.emplace("XDG_DATA_HOME", home_->path().string());
    npc_line_ = speak("npc", "en-gb", 15, "Welcome to the Rusty Anchor, traveller. Mind the stairs.", false);
    player_ = speak("player", "en-us", 85, "push left now, the sniper is on the roof", true);
    ASSERT_GT(npc_line_.size(), 16000U);
    ASSERT_GT(player_.size(), 16000U);

    // The game's filter profile and its English database holding the character line.
    const auto data = home_->path() / "kavrel" / "data";
    kavrel::testing::write_file(data / "filter_profiles" / "tavern_quest.json",
                                R"({"game_id": "tavern_quest", "tuned": true, "fingerprint_langs": ["en"]})");
    kavrel::testing::write_file(
        data / "npc_fingerprints" / "tavern_quest" / "en.kfp",
        nt::kfp_bytes(nt::db_of({npc_line_}, {"innkeeper_welcome"}), "innkeeper_welcome", 1));

    auto& rt = ::kavrel::ops::testing::shared_runtime();
    engine::EngineParts parts;
    parts.gaming = std::make_shared<game::GamingServices>(
        game::build_services(std::make_shared<voice_profile::ResourceSlot>(std::nullopt), rt,
                             voice_profile::VoiceProfileStore(home_->path() / "voice_profiles")));
    parts.game_change = std::make_shared<npc_filter::GameChangeHook>(
        [] { return std::shared_ptr<host::EventSink>(); }, *parts.gaming, rt);
    parts.gaming_context = std::make_shared<game::GamingContext>();
    engine_ = std::make_shared<engine::Engine>(std::move(parts), rt);
  }
  void TearDown() override { engine_.reset(); }

  std::vector<float> speak(const std::string& name, const std::string& voice, int pitch, const std::string& text,
                           bool voice_chat) {
    return nt::speak(home_->path(), name, voice, pitch, text, voice_chat ? nt::Band::voice_chat : nt::Band::studio);
  }

  json::Value call_ok(std::string name, json::Value args) {
    auto done = ::kavrel::ops::testing::shared_runtime().block_on(ops::invoke(engine_, name, std::move(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    EXPECT_TRUE(done->has_value()) << name << ": " << done->error().to_json_text();
    return done->has_value() ? **done : json::Value(nullptr);
  }

  std::shared_ptr<game::GamingModeManager> manager() const { return engine_->gaming()->gaming; }

  // A message of the desktop stream with its analysis audio.
  static loop::AsrStreamMessage heard(const char* text, bool final, bool game_lane, std::vector<float> audio) {
    auto m = message_of({.stream = 1, .text = text, .final = final, .audio = true});
    m.game_lane = game_lane;
    m.analysis_audio = std::move(audio);
    return m;
  }

  std::optional<TempDir> home_;
  std::optional<ScopedEnv> env_;
  std::vector<float> npc_line_;
  std::vector<float> player_;
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(GamingVoiceFlow, CharacterLineIsDroppedAndRetractedWhileThePlayerIsShown) {
  manager()->on_game_started({"tavern_quest", "Tavern Quest", "tavernquest", 4242});
  ASSERT_TRUE(manager()->npc_filter());
  ASSERT_TRUE(manager()->npc_filter()->has_fingerprint_db());

  auto real = std::make_shared<GamingNpcFilter>(manager(), std::make_shared<game::ManagerVoiceLineFilter>(manager()));
  NpcRun run(RunOptions{.real_filter = real});
  const auto id = [](int n) { return NpcRun::id(1, n); };

  // Gaming mode off: the character line passes unjudged and is shown.
  run.hand(heard("welcome to the rusty anchor", true, true, npc_line_));
  ASSERT_TRUE(run.sink->wait_rows(2));
  EXPECT_EQ(manager()->stats().total_segments, 0U);

  // On through the operations, as the player's switch does.
  call_ok("game.set_activation_mode", json::Value{{"mode", "manual"}});
  call_ok("game.set_enabled", json::Value{{"enabled", true}});
  ASSERT_EQ(call_ok("game.ui_status", nullptr)["enabled"], true);

  // The character line again, interim then final on the game's stream: the final retracts what was shown.
  // The player's voice chat on the desktop is shown; the character line on the desktop is dropped too.
  run.hand(heard("welcome to the", false, true, {npc_line_.begin(), npc_line_.begin() + 16000}));
  run.hand(heard("welcome to the rusty anchor", true, true, npc_line_));
  run.hand(heard("push left now", true, false, player_));
  run.hand(heard("mind the stairs", true, false, npc_line_));
  ASSERT_TRUE(run.sink->wait_rows(7));
  ASSERT_TRUE(run.settle());
  const Rows want = {
      "asr F 1 " + id(1) + " 'welcome to the rusty anchor'",
      "tr " + id(1) + "-seg-0 f1 'welcome to the rusty anchor' same_language_bypass",
      "asr P 1 " + id(2) + " 'welcome to the'",
      "tr " + id(2) + "-seg-0 f0 'welcome to the' same_language_bypass",
      "retract 1 " + id(2),
      "asr F 1 " + id(4) + " 'push left now'",
      "tr " + id(4) + "-seg-0 f1 'push left now' same_language_bypass",
  };
  EXPECT_EQ(run.sink->rows(), want);
  const auto stats = manager()->stats();
  EXPECT_EQ(stats.npc_detected, 2U);
  EXPECT_EQ(stats.translated, 2U);
}

}  // namespace
}  // namespace kavrel::pipeline::npc::testing
