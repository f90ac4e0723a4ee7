#pragma once
// Speed change of synthesized speech without a change of pitch: overlap-add of
// Hann-windowed frames of 1024 samples laid 512 apart on the output, taken from
// the input every round(speed x 512) samples, each frame's start moved within a
// search tolerance to where it best continues the frame before it.

#include <cstddef>
#include <span>
#include <vector>

namespace kavrel::tts::cosy::tempo {

inline constexpr std::size_t kWindow = 1024;
inline constexpr std::size_t kOutputHop = 512;
inline constexpr std::size_t kMaxTolerance = 300;
inline constexpr std::size_t kMinStretchSamples = 4096;

// Samples pass unchanged when the speed is not finite or within 0.02 of 1.
bool bypassed(float speed) noexcept;

// A stretcher for one piece: samples go in as they are synthesized, the stretched
// samples come out as far as they are settled, and finish drains the rest.
class Stretcher {
 public:
  explicit Stretcher(float speed);

  [[nodiscard]] bool bypass() const noexcept { return bypass_; }
  [[nodiscard]] std::size_t input_hop() const noexcept { return input_hop_; }
  [[nodiscard]] std::size_t tolerance() const noexcept { return tolerance_; }

  std::vector<float> push(std::span<const float> samples);
  // The samples still held, with trailing ones below 1e-6 in magnitude trimmed;
  // nothing when bypassed or already finished.
  std::vector<float> finish();

 private:
  bool frame_ready(bool draining) const noexcept;
  void emit_frame(std::vector<float>& out);
  void compact();

  bool bypass_ = false;
  bool finished_ = false;
  std::size_t input_hop_ = kOutputHop;
  std::size_t tolerance_ = 0;
  std::vector<float> window_;
  std::vector<float> input_;   // from absolute input position `base_`
  std::size_t base_ = 0;
  std::size_t received_ = 0;   // real input samples so far
  std::size_t frame_ = 0;      // next frame
  std::size_t previous_ = 0;   // absolute start of the last frame taken
  std::vector<float> overlap_; // the output still being added to, kWindow samples
};

// A whole buffer changed in tempo by `speed` (clamped to 0.5-2.0); an unchanged
// copy when bypassed or for fewer than 4096 samples.
std::vector<float> stretch(std::span<const float> samples, float speed);

}  // namespace kavrel::tts::cosy::tempo
