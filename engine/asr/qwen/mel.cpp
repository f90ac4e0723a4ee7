/*
 * Turns audio samples into a log-mel matrix by padding, windowed FFT frames, weighted sums per mel
 * band and a log with a floor tied to the peak. The dense filter bank is built once per process,
 * and each front end cuts its own sparse runs from it at construction. After that, compute reads
 * only the window, the runs and the FFT plan, and keeps its working buffers local. A moved-from
 * front end has lost its plan, so compute must not be called on it.
 */
#include "engine/asr/qwen/mel.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavrel::asr::qwen::mel {
namespace {

// The Slaney mel scale: linear below 1000 Hz (200/3 Hz per mel), logarithmic above.
constexpr double kMelStepHz = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
// 1000 / (200 / 3) = 15 mel, where both branches of the conversions meet.
constexpr double kLogStartMel = kLogStartHz / kMelStepHz;

// A frequency ratio of 6.4 spans 27 mel, so 6400 Hz lies at 15 + 27 = 42 mel.
double log_step() { return std::log(6.4) / 27.0; }

double hz_to_mel(double hz) {
  if (hz < kLogStartHz) return hz / kMelStepHz;
  return kLogStartMel + std::log(hz / kLogStartHz) / log_step();
}

double mel_to_hz(double mel) {
  if (mel < kLogStartMel) return kMelStepHz * mel;
  return kLogStartHz * std::exp(log_step() * (mel - kLogStartMel));
}

std::vector<float> build_dense_bank() {
  // Triangle m spans edges m, m + 1 and m + 2, so 128 triangles need 130 edges.
  constexpr std::size_t edges = kMels + 2;
  // Band edges equally spaced in mel from 0 to 8000 Hz, the last edge exact.
  const double top = hz_to_mel(static_cast<double>(kSampleRate) / 2.0);
  const double step = top / static_cast<double>(edges - 1);
  std::vector<double> edge_hz(edges);
  for (std::size_t i = 0; i < edges; ++i) {
    const double mel = i + 1 == edges ? top : static_cast<double>(i) * step;
    edge_hz[i] = mel_to_hz(mel);
  }
  std::vector<float> bank(kMels * kBins, 0.0f);
  const double bin_hz = static_cast<double>(kSampleRate) / static_cast<double>(kWindow);
  for (std::size_t m = 0; m < kMels; ++m) {
    const double lower_width = edge_hz[m + 1] - edge_hz[m];
    const double upper_width = edge_hz[m + 2] - edge_hz[m + 1];
    // A triangle of peak 1 and base b has area b / 2; scaling by 2 / b makes it 1, so wide high
    // bands do not outweigh narrow low ones.
    const double norm = 2.0 / (edge_hz[m + 2] - edge_hz[m]);
    for (std::size_t k = 0; k < kBins; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      const double rising = (f - edge_hz[m]) / lower_width;
      const double falling = (edge_hz[m + 2] - f) / upper_width;
      // The triangle is kept in single precision before the area scaling, as the table is.
      const float weight = static_cast<float>(std::max(0.0, std::min(rising, falling)));
      bank[m * kBins + k] = static_cast<float>(static_cast<double>(weight) * norm);
    }
  }
  return bank;
}

}  // namespace

const std::vector<float>& dense_filter_bank() {
  static const std::vector<float> bank = build_dense_bank();
  return bank;
}

