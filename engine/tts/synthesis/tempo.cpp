#include "engine/tts/synthesis/tempo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavrel::tts::cosy::tempo {
namespace {

constexpr float kSilence = 1e-6F;

struct Params {
  std::size_t input_hop = kOutputHop;
  std::size_t tolerance = 0;
};

Params params_of(float speed) {
  const double clamped = std::clamp(static_cast<double>(speed), 0.5, 2.0);
  Params p;
  p.input_hop = static_cast<std::size_t>(std::lround(clamped * static_cast<double>(kOutputHop)));
  const std::size_t distance = p.input_hop > kOutputHop ? p.input_hop - kOutputHop : kOutputHop - p.input_hop;
  p.tolerance = std::min(distance > 0 ? distance - 1 : 0, kMaxTolerance);
  return p;
}

std::vector<float> hann() {
  std::vector<float> w(kWindow);
  for (std::size_t k = 0; k < kWindow; ++k) {
    w[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                   static_cast<double>(kWindow - 1)));
  }
  return w;
}

// The first position in [from, to] (offsets into `x`) whose frame best matches `reference`.
std::size_t best_candidate(std::span<const float> x, std::size_t from, std::size_t to, const float* reference) {
  std::size_t best_at = from;
  double best = -INFINITY;
  for (std::size_t p = from; p <= to; ++p) {
    double dot = 0;
    double energy = 0;
    for (std::size_t k = 0; k < kWindow; ++k) {
      const double v = x[p + k];
      dot += v * reference[k];
      energy += v * v;
    }
    const double corr = dot / (std::sqrt(energy) + 1e-6);
    if (corr > best) {
      best = corr;
      best_at = p;
    }
  }
  return best_at;
}

void trim_silent_tail(std::vector<float>& out) {
  while (!out.empty() && std::abs(out.back()) < kSilence) out.pop_back();
}

}  // namespace

bool bypassed(float speed) noexcept {
  if (!std::isfinite(speed)) return true;
  // Compared in steps of 1e-4 so that a speed written as 1.02 (which a float holds as 1.0199999) is
  // stretched and 1.019 is not.
  return std::abs(std::round(static_cast<double>(speed) * 1e4) - 1e4) < 200.0;
}

Stretcher::Stretcher(float speed) : bypass_(bypassed(speed)) {
  if (bypass_) return;
  const Params p = params_of(speed);
  input_hop_ = p.input_hop;
  tolerance_ = p.tolerance;
  nominal_ = input_hop_;
  window_ = hann();
}

void Stretcher::overlap_add(std::size_t position) {
  const std::size_t end = next_output_ + kWindow - output_base_;
  if (accumulator_.size() < end) {
    accumulator_.resize(end, 0.0F);
    window_sum_.resize(end, 0.0F);
  }
  const std::size_t at = next_output_ - output_base_;
  const std::size_t from = position - input_base_;
  for (std::size_t k = 0; k < kWindow; ++k) {
    accumulator_[at + k] += input_[from + k] * window_[k];
    window_sum_[at + k] += window_[k];
  }
  next_output_ += kOutputHop;
}

bool Stretcher::advance(bool final) {
  const std::size_t have = available();
  if (!current_placed_) {
    if (have < current_ + kWindow) return false;
    overlap_add(current_);
    current_placed_ = true;
  }
  if (!final && have < std::max(kWindow + tolerance_ + nominal_, kWindow + tolerance_ + current_ + input_hop_)) {
    return false;
  }
  if (have < current_ + kOutputHop + kWindow) return false;
  const std::size_t lowest = std::max(nominal_ >= tolerance_ ? nominal_ - tolerance_ : 0, input_base_);
  const std::size_t highest = std::min(have >= kWindow ? have - kWindow : 0, nominal_ + tolerance_);
  if (lowest > highest) return false;
  const float* reference = input_.data() + (current_ + kOutputHop - input_base_);
  current_ = input_base_ + best_candidate(input_, lowest - input_base_, highest - input_base_, reference);
  nominal_ += input_hop_;
  current_placed_ = false;
  return true;
}

