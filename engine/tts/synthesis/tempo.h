#pragma once
// Speed change of synthesized speech without a change of pitch: overlap-add of
// Hann-windowed frames of 1024 samples laid 512 apart on the output, taken from
// the input every round(speed x 512) samples, each frame's start moved within a
// search tolerance to where it best continues the frame before it (the highest
// correlation with that continuation, normalized by the candidate's energy; the
// lowest position among equals), the sum divided by the window weights.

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
  // nothing when bypassed or already finished. Less than one frame in all passes unchanged.
  std::vector<float> finish();

 private:
  // Places the current frame when it is not yet placed, then chooses the next one; false when the
  // input does not reach far enough yet (`final`: no more input comes, so do not wait for the search range).
  bool advance(bool final);
  // The frame at input position `position` windowed and added at the next output position.
  void overlap_add(std::size_t position);
  // The output from the emitted position up to `upto`, divided by the window weights; drops what no
  // later frame can touch.
  std::vector<float> drain(std::size_t upto);
  std::size_t available() const noexcept { return input_base_ + input_.size(); }

  bool bypass_ = false;
  bool finished_ = false;
  std::size_t input_hop_ = kOutputHop;
  std::size_t tolerance_ = 0;
  std::vector<float> window_;
  std::vector<float> input_;         // input_[0] is at absolute input position input_base_
  std::size_t input_base_ = 0;
  std::size_t current_ = 0;          // input position of the frame chosen last
  bool current_placed_ = false;
  std::size_t nominal_ = 0;          // nominal input position of the next frame
  std::vector<float> accumulator_;   // element 0 is at output position output_base_
  std::vector<float> window_sum_;
  std::size_t output_base_ = 0;
  std::size_t next_output_ = 0;      // where the next frame is added
  std::size_t emitted_ = 0;          // output returned so far
};

// A whole buffer changed in tempo by `speed` (clamped to 0.5-2.0); an unchanged
// copy when bypassed or for fewer than 4096 samples.
std::vector<float> stretch(std::span<const float> samples, float speed);

}  // namespace kavrel::tts::cosy::tempo
