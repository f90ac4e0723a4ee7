#pragma once
// The tuning constants with which a stream pipeline cuts a stream's audio into
// utterances: voice activity, the energy gate, speech accumulation, the
// preparation of a final's audio and the gain control. There are exactly four
// presets, built from constants; none is read from a file or from settings.
// The microphone stream always runs on "mic", whatever preset is selected.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::asr::stream {

struct PipelineProfile {
  std::string name;

  // Voice activity.
  std::uint64_t vad_window = 512;
  float vad_threshold = 0.55F;
  std::uint32_t vad_min_speech_ms = 80;
  std::uint32_t vad_min_silence_ms = 800;
  std::uint32_t preroll_ms = 150;
  float vad_max_speech_s = 15.0F;
  bool use_ten_vad = true;
  bool extend_preroll = true;

  // Energy gate.
  std::uint64_t energy_history_len = 20;
  float energy_min_threshold = 0.015F;
  float energy_noise_multiplier = 2.0F;
  bool energy_adaptive = true;

  // Speech accumulation.
  std::uint64_t end_silence_chunks = 3;
  std::uint64_t end_silence_chunks_punct = 2;
  std::uint32_t sample_rate = 16000;
  float max_utterance_s = 30.0F;
  std::uint32_t end_silence_ms = 800;
  std::uint32_t interim_interval_ms = 500;
  std::uint32_t interim_min_new_ms = 100;
  float segment_s = 20.0F;
  std::uint32_t hangover_chunks = 10;
  std::uint32_t hangover_chunks_punct = 6;
  std::uint32_t end_silence_ms_punct = 500;
  bool count_silence_in_hangover = true;
  bool keep_trailing_chunks = true;

  // Preparation of a final's audio.
  float pre_emphasis = 0.97F;
  std::uint32_t final_pad_ms = 400;
  std::uint32_t final_fade_ms = 50;
  bool normalize_rms = true;
  bool apply_pre_emphasis = true;

  // Gain control.
  float agc_target = 0.08F;
  float agc_max_gain = 10.0F;
  float agc_min_gain = 1.0F;
  float agc_gate_ratio = 3.0F;
  float agc_raise_rate = 0.5F;
  float agc_lower_rate = 0.05F;
  bool agc_enabled = true;

  static PipelineProfile mic();
  static PipelineProfile noisy();
  static PipelineProfile gaming();
  static PipelineProfile meeting();

  // The preset whose name equals `name` lower-cased ("mic", "noisy",
  // "gaming"); every other name, the empty one included, gives "meeting".
  static PipelineProfile for_name(std::string_view name);

  // Pre-roll length in ms: `preroll_ms`, raised to `vad_min_speech_ms` + 200
  // when `extend_preroll` is set.
  std::uint32_t effective_preroll_ms() const noexcept;
  // Entries of a stream's pre-roll ring: ceil(pre-roll / 32) + 1.
  std::uint64_t preroll_chunks() const noexcept;
};

}  // namespace kavrel::asr::stream