struct MelFrontEnd::Plan {
  // Owned here: kiss_fft_alloc takes it from the heap when given no buffer. A copied Plan would
  // free it twice, hence the deleted copies.
  kiss_fft_cfg cfg = nullptr;
  Plan() : cfg(kiss_fft_alloc(static_cast<int>(kWindow), 0, nullptr, nullptr)) {}
  ~Plan() { kiss_fft_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

MelFrontEnd::MelFrontEnd() : window_(kWindow), fft_(std::make_unique<Plan>()) {
  constexpr float two_pi = 6.2831855f;
  for (std::size_t n = 0; n < kWindow; ++n) {
    // Dividing by kWindow, not kWindow - 1, makes the window periodic: it is 0 at n = 0 and 1 at n
    // = 200, with no second zero at n = 399.
    window_[n] = (1.0f - std::cos(two_pi * static_cast<float>(n) / static_cast<float>(kWindow))) * 0.5f;
  }
  const auto& bank = dense_filter_bank();
  filters_.reserve(kMels);
  for (std::size_t m = 0; m < kMels; ++m) {
    const float* row = bank.data() + m * kBins;
    // Trims the zero weights at both ends. A row without positive weights ends with first == last
    // == kBins and an empty run, which compute skips.
    std::size_t first = 0;
    while (first < kBins && !(row[first] > 0.0f)) ++first;
    std::size_t last = kBins;
    while (last > first && !(row[last - 1] > 0.0f)) --last;
    MelFilter filter;
    filter.start = static_cast<std::uint32_t>(first);
    filter.weights.assign(row + first, row + last);
    filters_.push_back(std::move(filter));
  }
}

// Defined here because unique_ptr needs the complete Plan to destroy it; the header only declares
// that type.
MelFrontEnd::~MelFrontEnd() = default;
MelFrontEnd::MelFrontEnd(MelFrontEnd&&) noexcept = default;
MelFrontEnd& MelFrontEnd::operator=(MelFrontEnd&&) noexcept = default;

LogMel MelFrontEnd::compute(std::span<const float> x) const {
  const std::size_t n = x.size();
  constexpr std::size_t half = kWindow / 2;

  // Reflection on the left without repeating x[0] (zeros where it runs past the end), and on the
  // right from x[n-2] backwards (x[0] where it runs past the start).
  std::vector<float> padded(n + kWindow, 0.0f);
  for (std::size_t i = 0; i < half; ++i) {
    // padded[0] takes x[200] and padded[199] takes x[1], which puts x[0] at index 200 and centres
    // frame t on sample t * 160.
    const std::size_t src = half - i;
    padded[i] = src < n ? x[src] : 0.0f;
  }
  std::copy(x.begin(), x.end(), padded.begin() + half);
  for (std::size_t i = 0; i < half; ++i) {
    const std::size_t back = i + 2;  // x[n - 2 - i]
    padded[half + n + i] = n == 0 ? 0.0f : (back <= n ? x[n - back] : x[0]);
  }

  // 16000 samples give 100 frames; fewer than 160, even none, still give one.
  const std::size_t frames = std::max<std::size_t>(1, n / kHop);
  std::vector<float> power(kBins * frames);  // bin-major
  std::vector<kiss_fft_cpx> in(kWindow);
  std::vector<kiss_fft_cpx> out(kWindow);
  for (std::size_t t = 0; t < frames; ++t) {
    const std::size_t at = t * kHop;
    for (std::size_t i = 0; i < kWindow; ++i) {
      const float v = at + i < padded.size() ? padded[at + i] : 0.0f;
      in[i].r = v * window_[i];
      in[i].i = 0.0f;
    }
    kiss_fft(fft_->cfg, in.data(), out.data());
    // The input is real, so bins above 200 only mirror the lower ones. Keeping a bin's frames
    // adjacent lets the filter loop below run along time.
    for (std::size_t k = 0; k < kBins; ++k) power[k * frames + t] = out[k].r * out[k].r + out[k].i * out[k].i;
  }

  LogMel mel;
  mel.mels = kMels;
  mel.frames = frames;
  mel.values.assign(kMels * frames, 0.0f);
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t m = 0; m < kMels; ++m) {
    const MelFilter& filter = filters_[m];
    float* row = mel.values.data() + m * frames;
    for (std::size_t w = 0; w < filter.weights.size(); ++w) {
      const float weight = filter.weights[w];
      const float* bin = power.data() + (filter.start + w) * frames;
      for (std::size_t t = 0; t < frames; ++t) row[t] += bin[t] * weight;
    }
    for (std::size_t t = 0; t < frames; ++t) {
      row[t] = std::log10(std::max(row[t], 1e-10f));
      // A NaN cell must not decide the peak. It passes through both std::max calls, which return
      // their first argument when the comparison is false, and stays NaN in the result.
      if (!std::isnan(row[t])) top = std::max(top, row[t]);
    }
  }
  // With a peak of 1 the floor is -7 and the output runs from -0.75 to 1.25. Pure silence is -10
  // everywhere, so it comes out as a flat -1.5.
  const float floor = top - 8.0f;
  for (float& v : mel.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace kavrel::asr::qwen::mel
