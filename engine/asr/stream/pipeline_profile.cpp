/*
 * Builds the four tuning presets and derives the pre-roll size from them. The other presets start
 * as a copy of the microphone one and override only what differs, so a changed member default
 * reaches every preset that doesn't set that field itself. The name lookup returns a fresh copy,
 * which the caller may alter freely.
 */
#include "core/text/ascii.h"
#include "engine/asr/stream/pipeline_profile.h"

#include <algorithm>


namespace kavrel::asr::stream {

PipelineProfile PipelineProfile::mic() {
  PipelineProfile p;  // the member defaults are the "mic" values
  p.name = "mic";
  return p;
}

PipelineProfile PipelineProfile::gaming() {
  PipelineProfile p = mic();
  p.name = "gaming";
  return p;
}

PipelineProfile PipelineProfile::noisy() {
  PipelineProfile p = mic();
  p.name = "noisy";
  // `extend_preroll` stays on, so with a minimum speech of 200 ms the effective pre-roll is
  // max(80, 200 + 200) = 400 ms; `preroll_ms` takes effect only above that.
  p.vad_window = 1024;
  p.vad_min_speech_ms = 200;
  p.vad_min_silence_ms = 600;
  p.preroll_ms = 80;
  p.energy_history_len = 30;
  p.energy_min_threshold = 0.02F;
  p.energy_noise_multiplier = 3.0F;
  p.end_silence_chunks = 4;
  p.end_silence_ms = 600;
  p.interim_min_new_ms = 500;
  p.segment_s = 15.0F;
  p.hangover_chunks = 6;
  p.hangover_chunks_punct = 4;
  p.end_silence_ms_punct = 300;
  p.agc_max_gain = 15.0F;
  p.agc_gate_ratio = 4.0F;
  p.agc_raise_rate = 0.4F;
  p.agc_lower_rate = 0.08F;
  return p;
}

PipelineProfile PipelineProfile::meeting() {
  PipelineProfile p = mic();
  p.name = "meeting";
  p.vad_threshold = 0.5F;
  p.vad_min_silence_ms = 500;
  p.preroll_ms = 50;
  p.vad_max_speech_s = 30.0F;
  p.energy_history_len = 10;
  p.energy_min_threshold = 0.008F;
  p.end_silence_chunks = 2;
  p.end_silence_chunks_punct = 1;
  p.end_silence_ms = 500;
  p.interim_interval_ms = 1000;
  p.interim_min_new_ms = 500;
  p.segment_s = 30.0F;
  p.hangover_chunks = 3;
  p.hangover_chunks_punct = 2;
  p.end_silence_ms_punct = 200;
  p.apply_pre_emphasis = false;
  p.agc_max_gain = 31.6F;
  p.agc_gate_ratio = 2.5F;
  return p;
}

PipelineProfile PipelineProfile::for_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  if (lower == "mic") return mic();
  if (lower == "noisy") return noisy();
  if (lower == "gaming") return gaming();
  // A misspelt preset name raises no error and ends up here.
  return meeting();
}

std::uint32_t PipelineProfile::effective_preroll_ms() const noexcept {
  return extend_preroll ? std::max(preroll_ms, vad_min_speech_ms + 200) : preroll_ms;
}

std::uint64_t PipelineProfile::preroll_chunks() const noexcept {
  // Adding 31 before dividing rounds up. The "mic" preset has max(150, 80 + 200) = 280 ms, so 311
  // / 32 = 9, plus 1 gives 10 entries. Widening to 64 bits first keeps the addition from wrapping.
  return (std::uint64_t{effective_preroll_ms()} + 31) / 32 + 1;
}

}  // namespace kavrel::asr::stream
