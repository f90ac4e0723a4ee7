/*
 * Turns mono float samples into landmark hashes and, on a separate path, into three summary
 * features. For landmarks, peaks() builds a log power spectrogram, local_maxima() picks the points
 * that top their neighbourhood, a budget keeps the strongest, and pair_peaks() packs pairs of them
 * into hashes. extract() takes crest and modulation depth straight from the samples and the cutoff
 * from mean_power_spectrum(). Both paths share the frame size, hop and window. Nothing is kept
 * between calls: FFT plan, window and buffers are made anew each time.
 */
#include "engine/npc/spectral.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

namespace kavrel::npc {

namespace {

struct FftrFree {
  void operator()(kiss_fftr_cfg cfg) const noexcept { kiss_fftr_free(cfg); }
};
using Fftr = std::unique_ptr<kiss_fftr_state, FftrFree>;

// The 0 selects the forward transform, and the two null arguments make kissfft allocate the plan
// itself, so the result must go back through kiss_fftr_free.
Fftr make_fft() { return Fftr{kiss_fftr_alloc(static_cast<int>(kSpectralFrame), 0, nullptr, nullptr)}; }

// sin^2(pi k / N) is the Hann curve. Dividing by N and not N - 1 makes it periodic: w[0] is 0,
// w[512] is 1 and w[1023] is small but not 0.
std::vector<float> hann_window() {
  std::vector<float> w(kSpectralFrame);
  for (std::size_t k = 0; k < kSpectralFrame; ++k) {
    const double s = std::sin(std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSpectralFrame));
    w[k] = static_cast<float>(s * s);
  }
  return w;
}

constexpr int kFreqRadius = 7;    // bins either side of a peak
constexpr int kTimeRadius = 3;    // frames either side of a peak
constexpr int kPeaksPerSecond = 30;
constexpr std::size_t kMinPeaks = 10;
// This limit and the next are tied to the hash layout: a frame delta up to 31 fills 5 bits, and a
// bin delta shifted to 0..126 fits in 7. Raising either one lets its field spill into the next.
constexpr int kMaxFrameDelta = 31;
constexpr int kMaxBinDelta = 63;
constexpr int kTargetsPerAnchor = 5;
constexpr std::size_t kMaxFrames = 65535;  // frames are numbered in 16 bits

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// out[i] = the largest of in[max(0, i - r) .. min(n - 1, i + r)], in linear
// time (block prefix and suffix maxima over the input padded with -inf).
class SlidingMax {
 public:
  // The buffers hold the input plus r padding values at each end. run() overwrites them
  // completely, so one object serves many rows of the same length in turn, but not from two
  // threads at once.
  SlidingMax(std::size_t n, int r)
      : n_(n), r_(static_cast<std::size_t>(r)), w_(2 * r_ + 1), y_(n + 2 * r_), g_(y_.size()), h_(y_.size()) {}

  void run(const float* in, std::size_t in_stride, float* out, std::size_t out_stride) {
    const std::size_t m = y_.size();
    for (std::size_t k = 0; k < m; ++k) y_[k] = (k >= r_ && k < r_ + n_) ? in[(k - r_) * in_stride] : -kInfinity;
    // Within each block of w values, g_ is the running maximum from the block's start and h_ the
    // running maximum back from its end. The last block may be shorter.
    for (std::size_t start = 0; start < m; start += w_) {
      const std::size_t end = std::min(start + w_, m);
      g_[start] = y_[start];
      for (std::size_t k = start + 1; k < end; ++k) g_[k] = std::max(g_[k - 1], y_[k]);
      h_[end - 1] = y_[end - 1];
      for (std::size_t k = end - 1; k-- > start;) h_[k] = std::max(h_[k + 1], y_[k]);
    }
    // The window of output i is y_[i .. i + w - 1], which touches at most two blocks, so two
    // lookups cover it. With r = 3 and i = 5 it is 5..11: h_[5] covers 5..6 and g_[11] covers
    // 7..11.
    for (std::size_t i = 0; i < n_; ++i) out[i * out_stride] = std::max(h_[i], g_[i + w_ - 1]);
  }

 private:
  std::size_t n_, r_, w_;
  std::vector<float> y_, g_, h_;
};

}  // namespace

