/*
 * Cleans a block of samples in steps and applies gain through a peak limiter. The one-shot path
 * edits a copy in place, so order matters: the gate sees samples after DC removal, and the level
 * is measured after gating and pre-emphasis. Its last step uses a temporary limiter, while a
 * long-lived PeakLimiter carries target, envelope and running sum from block to block and so needs
 * its blocks in stream order.
 */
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
    // The lower bound of 1 keeps the loop below advancing. At 16000 Hz a frame is 160 samples, and
    // the last one may be shorter.
    const std::size_t frame = std::max<std::size_t>(1, s.sample_rate / 100);
    for (std::size_t at = 0; at < x.size(); at += frame) {
      const std::span<float> f(x.data() + at, std::min(frame, x.size() - at));
      if (block_rms(f) < static_cast<double>(s.gate_rms)) std::fill(f.begin(), f.end(), 0.0F);
    }
  }
  if (s.apply_pre_emphasis) {
    // Runs from the back so that x[i - 1] is still the unfiltered sample; the first sample has no
    // predecessor and stays as it is.
    for (std::size_t i = x.size() - 1; i > 0; --i) x[i] -= s.pre_emphasis * x[i - 1];
  }
  if (s.normalize_rms) {
    const double r = block_rms(x);
    // Near-silent blocks are left alone, which also avoids dividing by zero. With a target of 0.1
    // and a level of 0.02 the gain is 5, but a sample of 0.3 is allowed only 0.95 / 0.3, about
    // 3.17.
    if (r >= 0.0001) apply_limited_gain(x, static_cast<float>(static_cast<double>(s.target_rms) / r));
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

void PeakLimiter::reset() {
  target_ = 1.0F;
  prime(1.0F);
}

// Fills the history as if the gain had long stood at this level. sum_ must equal the sum of
// recent_, because apply only updates it by differences.
void PeakLimiter::prime(float level) {
  envelope_ = level;
  recent_.fill(level);
  next_ = 0;
  sum_ = static_cast<double>(level) * static_cast<double>(kLookahead);
}

bool PeakLimiter::at_unity() const noexcept {
  return target_ == 1.0F && envelope_ == 1.0F && sum_ == static_cast<double>(kLookahead);
}

void PeakLimiter::apply(std::span<float> x, float gain) {
  const std::size_t n = x.size();
  if (n == 0) return;
  if (!(std::isfinite(gain) && gain > 0.0F)) gain = 1.0F;
  const float from = target_;
  target_ = gain;

  // The gain each sample may take: the ramp, lowered where it would pass the ceiling.
  required_.resize(n);
  const float step = (gain - from) / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float ramp = i + 1 == n ? gain : from + step * static_cast<float>(i + 1);
    const float level = std::fabs(x[i]);
    float allowed = ramp;
    if (level * ramp > kCeiling) {
      allowed = kCeiling / level;
      // With level 1.9 and ramp 2 the ceiling allows 0.5; the unity floor raises that to 1, so the
      // sample keeps its source level.
      if (floor_ == Floor::unity) allowed = std::max(allowed, std::min(1.0F, ramp));
    }
    required_[i] = std::min(ramp, allowed);
  }

  // Held: the lowest gain any of the next kLookahead samples allows (a sliding
  // minimum). Smoothed: the mean of the last kLookahead held values, which is
  // never above what the current sample allows, since each of them already
  // looked ahead to it.
  // window_[head..] holds the indices of a sliding minimum, their gains rising.
  window_.clear();
  std::size_t head = 0;
  ahead_.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    while (window_.size() > head && required_[window_.back()] >= required_[j]) window_.pop_back();
    window_.push_back(j);
    if (j + 1 >= kLookahead) {
      const std::size_t i = j + 1 - kLookahead;
      while (window_[head] < i) ++head;
      ahead_[i] = required_[window_[head]];
    }
  }
  for (std::size_t i = n >= kLookahead ? n - kLookahead + 1 : 0; i < n; ++i) {
    while (window_[head] < i) ++head;
    ahead_[i] = required_[window_[head]];
  }

  for (std::size_t i = 0; i < n; ++i) {
    const float h = ahead_[i];
    // The envelope drops at once but climbs by 1/320 of the gap per sample. The last tiny step is
    // taken whole, so that it arrives exactly and at_unity can hold again.
    if (h <= envelope_ || h - envelope_ < 1e-6F) {
      envelope_ = h;
    } else {
      envelope_ += (h - envelope_) * kRelease;
    }
    sum_ += static_cast<double>(envelope_) - static_cast<double>(recent_[next_]);
    recent_[next_] = envelope_;
    next_ = (next_ + 1) & (kLookahead - 1);
    const auto smoothed = static_cast<float>(sum_ * (1.0 / static_cast<double>(kLookahead)));
    // Only at a block's start can the smoothed gain still be above what a sample allows.
    x[i] *= std::min(smoothed, required_[i]);
  }
}

void apply_limited_gain(std::span<float> samples, float gain) {
  PeakLimiter limiter(PeakLimiter::Floor::none);
  // Start and end gain are the same, so the ramp inside apply is flat.
  limiter.target_ = gain;
  float first = gain;
  // No earlier samples exist over which to lower the gain, so the block starts at the lowest gain
  // its first 64 samples allow.
  for (std::size_t i = 0; i < std::min(samples.size(), PeakLimiter::kLookahead); ++i) {
    const float level = std::fabs(samples[i]);
    if (level * gain > PeakLimiter::kCeiling) first = std::min(first, PeakLimiter::kCeiling / level);
  }
  limiter.prime(first);
  limiter.apply(samples, gain);
}

}  // namespace kavrel::asr::processing
