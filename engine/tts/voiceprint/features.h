#pragma once
// The spectral features voiceprint enrolment takes from one recording, each as
// a model of the voice family was trained on:
//
//   speaker_fbank      16 kHz -> [frames][80]   Kaldi-style filter-bank features of the
//                                               speaker encoder (filters built here)
//   tokenizer_log_mel  16 kHz -> [128][frames]  Whisper-style log-mel of the speech tokenizer
//                                               (128 x 201 filter-bank file)
//   prompt_mel         24 kHz -> [frames][80]   Matcha-style log-mel of the flow front
//                                               (80 x 961 filter-bank file)
//
// All arithmetic is f32. Each extractor plans its FFT once per call and reuses one frame buffer.

#include <complex>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/tts/cosy/cosy_errors.h"

namespace kavrel::tts::cosy::features {

// Mirror padding by p on each side, the edge samples not repeated: x[p] .. x[1],
// x[0 .. n-1], x[n-2] .. x[n-1-p]; an index past the signal is clamped to it. An
// empty signal gives an empty result.
std::vector<float> reflect_pad(std::span<const float> samples, std::size_t p);

// A forward complex FFT of one size (any size), its input and output buffers.
class StftPlan {
 public:
  explicit StftPlan(std::size_t size);
  ~StftPlan();
  StftPlan(StftPlan&&) noexcept;
  StftPlan& operator=(StftPlan&&) noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The spectrum of a real frame of at most size() samples, zero-padded to size();
  // bins 0 .. size() - 1 (the callers read 0 .. size() / 2). Samples beyond size() are ignored.
  std::span<const std::complex<float>> transform(std::span<const float> frame);

 private:
  struct Fft;
  std::size_t size_;
  std::unique_ptr<Fft> fft_;
  std::vector<std::complex<float>> spectrum_;
};

// Rows (mel bands) x columns (FFT bins), row-major.
struct FilterBank {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;
};

// A bank stored as rows x columns little-endian f32 values, no header. A file of
// another size fails with "<path>: <bytes> bytes, expected <rows>x<columns> f32";
// one that cannot be read with its I/O error.
std::expected<FilterBank, VoiceprintError> load_filter_bank(const std::filesystem::path& path, std::size_t rows,
                                                            std::size_t columns);

inline constexpr std::size_t kSpeakerBands = 80;
inline constexpr std::size_t kTokenizerBands = 128;

// Frames of 400 samples every 160 ((n - 400) / 160 + 1 of them; none below 400
// samples), each band's mean over the frames subtracted.
std::vector<float> speaker_fbank(std::span<const float> samples16k);

// n / 160 frames of the input mirror-padded by 200, band-major [128][frames],
// clamped to 8 below the largest value and scaled as (x + 4) / 4. None below
// 160 samples. Fails for a bank that is not at least 128 rows of consistent size.
std::expected<std::vector<float>, std::string> tokenizer_log_mel(std::span<const float> samples16k,
                                                                 const FilterBank& whisper);

// (n + 1440 - 1920) / 480 + 1 frames of the input mirror-padded by 720, one value
// per bank row, frame-major; none below 480 samples. Fails for a bank whose value
// count is not rows x columns or that has no rows.
std::expected<std::vector<float>, std::string> prompt_mel(std::span<const float> samples24k,
                                                          const FilterBank& matcha);

}  // namespace kavrel::tts::cosy::features
