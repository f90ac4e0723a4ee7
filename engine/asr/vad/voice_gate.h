#pragma once
// The gate in front of a stream's recognizer: a detector's window-by-window
// speech probability turned into a verdict with an onset and a release. The
// gate opens once the probability has stayed at or above the threshold for
// the minimum speech time (a click, a shot or a drum hit is shorter), and
// stays open while the probability holds above a lower release threshold, so
// that the soft ends of words do not flicker it shut. Below that it stays open
// for a short tail only (the model lets go of a fading fricative before it has
// ended), and holds no minimum silence of its own: how long a pause must last
// to end an utterance is counted once, by the stream's speech accumulator, from
// the first window the gate calls silence. The windows heard before the gate
// opened reach the recognizer through the accumulator's pre-roll.
//
// The detector is fed whole windows of its own size, whatever the sizes of the
// chunks that come in: the samples of a window not yet complete wait for the
// next chunk, and a chunk answers with the verdict of the last window that
// completed (the previous verdict when none did).
//
// A recurrent detector carries what it heard from window to window, and after a
// long loud sound that is not speech (a tone, music, a barrage) it does not
// forget it over the quiet that follows: the next voice rises above the onset
// threshold a quarter to half a second late, later than the pre-roll reaches
// back, and the first word is lost. So once the gate is shut and the audio has
// stayed quiet for a while, the detector is reset and meets the next voice as
// it meets the first one of a stream.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/asr/vad/vad.h"

namespace kavrel::asr {

class VoiceGate final : public VoiceActivityDetector {
 public:
  // The release threshold lies this far below the onset threshold.
  static constexpr float kReleaseMargin = 0.15F;
  // How long the gate stays open once the probability has fallen below the release threshold.
  static constexpr std::uint32_t kTailMs = 64;
  // A window is quiet below this RMS level (about -40 dBFS): room tone, a game between sounds.
  static constexpr float kQuietLevel = 0.01F;
  // The quiet time, with the gate shut, after which the detector is reset (once per quiet stretch).
  static constexpr std::uint32_t kRestMs = 256;

  // Reads `threshold` and `min_speech_ms` of the settings; the detector's own
  // verdicts are not used, only its probabilities.
  VoiceGate(std::unique_ptr<VoiceActivityDetector> detector, const VadSettings& settings);

  // `calls` counts the gate's own calls. A detector error is passed on; the
  // rest of that chunk is dropped.
  std::expected<VadOutput, AsrError> process(std::span<const float> samples) override;
  void reset() override;
  std::size_t window_size() const override { return detector_->window_size(); }
  std::string_view name() const override { return detector_->name(); }
  std::uint32_t speech_run() const override { return detector_->speech_run(); }
  std::uint32_t silence_run() const override { return detector_->silence_run(); }

  bool is_open() const noexcept { return open_; }
  float release_threshold() const noexcept { return release_; }

 private:
  // One whole window through the detector and the gate's rule.
  std::expected<void, AsrError> judge(std::span<const float> window);

  std::unique_ptr<VoiceActivityDetector> detector_;
  std::vector<float> partial_;  // the start of the next window
  std::uint64_t calls_ = 0;
  float probability_ = 0.0F;    // of the last whole window
  float onset_;
  float release_;
  std::uint64_t onset_samples_;  // the minimum speech time in samples
  std::uint64_t candidate_ = 0;  // samples of the run at or above the onset threshold, while closed
  std::uint64_t tail_left_ = 0;  // samples the gate stays open for below the release threshold
  std::uint64_t quiet_ = 0;      // samples of the quiet windows in a row while shut and not rising
  bool open_ = false;
};

}  // namespace kavrel::asr
