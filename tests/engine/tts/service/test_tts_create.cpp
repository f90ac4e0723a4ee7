// The synthesis service's first state from its creation options and the voice-out preferences.
#include "engine/tts/service/tts_create.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/common/temp_dir.h"

namespace kavrel::tts {
namespace {

// The cut falls on whole GiB after integer division: 5119 / 1024 gives 4, which is still not
// large, while 5120 / 1024 gives 5. An unknown size counts as not large.
TEST(TtsCreateTest, LargeGpuNeedsMoreThanFourWholeGiB) {
  EXPECT_FALSE(large_gpu(std::nullopt));
  EXPECT_FALSE(large_gpu(5119));
  EXPECT_TRUE(large_gpu(5120));
}

TEST(TtsCreateTest, PreferencesFillWhatTheOptionsLeaveOpen) {
  TtsSharedState shared;
  // Neither folder exists, so no recording can be found and my_voice_ready has to stay false
  // below.
  shared.sources.voice_dir = "/nonexistent/kavrel/voice";
  shared.sources.legacy_voice_dir = "/nonexistent/kavrel/models/tts/voice";
  voice_out::VoiceOutPrefs prefs;
  prefs.enabled = true;
  prefs.monitor = true;
  prefs.device = "Kavrel Virtual Microphone";
  // This name selects the learned voice, not a preset called my_voice, and it does so even with no
  // recording on disk.
  prefs.voice = "my_voice";
  prefs.passthrough = true;
  prefs.output_language = "pt-BR";
  apply_initial_state(shared, TtsCreateOptions{}, prefs);
  EXPECT_EQ(shared.output_device.get(), "Kavrel Virtual Microphone");
  EXPECT_EQ(shared.output_language.get(), "pt-BR");
  EXPECT_EQ(shared.voice.get(), VoiceChoice::learned());
  EXPECT_TRUE(shared.enabled.load());
  EXPECT_TRUE(shared.monitor_on.load());
  EXPECT_TRUE(shared.passthrough.load());
  EXPECT_FALSE(shared.my_voice_ready.load());
}

TEST(TtsCreateTest, OptionsWinAndAHostThatPlaysKeepsVoiceOutOff) {
  auto dir = testing::TempDir::create("kavrel-tts-create-");
  ASSERT_TRUE(dir) << dir.error();
  TtsSharedState shared;
  shared.sources.voice_dir = dir->path();
  // Four bytes are enough here: my_voice_ready turns true below although the file holds no audio.
  std::ofstream(dir->path() / "my_voice.wav") << "RIFF";
  voice_out::VoiceOutPrefs prefs;
  prefs.enabled = true;
  prefs.device = "Speakers";
  prefs.use_my_voice = true;
  prefs.output_language = "tlh";  // no engine speaks it
  TtsCreateOptions options;
  options.device = "Headset";
  options.voice = VoiceChoice::preset("bob");
  // Has to beat prefs.enabled, which is true above; enabled ends up false.
  options.host_plays = true;
  // Both this and prefs.use_my_voice ask for the learned voice, yet with the preset given in the
  // options neither use_my_voice nor learning_wanted ends up set.
  options.force_my_voice = true;
  apply_initial_state(shared, options, prefs);
  EXPECT_EQ(shared.output_device.get(), "Headset");
  EXPECT_EQ(shared.output_language.get(), std::nullopt);
  EXPECT_EQ(shared.voice.get(), VoiceChoice::preset("bob"));
  EXPECT_FALSE(shared.enabled.load());
  EXPECT_FALSE(shared.use_my_voice.load());
  EXPECT_FALSE(shared.learning_wanted->load());
  EXPECT_TRUE(shared.my_voice_ready.load());
  EXPECT_FALSE(shared.monitor_on.load());
}

TEST(TtsCreateTest, ForcedLearnedVoiceWithoutARecordingIsWanted) {
  TtsSharedState shared;
  shared.sources.voice_dir = "/nonexistent/kavrel/voice";
  shared.sources.legacy_voice_dir = "/nonexistent/kavrel/models/tts/voice";
  TtsCreateOptions options;
  options.force_my_voice = true;
  apply_initial_state(shared, options, {});
  EXPECT_TRUE(shared.use_my_voice.load());
  EXPECT_TRUE(shared.learning_wanted->load());
  // Forcing raises the two flags only; the voice choice itself keeps its default value.
  EXPECT_EQ(shared.voice.get(), VoiceChoice{});
}

}  // namespace
}  // namespace kavrel::tts
