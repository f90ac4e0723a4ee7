#pragma once
// Conditioning of a block of samples before it is decoded: DC removal, a
// 10 ms noise gate, pre-emphasis and level normalisation. Samples that are
// not finite (NaN, infinities) are taken as silence.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavrel::asr::processing {

struct AudioPreprocessSettings {
  float target_rms = 0.1F;       // level that normalisation scales to
  float pre_emphasis = 0.97F;    // pre-emphasis coefficient
  float gate_rms = 0.0F;         // 10 ms frames whose RMS is below this are silenced
  std::uint32_t sample_rate = 16000;  // at least 100: a gate frame is sample_rate / 100 samples
  bool remove_dc = false;
  bool normalize_rms = false;    // scale to target_rms and clip to [-1, 1]
  bool apply_pre_emphasis = false;
  bool apply_gate = false;
};

// A new block of the same length: DC removal, gate, pre-emphasis,
// normalisation, each enabled step on the result of the previous one.
std::vector<float> preprocess_audio(std::span<const float> samples, const AudioPreprocessSettings& settings);

// Streaming pre-emphasis: y[0] = x[0] - c * previous (previous taken as 0 when
// disabled), y[i] = x[i] - c * x[i-1]. Returns the block and the last input
// sample, to be passed as `previous` with the next block.
std::pair<std::vector<float>, float> pre_emphasis(std::span<const float> samples, bool enabled, float coefficient,
                                                  float previous);

}  // namespace kavrel::asr::processing
