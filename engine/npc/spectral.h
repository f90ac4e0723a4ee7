#pragma once
// The NPC filter's view of a voice line (mono 16 kHz floats): landmark
// fingerprints (pairs of spectral peaks, packed into 22-bit hashes) and three
// spectral features that tell band-limited, peaky, strongly modulated voice
// chat from studio-recorded character speech. Pure functions of their input.
//
// Analysis frames are 1024 samples with a hop of 512 (32 ms) under a periodic
// Hann window; 513 bins per frame, bin k at k x 15.625 Hz.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavrel::npc {

inline constexpr std::size_t kSpectralFrame = 1024;
inline constexpr std::size_t kSpectralHop = 512;
inline constexpr std::size_t kSpectralBins = kSpectralFrame / 2 + 1;
inline constexpr std::uint32_t kFilterSampleRate = 16000;
inline constexpr std::size_t kSamplesPerMs = kFilterSampleRate / 1000;

struct SpectralPeak {
  float log_power = 0.0F;
  std::uint16_t bin = 0;
  std::uint16_t frame = 0;
  bool operator==(const SpectralPeak&) const = default;
};

struct Landmark {
  std::uint32_t hash = 0;  // bin << 12 | (bin delta + 63) << 5 | frame delta; below 2^22
  std::uint16_t anchor_frame = 0;
  bool operator==(const Landmark&) const = default;
};

struct SpectralFeatures {
  float crest_db = 0.0F;   // peak to RMS, dB
  float mod_depth = 0.0F;  // spread of 50 ms block levels over their mean
  float cutoff_hz = 0.0F;  // highest frequency within 25 dB of the 300-4000 Hz maximum
  bool operator==(const SpectralFeatures&) const = default;
};

namespace fingerprint {

// The points of a log spectrogram (frames x 513, frame-major) that reach the
// maximum of their 15-bin by 7-frame neighbourhood, clipped at the edges (ties
// are all peaks, NaN never is), in frame then bin order.
std::vector<SpectralPeak> local_maxima(std::span<const float> log_spectrogram, std::size_t frames);

// The spectral peaks a fingerprint is made of, in pairing order (by frame; at
// most 30 per second of audio, at least 10). Empty below 1024 samples.
std::vector<SpectralPeak> peaks(std::span<const float> samples);

// The landmarks of `samples`, in order of creation; empty below 1024 samples.
std::vector<Landmark> landmarks(std::span<const float> samples);

// Pairs peaks (already in pairing order) into landmarks: each anchor with up
// to five later peaks of another frame at most 31 frames on and at most 63
// bins away.
std::vector<Landmark> pair_peaks(std::span<const SpectralPeak> peaks);

}  // namespace fingerprint

namespace features {

// The mean power spectrum (513 bins) of mean-removed, Hann-windowed 1024-sample
// frames at a hop of 512, plus 1e-18 per bin; none below 1024 samples.
std::optional<std::vector<float>> mean_power_spectrum(std::span<const float> samples);

// Crest factor, modulation depth and cutoff of the last 30 s of `samples`;
// none below 1024 samples.
std::optional<SpectralFeatures> extract(std::span<const float> samples);

}  // namespace features

}  // namespace kavrel::npc
