#pragma once
// Removes the constant offset a capture device may add to its samples (a cheap
// or faulty headset can sit at +0.4 of full scale). A one-pole high-pass,
// y[n] = x[n] - x[n-1] + r * y[n-1], with its corner at kCornerHz: the offset
// is gone within a few tens of milliseconds while the speech band passes
// (less than 0.3 dB lost at 80 Hz, nothing audible above). One filter per
// stream, its state kept from block to block. The first block primes it with
// that block's mean, so an offset present from the start gives no step at the
// start either. A sample that is not a finite number is taken as a repeat of
// the one before it. process() neither allocates nor locks: it runs on the
// device layer's real-time thread. Header-only, so the per-sample loop is
// inlined into each callback.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace kavrel::audio {

class DcBlocker {
 public:
  static constexpr float kCornerHz = 20.0f;

  explicit DcBlocker(std::uint32_t rate, float corner_hz = kCornerHz) noexcept
      : pole_(rate == 0 ? 0.0 : std::exp(-2.0 * std::numbers::pi * static_cast<double>(corner_hz) / rate)) {}

  // Filters the block in place.
  void process(std::span<float> samples) noexcept {
    if (samples.empty()) return;
    if (!primed_) prime(samples);
    double in = last_in_;
    double out = last_out_;
    for (float& s : samples) {
      const double x = std::isfinite(s) ? static_cast<double>(s) : in;
      out = x - in + pole_ * out;
      if (std::fabs(out) < kTiny) out = 0.0;  // no denormals after a long quiet stretch
      in = x;
      s = static_cast<float>(out);
    }
    last_in_ = in;
    last_out_ = out;
  }

  // Forgets the stream: the next block primes the filter again.
  void reset() noexcept {
    last_in_ = 0.0;
    last_out_ = 0.0;
    primed_ = false;
  }

 private:
  static constexpr double kTiny = 1e-20;

  void prime(std::span<const float> samples) noexcept {
    double sum = 0.0;
    std::size_t counted = 0;
    for (const float s : samples) {
      if (!std::isfinite(s)) continue;
      sum += s;
      ++counted;
    }
    last_in_ = counted == 0 ? 0.0 : sum / static_cast<double>(counted);
    last_out_ = 0.0;
    primed_ = true;
  }

  double pole_;
  double last_in_ = 0.0;
  double last_out_ = 0.0;
  bool primed_ = false;
};

}  // namespace kavrel::audio