namespace fingerprint {

// `spec` must hold exactly frames x 513 values, and frames must stay within 65535 because the
// frame number is stored in 16 bits; peaks() ensures both.
std::vector<SpectralPeak> local_maxima(std::span<const float> spec, std::size_t frames) {
  // A point is a peak when it reaches the maximum of its 15 x 7 neighbourhood
  // (clipped at the edges): the maximum over +-7 bins within each frame, then
  // over +-3 frames of that. NaN values take part as -inf and are never peaks.
  const int nb = static_cast<int>(kSpectralBins);
  const int nt = static_cast<int>(frames);
  std::vector<float> clean(spec.size());
  std::ranges::transform(spec, clean.begin(), [](float v) { return std::isnan(v) ? -kInfinity : v; });
  std::vector<float> gmax(spec.size());
  SlidingMax across_bins(kSpectralBins, kFreqRadius);
  for (std::size_t t = 0; t < frames; ++t) {
    across_bins.run(clean.data() + t * kSpectralBins, 1, gmax.data() + t * kSpectralBins, 1);
  }
  std::vector<float> hood(spec.size());
  SlidingMax across_frames(frames, kTimeRadius);
  for (std::size_t b = 0; b < kSpectralBins; ++b) {
    across_frames.run(gmax.data() + b, kSpectralBins, hood.data() + b, kSpectralBins);
  }
  std::vector<SpectralPeak> found;
  for (int t = 0; t < nt; ++t) {
    for (int b = 0; b < nb; ++b) {
      const std::size_t at = static_cast<std::size_t>(t) * kSpectralBins + static_cast<std::size_t>(b);
      const float v = spec[at];
      // The neighbourhood includes the point itself, so >= amounts to equality. A flat area
      // therefore yields a peak at each of its points.
      if (!std::isnan(v) && v >= hood[at]) {
        found.push_back({v, static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(t)});
      }
    }
  }

  return found;
}

std::vector<SpectralPeak> peaks(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < kSpectralFrame) return {};
  // Only whole frames count, and a shorter tail is dropped: 16000 samples give (16000 - 1024) /
  // 512 = 29, plus 1, so 30 frames. The cap keeps frame numbers within 16 bits.
  const std::size_t frames = std::min((n - kSpectralFrame) / kSpectralHop, kMaxFrames - 1) + 1;

  // Log power spectrogram.
  const Fftr fft = make_fft();
  const std::vector<float> window = hann_window();
  std::vector<float> frame(kSpectralFrame);
  std::vector<kiss_fft_cpx> bins(kSpectralBins);
  std::vector<float> spec(frames * kSpectralBins);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* x = samples.data() + t * kSpectralHop;
    for (std::size_t k = 0; k < kSpectralFrame; ++k) frame[k] = x[k] * window[k];
    kiss_fftr(fft.get(), frame.data(), bins.data());
    float* row = spec.data() + t * kSpectralBins;
    for (std::size_t b = 0; b < kSpectralBins; ++b) {
      // The small constant keeps the logarithm finite for a bin without power.
      row[b] = std::log(bins[b].r * bins[b].r + bins[b].i * bins[b].i + 1e-20F);
    }
  }

  std::vector<SpectralPeak> found = local_maxima(spec, frames);

  // 16000 samples allow 30 peaks; 3200 would allow 6 and are raised to the minimum of 10.
  const std::size_t budget = std::max(kMinPeaks, (static_cast<std::size_t>(kPeaksPerSecond) * n) / kFilterSampleRate);
  if (found.size() > budget) {
    // Strongest first, with ties left in frame then bin order so that the cut is repeatable.
    // local_maxima() lets no NaN through, which this comparison needs to be a valid ordering.
    std::ranges::stable_sort(found, [](const SpectralPeak& a, const SpectralPeak& b) { return a.log_power > b.log_power; });
    found.resize(budget);
  }
  // pair_peaks() needs ascending frames. Being stable, this sort leaves peaks of one frame by
  // falling power after a cut, or by bin without one, and that order decides which targets an
  // anchor meets first.
  std::ranges::stable_sort(found, [](const SpectralPeak& a, const SpectralPeak& b) { return a.frame < b.frame; });
  return found;
}

std::vector<Landmark> pair_peaks(std::span<const SpectralPeak> list) {
  std::vector<Landmark> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int t1 = list[i].frame;
    const int b1 = list[i].bin;
    int emitted = 0;
    for (std::size_t j = i + 1; j < list.size() && emitted < kTargetsPerAnchor; ++j) {
      const int t2 = list[j].frame;
      if (t2 == t1) continue;
      // Frames ascend, so no later peak can be close enough either. Bins have no such order, which
      // is why the bin test below skips one peak and goes on.
      if (t2 - t1 > kMaxFrameDelta) break;
      const int db = static_cast<int>(list[j].bin) - b1;
      if (db < -kMaxBinDelta || db > kMaxBinDelta) continue;
      // Bin 100 with a bin delta of -3 and a frame delta of 4 gives 100 * 4096 + 60 * 32 + 4 =
      // 411524. Adding 63 keeps the middle field from going negative.
      const auto hash = static_cast<std::uint32_t>(b1 * 4096 + (db + kMaxBinDelta) * 32 + (t2 - t1));
      out.push_back({hash, static_cast<std::uint16_t>(t1)});
      ++emitted;
    }
  }
  return out;
}

std::vector<Landmark> landmarks(std::span<const float> samples) {
  const std::vector<SpectralPeak> list = peaks(samples);
  return pair_peaks(list);
}

}  // namespace fingerprint

