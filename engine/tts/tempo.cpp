#include "engine/tts/tempo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavrel::tts::cosy::tempo {

bool bypassed(float speed) noexcept { return !std::isfinite(speed) || std::abs(speed - 1.0F) < 0.02F; }

Stretcher::Stretcher(float speed) : bypass_(bypassed(speed)) {
  if (bypass_) return;
  const double clamped = std::clamp(static_cast<double>(speed), 0.5, 2.0);
  input_hop_ = static_cast<std::size_t>(std::lround(clamped * static_cast<double>(kOutputHop)));
  const std::size_t distance = input_hop_ > kOutputHop ? input_hop_ - kOutputHop : kOutputHop - input_hop_;
  tolerance_ = std::min(distance > 0 ? distance - 1 : 0, kMaxTolerance);
  window_.resize(kWindow);
  for (std::size_t n = 0; n < kWindow; ++n) {
    window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                         static_cast<double>(kWindow - 1)));
  }
  overlap_.assign(kWindow, 0.0F);
}

bool Stretcher::frame_ready(bool draining) const noexcept {
  const std::size_t nominal = frame_ * input_hop_;
  if (draining) return nominal < received_;
  const std::size_t continuation = frame_ == 0 ? 0 : previous_ + kOutputHop;
  return std::max(nominal + tolerance_, continuation) + kWindow <= received_;
}

void Stretcher::emit_frame(std::vector<float>& out) {
  const std::size_t nominal = frame_ * input_hop_;
  auto at = [this](std::size_t absolute) {
    const std::size_t i = absolute - base_;
    return i < input_.size() ? input_[i] : 0.0F;  // past the end of the input reads as silence
  };
  std::size_t chosen = nominal;
  if (frame_ > 0 && tolerance_ > 0) {
    // The start whose frame is most like the natural continuation of the last one.
    const std::size_t continuation = previous_ + kOutputHop;
    const std::size_t lowest = std::max(nominal >= tolerance_ ? nominal - tolerance_ : 0, base_);
    double best = -1e300;
    for (std::size_t candidate = lowest; candidate <= nominal + tolerance_; ++candidate) {
      double score = 0;
      for (std::size_t n = 0; n < kWindow; n += 2) score += static_cast<double>(at(candidate + n)) * at(continuation + n);
      if (score > best) {
        best = score;
        chosen = candidate;
      }
    }
  }
  for (std::size_t n = 0; n < kWindow; ++n) overlap_[n] += window_[n] * at(chosen + n);
  out.insert(out.end(), overlap_.begin(), overlap_.begin() + kOutputHop);
  std::move(overlap_.begin() + kOutputHop, overlap_.end(), overlap_.begin());
  std::fill(overlap_.end() - kOutputHop, overlap_.end(), 0.0F);
  previous_ = chosen;
  ++frame_;
}

void Stretcher::compact() {
  const std::size_t nominal = frame_ * input_hop_;
  const std::size_t keep_from = std::min(nominal >= tolerance_ ? nominal - tolerance_ : 0, previous_ + kOutputHop);
  if (keep_from <= base_ + kWindow * 4) return;
  const std::size_t drop = std::min(keep_from - base_, input_.size());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ += drop;
}

std::vector<float> Stretcher::push(std::span<const float> samples) {
  if (bypass_ || finished_) return {samples.begin(), samples.end()};
  input_.insert(input_.end(), samples.begin(), samples.end());
  received_ += samples.size();
  std::vector<float> out;
  while (frame_ready(false)) emit_frame(out);
  compact();
  return out;
}

std::vector<float> Stretcher::finish() {
  if (bypass_ || finished_) return {};
  finished_ = true;
  std::vector<float> out;
  while (frame_ready(true)) emit_frame(out);
  out.insert(out.end(), overlap_.begin(), overlap_.end() - kOutputHop);
  while (!out.empty() && std::abs(out.back()) < 1e-6F) out.pop_back();
  return out;
}

std::vector<float> stretch(std::span<const float> samples, float speed) {
  if (bypassed(speed) || samples.size() < kMinStretchSamples) return {samples.begin(), samples.end()};
  Stretcher stretcher(speed);
  std::vector<float> out = stretcher.push(samples);
  std::vector<float> tail = stretcher.finish();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace kavrel::tts::cosy::tempo
