#pragma once
// Whisper's log-mel front end: 16 kHz mono audio to the normalised log-mel
// matrix its encoder reads. 25 ms periodic Hann windows every 10 ms on a
// centred STFT (reflect padding), power spectrum, Slaney mel filters from 0 to
// 8000 Hz, base-10 log, 8 units of dynamic range below the window's maximum,
// then (x + 4) / 4.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/models/model_families.h"

namespace kavrel::asr::whisper {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kFftSize = 400;
inline constexpr std::size_t kHop = 160;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;
// The encoder's window: 30 s of audio, 3000 frames.
inline constexpr std::size_t kWindowFrames = 3000;
inline constexpr std::size_t kWindowSamples = kWindowFrames * kHop;
static_assert(kWindowFrames == models::kWholeWindowFrames);

// The window an utterance of `samples` is encoded in under `window`: its
// log-mel frames and the tail, rounded up to a multiple of the step, at least
// the floor, at most the whole window (and the whole window for a model that
// keeps it).
std::size_t fitted_window_frames(const models::WhisperWindow& window, std::size_t samples);

// Row-major: `mels` rows by `frames` columns.
struct LogMel {
  std::size_t mels = 0;
  std::size_t frames = 0;
  std::vector<float> values;

  float at(std::size_t mel, std::size_t frame) const { return values[mel * frames + frame]; }
};

// The `mels` x 201 Slaney filter bank (area-normalised triangles), row-major.
std::vector<float> mel_filter_bank(std::size_t mels);

class LogMelFrontEnd {
 public:
  explicit LogMelFrontEnd(std::size_t mels);
  ~LogMelFrontEnd();
  LogMelFrontEnd(LogMelFrontEnd&&) noexcept;
  LogMelFrontEnd& operator=(LogMelFrontEnd&&) noexcept;

  // `frames` columns of the samples padded with zeros (or cut) to frames * 160
  // samples, as the encoder's window has them.
  LogMel compute(std::span<const float> samples, std::size_t frames = kWindowFrames) const;
  std::size_t mels() const noexcept { return mels_; }

 private:
  struct Plan;
  std::size_t mels_;
  std::vector<float> window_;
  // Each filter's first bin and its run of non-zero weights.
  std::vector<std::size_t> first_bin_;
  std::vector<std::vector<float>> weights_;
  std::unique_ptr<Plan> fft_;
};

}  // namespace kavrel::asr::whisper
