#include "engine/asr/text/audio_preprocess.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace kavrel::asr::processing {

namespace {

float finite_or_silence(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

double block_rms(std::span<const float> x) noexcept {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace

std::vector<float> preprocess_audio(std::span<const float> samples, const AudioPreprocessSettings& s) {
  std::vector<float> x(samples.size());
  std::transform(samples.begin(), samples.end(), x.begin(), finite_or_silence);
  if (x.empty()) return x;

  if (s.remove_dc) {
    double sum = 0.0;
    for (float v : x) sum += v;
    const auto mean = static_cast<float>(sum / static_cast<double>(x.size()));
    for (float& v : x) v -= mean;
  }
  if (s.apply_gate) {
    assert(s.sample_rate >= 100);
    const std::size_t frame = std::max<std::size_t>(1, s.sample_rate / 100);
    for (std::size_t at = 0; at < x.size(); at += frame) {
      const std::span<float> f(x.data() + at, std::min(frame, x.size() - at));
      if (block_rms(f) < static_cast<double>(s.gate_rms)) std::fill(f.begin(), f.end(), 0.0F);
    }
  }
  if (s.apply_pre_emphasis) {
    for (std::size_t i = x.size() - 1; i > 0; --i) x[i] -= s.pre_emphasis * x[i - 1];
  }
  if (s.normalize_rms) {
    const double r = block_rms(x);
    if (r >= 0.0001) {
      const auto scale = static_cast<float>(static_cast<double>(s.target_rms) / r);
      for (float& v : x) v = std::clamp(v * scale, -1.0F, 1.0F);
    }
  }
  return x;
}

std::pair<std::vector<float>, float> pre_emphasis(std::span<const float> samples, bool enabled, float c,
                                                  float previous) {
  float prev = enabled ? finite_or_silence(previous) : 0.0F;
  std::vector<float> y(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = finite_or_silence(samples[i]);
    y[i] = x - c * prev;
    prev = x;
  }
  return {std::move(y), prev};
}

}  // namespace kavrel::asr::processing
