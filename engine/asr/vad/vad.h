#pragma once
// Voice-activity detection: the interface the stream pipeline asks, window by
// window, whether the audio holds speech; its settings, answers and errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::asr {

inline constexpr std::int64_t kVadSampleRate = 16000;

// The detector part of a stream's pipeline profile (defaults: the "mic" profile).
struct VadSettings {
  float threshold = 0.55F;         // probability at or above which a window is speech
  std::uint32_t min_speech_ms = 80;
  std::uint32_t min_silence_ms = 800;
  float max_speech_s = 15.0F;
  bool use_ten_vad = true;         // the profile names TEN; the stream pipeline gates with Silero all the same
};

struct VadOutput {
  std::uint64_t calls = 0;   // process calls on this detector since load or reset, this one included
  float probability = 0.0F;  // 0 to 1
  bool is_speech = false;
};

enum class AsrErrorKind { model_not_found, model_load_failed, invalid_sample_rate, inference };

// The detector interface's error. `detail` is the path, message or rate.
struct AsrError {
  AsrErrorKind kind;
  std::string detail;

  // "Model file not found: <path>", "Model load failed: <message>",
  // "Invalid sample rate: <rate>. Must be 16000", "Inference error: <message>".
  std::string message() const;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;

  // Judges one window of samples in [-1, 1]; windows must come in stream order.
  virtual std::expected<VadOutput, AsrError> process(std::span<const float> samples) = 0;
  // Back to the state of a fresh load.
  virtual void reset() = 0;
  virtual std::size_t window_size() const = 0;
  virtual std::string_view name() const = 0;
  // Consecutive windows judged speech / not speech; 0 when the detector does not count.
  virtual std::uint32_t speech_run() const = 0;
  virtual std::uint32_t silence_run() const = 0;
};

// A copy of `samples` that a model can take: NaN becomes 0, and values beyond
// [-1, 1] (infinities included) are clipped to it. A single bad sample would
// otherwise turn a recurrent state into NaN for the rest of the stream.
void sanitize_samples(std::span<const float> samples, std::span<float> out) noexcept;

}  // namespace kavrel::asr
