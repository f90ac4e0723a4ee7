// Reference voices: preset lookup beside the executable and in the data folder,
// the default-preset fallback, the learned recording's two locations and the clip cache keys.
#include "engine/tts/service/voice_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::service {
namespace {

namespace fs = std::filesystem;

class VoiceSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("kavrel-voice-sources-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::make_unique<testing::TempDir>(std::move(*dir));
    sources_.exe_dir = dir_->path() / "bin";
    sources_.voice_dir = dir_->path() / "data" / "voice";
    sources_.legacy_voice_dir = dir_->path() / "data" / "models" / "tts" / "voice";
  }
  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "RIFF";
  }
  fs::path beside(std::string_view file) const { return *sources_.exe_dir / "tts" / "voice" / "presets" / file; }
  fs::path in_data(std::string_view file) const { return sources_.voice_dir / "presets" / file; }

  std::unique_ptr<testing::TempDir> dir_;
  VoiceSources sources_;
};

TEST_F(VoiceSourcesTest, PresetNamesKeepOnlySafeCharacters) {
  EXPECT_EQ(voice_presets_dir(sources_, "my voice!"), in_data("myvoice.wav"));
  // A name cannot leave the presets folder.
  EXPECT_EQ(voice_presets_dir(sources_, "../../etc/pass-wd_1"), in_data("etcpass-wd_1.wav"));
}

TEST_F(VoiceSourcesTest, ExecutableSidePresetWins) {
  touch(in_data("serena.wav"));
  EXPECT_EQ(voice_presets_dir(sources_, "serena"), in_data("serena.wav"));
  touch(beside("serena.wav"));
  EXPECT_EQ(voice_presets_dir(sources_, "serena"), beside("serena.wav"));
  sources_.exe_dir.reset();  // executable path unreadable: the data folder only
  EXPECT_EQ(voice_presets_dir(sources_, "serena"), in_data("serena.wav"));
}

TEST_F(VoiceSourcesTest, ResolvePresetFallsBackToTheDefault) {
  touch(in_data("alice.wav"));
  EXPECT_EQ(resolve_preset(sources_, in_data("alice.wav")), in_data("alice.wav"));
  // No default installed: a foreign recording has no reference at all.
  EXPECT_EQ(resolve_preset(sources_, dir_->path() / "elsewhere" / "alice.wav"), std::nullopt);
  EXPECT_EQ(resolve_preset(sources_, std::nullopt), std::nullopt);

  touch(in_data("serena.wav"));
  touch(beside("alice.wav"));  // the name alice now resolves beside the executable
  EXPECT_EQ(resolve_preset(sources_, in_data("alice.wav")), in_data("serena.wav"));
  EXPECT_EQ(resolve_preset(sources_, beside("alice.wav")), beside("alice.wav"));
  EXPECT_EQ(resolve_preset(sources_, dir_->path() / "elsewhere" / "alice.wav"), in_data("serena.wav"));
  EXPECT_EQ(resolve_preset(sources_, std::nullopt), in_data("serena.wav"));
}

TEST_F(VoiceSourcesTest, PresetPathChecks) {
  EXPECT_TRUE(is_preset_path(sources_, in_data("bob.wav")));  // need not exist
  EXPECT_FALSE(is_preset_path(sources_, in_data("")));
  EXPECT_FALSE(is_preset_path(sources_, in_data("b o.wav")));
  EXPECT_FALSE(is_preset_path(sources_, in_data("bob.mp3.wav")));
  EXPECT_FALSE(is_preset_path(sources_, in_data("\xff\xfe.wav")));
}

TEST_F(VoiceSourcesTest, LearnedRecordingPrefersTheNewLocation) {
  const fs::path mine = sources_.voice_dir / "my_voice.wav";
  const fs::path older = sources_.legacy_voice_dir / "my_voice.wav";
  EXPECT_EQ(learned_voice_wav(sources_), mine);
  touch(older);
  EXPECT_EQ(learned_voice_wav(sources_), older);
  touch(mine);
  EXPECT_EQ(learned_voice_wav(sources_), mine);
}

TEST_F(VoiceSourcesTest, CurrentVoicePath) {
  EXPECT_EQ(current_voice_path(sources_, {}, false), std::nullopt);
  touch(in_data("serena.wav"));
  touch(in_data("bob.wav"));
  EXPECT_EQ(current_voice_path(sources_, {}, false), in_data("serena.wav"));
  EXPECT_EQ(current_voice_path(sources_, VoiceChoice::preset("bob"), false), in_data("bob.wav"));
  EXPECT_EQ(current_voice_path(sources_, VoiceChoice::preset("carol"), false), std::nullopt);
  // Learned before it is ready speaks the default preset.
  EXPECT_EQ(current_voice_path(sources_, VoiceChoice::learned(), false), in_data("serena.wav"));
  EXPECT_EQ(current_voice_path(sources_, VoiceChoice::learned(), true), std::nullopt);
  touch(sources_.voice_dir / "my_voice.wav");
  EXPECT_EQ(current_voice_path(sources_, VoiceChoice::learned(), true), sources_.voice_dir / "my_voice.wav");
}

TEST(VoiceChoiceTest, TextFormsRoundTrip) {
  struct Case {
    std::string_view text;
    VoiceChoice::Kind kind;
    std::string_view label;
    std::string_view text_form;
  };
  for (const Case& c : {Case{"", VoiceChoice::Kind::Default, "default", "default"},
                        Case{"default", VoiceChoice::Kind::Default, "default", "default"},
                        Case{"my_voice", VoiceChoice::Kind::Learned, "my_voice", "my_voice"},
                        Case{"bob", VoiceChoice::Kind::Preset, "preset", "bob"}}) {
    const VoiceChoice choice = VoiceChoice::parse(c.text);
    EXPECT_EQ(choice.kind, c.kind) << c.text;
    EXPECT_EQ(choice.kind_label(), c.label) << c.text;
    EXPECT_EQ(voice_choice_label(choice), c.text_form) << c.text;
  }
}

TEST(VoiceCacheKeyTest, KeysCarrySpeedBitsAndVoice) {
  EXPECT_EQ(cache_key(1.3F, VoiceChoice::preset("bob"), true, "Hello", "en"), "3fa66666|bob|true|Hello|en");
  EXPECT_EQ(cache_key(1.0F, {}, false, "", ""), "3f800000|default|false||");
  EXPECT_EQ(text_cache_key("my_voice", "Hello ÄB", "en", 1.3F), "3fa66666|my_voice|hello Äb|en");
}

}  // namespace
}  // namespace kavrel::tts::service