namespace features {

namespace {

constexpr std::size_t kMaxWindow = 480000;  // 30 s
constexpr std::size_t kBlock = 800;         // 50 ms
// Two blocks of 50 ms; a single block would have no spread to measure.
constexpr std::size_t kMinModulation = 1600;
constexpr double kBinHz = 15.625;
constexpr double kLowHz = 300.0;
constexpr double kReferenceTopHz = 4000.0;
constexpr double kCutoffRatio = 0.0031622776;  // 25 dB below the maximum, in power

}  // namespace

std::optional<std::vector<float>> mean_power_spectrum(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < kSpectralFrame) return std::nullopt;
  const std::size_t frames = (n - kSpectralFrame) / kSpectralHop + 1;
  const Fftr fft = make_fft();
  const std::vector<float> window = hann_window();
  std::vector<float> frame(kSpectralFrame);
  std::vector<kiss_fft_cpx> bins(kSpectralBins);
  std::vector<double> sum(kSpectralBins, 0.0);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* x = samples.data() + t * kSpectralHop;
    double total = 0.0;
    for (std::size_t k = 0; k < kSpectralFrame; ++k) total += x[k];
    // Removing the frame's mean before windowing keeps a constant offset from leaking into the
    // lowest bins.
    const auto mean = static_cast<float>(total * (1.0 / static_cast<double>(kSpectralFrame)));
    for (std::size_t k = 0; k < kSpectralFrame; ++k) frame[k] = (x[k] - mean) * window[k];
    kiss_fftr(fft.get(), frame.data(), bins.data());
    for (std::size_t b = 0; b < kSpectralBins; ++b) {
      sum[b] += static_cast<double>(bins[b].r) * bins[b].r + static_cast<double>(bins[b].i) * bins[b].i;
    }
  }
  std::vector<float> out(kSpectralBins);
  for (std::size_t b = 0; b < kSpectralBins; ++b) {
    out[b] = static_cast<float>(sum[b] / static_cast<double>(frames) + 1e-18);
  }
  return out;
}

std::optional<SpectralFeatures> extract(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < kSpectralFrame) return std::nullopt;
  const std::span<const float> w = samples.last(std::min(n, kMaxWindow));
  const std::size_t m = w.size();

  double peak = 0.0;
  double energy = 0.0;
  for (const float x : w) {
    peak = std::max(peak, static_cast<double>(std::fabs(x)));
    energy += static_cast<double>(x) * x;
  }
  const double rms = std::sqrt(energy / static_cast<double>(m));
  SpectralFeatures f;
  // The two small terms make digital silence come out as 0 dB instead of dividing by zero. A
  // full-scale sine gives about 3 dB.
  f.crest_db = static_cast<float>(20.0 * std::log10((peak + 1e-9) / (rms + 1e-9)));

  // Shorter input keeps the default depth of 0. Samples after the last whole block are ignored.
  if (n >= kMinModulation) {
    const std::size_t blocks = m / kBlock;
    std::vector<double> level(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      double e = 0.0;
      for (std::size_t i = 0; i < kBlock; ++i) e += static_cast<double>(w[k * kBlock + i]) * w[k * kBlock + i];
      level[k] = std::sqrt(e / static_cast<double>(kBlock)) + 1e-9;
    }
    double mu = 0.0;
    for (const double r : level) mu += r;
    mu /= static_cast<double>(blocks);
    double var = 0.0;
    for (const double r : level) var += (r - mu) * (r - mu);
    var /= static_cast<double>(blocks);
    // Standard deviation over mean: block levels 0.1 and 0.3 have mean 0.2 and deviation 0.1, so
    // the depth is 0.5. The 1e-9 in each level keeps the mean above zero.
    f.mod_depth = static_cast<float>(std::sqrt(var) / mu);
  }

  const auto spectrum = mean_power_spectrum(w);
  if (!spectrum) return std::nullopt;
  const std::vector<float>& p = *spectrum;
  double top = 0.0;
  for (std::size_t k = 0; k < kSpectralBins; ++k) {
    const double hz = kBinHz * static_cast<double>(k);
    // This takes in bins 20 (312.5 Hz) to 255 (3984.375 Hz).
    if (hz >= kLowHz && hz < kReferenceTopHz) top = std::max(top, static_cast<double>(p[k]));
  }
  const double threshold = top * kCutoffRatio;
  double cutoff = kLowHz;
  for (std::size_t k = 0; k < kSpectralBins; ++k) {
    const double hz = kBinHz * static_cast<double>(k);
    // The last bin above the threshold wins, even after a gap, and the search runs past the
    // reference band up to 8000 Hz. In digital silence all bins are equal, so the result is 8000
    // Hz.
    if (hz >= kLowHz && static_cast<double>(p[k]) > threshold) cutoff = hz;
  }
  f.cutoff_hz = static_cast<float>(cutoff);
  return f;
}

}  // namespace features

}  // namespace kavrel::npc