std::vector<float> Stretcher::drain(std::size_t upto) {
  std::vector<float> out;
  if (emitted_ < upto) {
    out.reserve(upto - emitted_);
    for (std::size_t q = emitted_; q < upto; ++q) {
      const float sum = accumulator_[q - output_base_];
      const float weight = window_sum_[q - output_base_];
      out.push_back(weight > 1e-6F ? sum / weight : sum);
    }
    emitted_ = upto;
  }
  const std::size_t keep_output = std::max(upto >= kWindow ? upto - kWindow : 0, output_base_);
  const std::size_t drop_output = std::min(keep_output - output_base_, accumulator_.size());
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(drop_output));
  window_sum_.erase(window_sum_.begin(), window_sum_.begin() + static_cast<std::ptrdiff_t>(drop_output));
  output_base_ += drop_output;
  const std::size_t earliest = std::min(nominal_ >= tolerance_ ? nominal_ - tolerance_ : 0, current_);
  const std::size_t keep_input = std::max(earliest >= kWindow ? earliest - kWindow : 0, input_base_);
  const std::size_t drop_input = std::min(keep_input - input_base_, input_.size());
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(drop_input));
  input_base_ += drop_input;
  return out;
}

std::vector<float> Stretcher::push(std::span<const float> samples) {
  if (bypass_) return {samples.begin(), samples.end()};
  input_.insert(input_.end(), samples.begin(), samples.end());
  while (advance(false)) {
  }
  return drain(std::min(next_output_, output_base_ + accumulator_.size()));
}

std::vector<float> Stretcher::finish() {
  if (bypass_ || finished_) {
    finished_ = true;
    return {};
  }
  finished_ = true;
  if (next_output_ == 0) {
    // Less than one frame came in: it passes unchanged rather than being lost.
    std::vector<float> out = std::move(input_);
    input_.clear();
    trim_silent_tail(out);
    return out;
  }
  while (advance(true)) {
  }
  const std::size_t have = available();
  if (have >= kWindow && current_ < have - kWindow) overlap_add(have - kWindow);
  std::vector<float> out = drain(output_base_ + accumulator_.size());
  trim_silent_tail(out);
  return out;
}

std::vector<float> stretch(std::span<const float> samples, float speed) {
  const std::size_t n = samples.size();
  if (bypassed(speed) || n < kMinStretchSamples) return {samples.begin(), samples.end()};
  const Params p = params_of(speed);
  const double used = std::clamp(static_cast<double>(speed), 0.5, 2.0);
  const std::vector<float> w = hann();
  const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(n) / used)) + 2 * kWindow;
  std::vector<float> out(length, 0.0F);
  std::vector<float> weight(length, 0.0F);
  auto place = [&](std::size_t from, std::size_t at) {
    for (std::size_t k = 0; k < kWindow; ++k) {
      out[at + k] += samples[from + k] * w[k];
      weight[at + k] += w[k];
    }
  };
  std::size_t o = 0;
  std::size_t i = 0;
  std::size_t m = p.input_hop;
  while (o + kWindow <= n && i + kWindow <= length) {
    place(o, i);
    i += kOutputHop;
    if (o + kOutputHop + kWindow > n) break;  // no reference left
    const std::size_t lowest = m >= p.tolerance ? m - p.tolerance : 0;
    const std::size_t highest = std::min(n - kWindow, m + p.tolerance);
    if (lowest > highest) break;
    o = best_candidate(samples, lowest, highest, samples.data() + o + kOutputHop);
    m += p.input_hop;
  }
  if (i + kWindow <= length) place(n - kWindow, i);
  for (std::size_t q = 0; q < length; ++q) {
    if (weight[q] > 1e-6F) out[q] /= weight[q];
  }
  trim_silent_tail(out);
  return out;
}

}  // namespace kavrel::tts::cosy::tempo
