// The NPC filter on speech: a character line recorded into the game's
// fingerprint database (espeak-ng, low voice, full band) and a player speaking
// over voice chat (another voice, high pitch, telephone band).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/npc/npc_filter.h"
#include "tests/engine/npc/espeak_voice.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::npc {
namespace {

using kavrel::testing::TempDir;

class GameVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_speech_tools()) {
      GTEST_SKIP() << "espeak-ng and sox make the speech";
    }
    auto dir = TempDir::create("kavrel-game-voice-");
    ASSERT_TRUE(dir) << dir.error();
    tmp_.emplace(std::move(*dir));
  }

  std::vector<float> speak(const std::string& name, const std::string& voice, int pitch, const std::string& text,
                           test::Band band) {
    return test::speak(tmp_->path(), name, voice, pitch, text, band);
  }

  std::optional<TempDir> tmp_;
};

TEST_F(GameVoiceTest, CharacterLineIsDroppedAndPlayerIsKept) {
  const auto npc_line = speak("npc", "en-gb", 15, "Welcome to the Rusty Anchor, traveller. Mind the stairs.",
                              test::Band::studio);
  const auto player = speak("player", "en-us", 85, "push left now, the sniper is on the roof", test::Band::voice_chat);
  ASSERT_GT(npc_line.size(), 16000U);
  ASSERT_GT(player.size(), 16000U);

  GameFilterProfile profile;
  profile.game_id = "tavern_quest";
  profile.tuned = true;
  NpcFilter filter(profile);
  filter.set_fingerprint_db(std::make_shared<const FingerprintDb>(test::db_of({npc_line}, {"innkeeper_welcome"})));

  // The character line as the game plays it, a little later in the captured
  // audio and over the game's ambience.
  std::vector<float> heard(512 * 8, 0.0F);
  heard.insert(heard.end(), npc_line.begin(), npc_line.end());
  const auto ambience = test::clip(heard.size(), 77);
  for (std::size_t i = 0; i < heard.size(); ++i) heard[i] += 0.05F * ambience[i];
  const NpcVerdict npc = filter.evaluate(heard, true, true);
  const auto npc_features = features::extract(heard);
  const auto* drop = std::get_if<DropVerdict>(&npc);
  ASSERT_NE(drop, nullptr) << "the character line was kept: variant " << npc.index() << ", crest "
                           << npc_features->crest_db << " dB, modulation " << npc_features->mod_depth << ", cutoff "
                           << npc_features->cutoff_hz << " Hz";
  EXPECT_EQ(drop->reason, DropReason::Fingerprint);
  EXPECT_EQ(drop->name, "innkeeper_welcome");

  // The player's voice-chat line is not in the database and sounds like voice chat.
  const auto features = features::extract(player);
  ASSERT_TRUE(features);
  const NpcVerdict kept = filter.evaluate(player, true, true);
  const auto* keep = std::get_if<KeepVerdict>(&kept);
  ASSERT_NE(keep, nullptr) << "crest " << features->crest_db << " dB, modulation " << features->mod_depth
                           << ", cutoff " << features->cutoff_hz << " Hz";
  EXPECT_EQ(keep->reason, KeepReason::HumanSpeech);
  EXPECT_LT(keep->votes, profile.fp_threshold);

  // The same player heard on another stream is kept too; the character line there is still dropped.
  EXPECT_TRUE(std::holds_alternative<KeepVerdict>(filter.evaluate(player, true, false)));
  EXPECT_TRUE(std::holds_alternative<DropVerdict>(filter.evaluate(heard, true, false)));
}

}  // namespace
}  // namespace kavrel::npc
