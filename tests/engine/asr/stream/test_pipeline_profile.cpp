/*
 * Pins down the preset profiles: which preset a name selects, the values that set the presets
 * apart, and the pre-roll length computed from them. The tests hold profiles as copies, so one can
 * alter a field and call preroll_chunks again to see the effect of that field alone.
 */
#include <gtest/gtest.h>

#include "engine/asr/stream/pipeline_profile.h"

namespace kavrel::asr::stream {
namespace {

TEST(PipelineProfile, ForNameMatchesLowerCasedPresetNamesOnly) {
  struct Case {
    const char* given;
    const char* preset;
  };
  // Letter case is ignored, but the name must match whole: "mic " with its trailing space,
  // "meetings", an unknown name and the empty string yield meeting.
  for (auto c : {Case{"mic", "mic"}, Case{"MIC", "mic"}, Case{"Gaming", "gaming"}, Case{"nOiSy", "noisy"},
                 Case{"meeting", "meeting"}, Case{"", "meeting"}, Case{"meetings", "meeting"},
                 Case{"mic ", "meeting"}, Case{"studio", "meeting"}}) {
    EXPECT_EQ(PipelineProfile::for_name(c.given).name, c.preset) << '"' << c.given << '"';
  }
}

TEST(PipelineProfile, PresetsCarryTheirDistinguishingValues) {
  auto mic = PipelineProfile::mic();
  auto noisy = PipelineProfile::noisy();
  auto meeting = PipelineProfile::meeting();

  EXPECT_EQ(mic.end_silence_ms, 800u);
  EXPECT_EQ(mic.preroll_chunks(), 10u);  // max(150, 80 + 200) = 280 ms
  EXPECT_EQ(noisy.end_silence_ms, 600u);
  // The count is in 32 ms chunks even here, where the VAD window is 1024: ceil(400 / 32) + 1 = 14.
  EXPECT_EQ(noisy.preroll_chunks(), 14u);  // max(80, 200 + 200) = 400 ms
  EXPECT_EQ(noisy.vad_window, 1024u);
  EXPECT_FLOAT_EQ(noisy.agc_max_gain, 15.0F);
  EXPECT_EQ(meeting.preroll_chunks(), 10u);
  EXPECT_TRUE(meeting.normalize_rms);
  EXPECT_FALSE(meeting.apply_pre_emphasis);
  EXPECT_EQ(meeting.interim_interval_ms, 1000u);
  EXPECT_EQ(meeting.interim_min_new_ms, 500u);
  EXPECT_FLOAT_EQ(meeting.segment_s, 30.0F);
  EXPECT_FLOAT_EQ(meeting.agc_max_gain, 31.6F);
  EXPECT_FLOAT_EQ(meeting.vad_threshold, 0.5F);

  auto without_extension = mic;
  // Without the extension the 80 + 200 ms term drops out and the plain 150 ms remains.
  without_extension.extend_preroll = false;
  EXPECT_EQ(without_extension.preroll_chunks(), 6u);  // ceil(150 / 32) + 1
}

TEST(PipelineProfile, GamingEqualsMicButForItsName) {
  auto gaming = PipelineProfile::gaming();
  auto mic = PipelineProfile::mic();
  EXPECT_EQ(gaming.name, "gaming");
  gaming.name = mic.name;
  // Field by field through the record's bytes would miss padding; compare the values that differ between presets.
  auto values = [](const PipelineProfile& p) {
    // A field is compared only if it is listed here, so a new setting has to be added by hand.
    return std::make_tuple(p.vad_window, p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.preroll_ms,
                           p.vad_max_speech_s, p.energy_history_len, p.energy_min_threshold,
                           p.energy_noise_multiplier, p.end_silence_chunks, p.end_silence_chunks_punct,
                           p.end_silence_ms, p.interim_interval_ms, p.interim_min_new_ms, p.segment_s,
                           p.hangover_chunks, p.hangover_chunks_punct, p.end_silence_ms_punct,
                           p.apply_pre_emphasis, p.agc_max_gain, p.agc_gate_ratio, p.agc_raise_rate,
                           p.agc_lower_rate);
  };
  EXPECT_EQ(values(gaming), values(mic));
}

}  // namespace
}  // namespace kavrel::asr::stream
