#pragma once
// Conditioning of a block of samples before it is decoded: DC removal, a
// 10 ms noise gate, pre-emphasis and level normalisation. Samples that are
// not finite (NaN, infinities) are taken as silence. Also the peak limiter
// that every gain stage of the recognition front goes through, so that
// raising the level never drives a sample past full scale.

#include <array>
#include <cstddef>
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
  bool normalize_rms = false;    // scale to target_rms, peaks held below full scale by the limiter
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

// A look-ahead peak limiter for a gain stage. Each block is multiplied by a
// gain that moves linearly from the gain the previous block ended at to the
// gain asked for; wherever that gain would push a sample past `kCeiling`, it is
// lowered over the `kLookahead` samples before the peak (so the waveform is
// scaled down smoothly, never flattened) and recovers afterwards with a short
// release. No output sample lies beyond the ceiling, except input that was
// already there when `Floor::unity` keeps the limiter from attenuating below
// unity (a gain stage then never makes a sample louder than full scale, and
// never quieter than the source).
//
// It adds no delay: the look-ahead sees to the end of the block only, so a
// peak in the first few samples of a block lowers the gain at the block's
// start, not before it.
class PeakLimiter {
 public:
  static constexpr float kCeiling = 0.95F;        // about -0.45 dBFS
  static constexpr std::size_t kLookahead = 64;   // 4 ms at 16 kHz; a power of two
  static constexpr float kRelease = 1.0F / 320.0F;  // per sample: 20 ms time constant at 16 kHz

  enum class Floor { none, unity };

  explicit PeakLimiter(Floor floor = Floor::unity) : floor_(floor) { reset(); }
  static_assert((kLookahead & (kLookahead - 1)) == 0);

  // Scales `samples` in place towards `gain` (finite, above 0) as described above.
  void apply(std::span<float> samples, float gain);
  // Back to unity gain with nothing remembered.
  void reset();
  // Whether the next block at unity gain would come out untouched.
  bool at_unity() const noexcept;

 private:
  void prime(float level);

  Floor floor_;
  float target_ = 1.0F;    // the gain the last block ended at
  float envelope_ = 1.0F;  // the held-and-released gain, before smoothing
  std::array<float, kLookahead> recent_{};  // the last kLookahead envelope values
  std::size_t next_ = 0;
  double sum_ = 0.0;
  std::vector<float> required_;  // per sample: the gain it allows
  std::vector<float> ahead_;     // per sample: the lowest gain of the next kLookahead samples
  std::vector<std::size_t> window_;

  friend void apply_limited_gain(std::span<float> samples, float gain);
};

// One block scaled by `gain` through a fresh limiter without the unity floor,
// primed so that the block's start is limited as smoothly as the rest.
void apply_limited_gain(std::span<float> samples, float gain);

}  // namespace kavrel::asr::processing
