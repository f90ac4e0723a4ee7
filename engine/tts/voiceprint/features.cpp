#include "engine/tts/voiceprint/features.h"

#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>

namespace kavrel::tts::cosy::features {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// The periodic Hann window of `length` points.
std::vector<float> hann(std::size_t length) {
  std::vector<float> w(length);
  for (std::size_t i = 0; i < length; ++i) {
    w[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(length));
  }
  return w;
}

// Speaker filters: 80 triangles equally spaced on the mel scale 1127 ln(1 + f / 700)
// between 20 Hz and 8 kHz, over bins of 31.25 Hz; bin 256 carries no weight.
std::vector<float> speaker_filters() {
  constexpr std::size_t kBins = 257;
  constexpr float kLowMel = 31.748642f;
  constexpr float kMelStep = 34.67024f;
  std::vector<float> bank(kSpeakerBands * kBins, 0.0f);
  for (std::size_t j = 0; j < kSpeakerBands; ++j) {
    const float left = kLowMel + static_cast<float>(j) * kMelStep;
    const float centre = left + kMelStep;
    const float right = centre + kMelStep;
    for (std::size_t k = 0; k < kBins - 1; ++k) {
      const float mel = 1127.0f * std::log(1.0f + static_cast<float>(k) * 31.25f / 700.0f);
      const float weight = std::min((mel - left) / (centre - left), (right - mel) / (right - centre));
      if (weight > 0.0f) bank[j * kBins + k] = weight;
    }
  }
  return bank;
}

std::string check_bank(const FilterBank& bank, std::size_t least_rows) {
  if (bank.values.size() != bank.rows * bank.columns || bank.rows < std::max<std::size_t>(least_rows, 1)) {
    return "filter bank holds " + std::to_string(bank.values.size()) + " values as " + std::to_string(bank.rows) +
           "x" + std::to_string(bank.columns) + ", expected at least " + std::to_string(std::max<std::size_t>(least_rows, 1)) +
           " rows";
  }
  return {};
}

}  // namespace

std::vector<float> reflect_pad(std::span<const float> samples, std::size_t p) {
  const auto n = static_cast<std::ptrdiff_t>(samples.size());
  if (n == 0) return {};
  std::vector<float> out;
  out.reserve(samples.size() + 2 * p);
  const auto pad = static_cast<std::ptrdiff_t>(p);
  for (std::ptrdiff_t j = 0; j < pad; ++j) out.push_back(samples[static_cast<std::size_t>(std::min(pad - j, n - 1))]);
  out.insert(out.end(), samples.begin(), samples.end());
  for (std::ptrdiff_t j = 0; j < pad; ++j) {
    out.push_back(samples[static_cast<std::size_t>(std::max<std::ptrdiff_t>(n - 2 - j, 0))]);
  }
  return out;
}

struct StftPlan::Fft {
  kiss_fft_cfg cfg = nullptr;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
  ~Fft() { kiss_fft_free(cfg); }
};

StftPlan::StftPlan(std::size_t size) : size_(size), fft_(std::make_unique<Fft>()), spectrum_(size) {
  fft_->cfg = kiss_fft_alloc(static_cast<int>(size), 0, nullptr, nullptr);
  fft_->in.resize(size);
  fft_->out.resize(size);
}

StftPlan::~StftPlan() = default;
StftPlan::StftPlan(StftPlan&&) noexcept = default;
StftPlan& StftPlan::operator=(StftPlan&&) noexcept = default;

std::span<const std::complex<float>> StftPlan::transform(std::span<const float> frame) {
  const std::size_t used = std::min(frame.size(), size_);
  for (std::size_t i = 0; i < size_; ++i) fft_->in[i] = {i < used ? frame[i] : 0.0f, 0.0f};
  kiss_fft(fft_->cfg, fft_->in.data(), fft_->out.data());
  for (std::size_t i = 0; i < size_; ++i) spectrum_[i] = {fft_->out[i].r, fft_->out[i].i};
  return spectrum_;
}

std::expected<FilterBank, VoiceprintError> load_filter_bank(const std::filesystem::path& path, std::size_t rows,
                                                            std::size_t columns) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(VoiceprintError{IoError{path.string() + ": " + std::strerror(errno)}});
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(VoiceprintError{IoError{path.string() + ": read failed"}});
  if (bytes.size() != rows * columns * 4) {
    return std::unexpected(VoiceprintError::message(path.string() + ": " + std::to_string(bytes.size()) +
                                                    " bytes, expected " + std::to_string(rows) + "x" +
                                                    std::to_string(columns) + " f32"));
  }
  FilterBank bank{rows, columns, std::vector<float>(rows * columns)};
  for (std::size_t i = 0; i < bank.values.size(); ++i) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
    bank.values[i] = std::bit_cast<float>(word);
  }
  return bank;
}

std::vector<float> speaker_fbank(std::span<const float> samples) {
  constexpr std::size_t kFrame = 400;
  constexpr std::size_t kHop = 160;
  constexpr std::size_t kBins = 257;
  if (samples.size() < kFrame) return {};
  const std::size_t frames = (samples.size() - kFrame) / kHop + 1;
  std::vector<float> window(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) {
    window[i] = std::pow(0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / 399.0f), 0.85f);
  }
  const std::vector<float> bank = speaker_filters();
  StftPlan plan(512);
  std::vector<float> frame(kFrame);
  std::vector<float> power(kBins);
  std::vector<float> out(frames * kSpeakerBands);
  for (std::size_t t = 0; t < frames; ++t) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(t * kHop), kFrame, frame.begin());
    float mean = 0.0f;
    for (const float v : frame) mean += v;
    mean /= static_cast<float>(kFrame);
    for (float& v : frame) v -= mean;
    for (std::size_t i = kFrame - 1; i >= 1; --i) frame[i] -= 0.97f * frame[i - 1];
    frame[0] -= 0.97f * frame[0];
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] *= window[i];
    const auto spectrum = plan.transform(frame);
    for (std::size_t k = 0; k < kBins; ++k) power[k] = std::norm(spectrum[k]);
    for (std::size_t j = 0; j < kSpeakerBands; ++j) {
      const float* row = bank.data() + j * kBins;
      float e = 0.0f;
      for (std::size_t k = 0; k < kBins; ++k) e += row[k] * power[k];
      out[t * kSpeakerBands + j] = std::log(std::max(e, 1.1920929e-7f));
    }
  }
  for (std::size_t j = 0; j < kSpeakerBands; ++j) {
    float sum = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) sum += out[t * kSpeakerBands + j];
    const float mean = sum / static_cast<float>(frames);
    for (std::size_t t = 0; t < frames; ++t) out[t * kSpeakerBands + j] -= mean;
  }
  return out;
}

std::expected<std::vector<float>, std::string> tokenizer_log_mel(std::span<const float> samples,
                                                                 const FilterBank& bank) {
  constexpr std::size_t kFrame = 400;
  constexpr std::size_t kHop = 160;
  constexpr std::size_t kBins = 201;
  if (auto bad = check_bank(bank, kTokenizerBands); !bad.empty()) return std::unexpected(std::move(bad));
  const std::size_t frames = samples.size() / kHop;
  if (frames == 0) return std::vector<float>{};
  const std::vector<float> padded = reflect_pad(samples, kFrame / 2);
  const std::vector<float> window = hann(kFrame);
  const std::size_t columns = std::min(bank.columns, kBins);
  StftPlan plan(kFrame);
  std::vector<float> frame(kFrame);
  std::vector<float> power(kBins);
  std::vector<float> out(kTokenizerBands * frames);
  float top = -INFINITY;
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = padded[t * kHop + i] * window[i];
    const auto spectrum = plan.transform(frame);
    for (std::size_t k = 0; k < kBins; ++k) power[k] = std::norm(spectrum[k]);
    for (std::size_t m = 0; m < kTokenizerBands; ++m) {
      const float* row = bank.values.data() + m * bank.columns;
      float e = 0.0f;
      for (std::size_t k = 0; k < columns; ++k) e += row[k] * power[k];
      const float value = std::log10(std::max(e, 1e-10f));
      out[m * frames + t] = value;
      top = std::max(top, value);
    }
  }
  for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
  return out;
}

std::expected<std::vector<float>, std::string> prompt_mel(std::span<const float> samples, const FilterBank& bank) {
  constexpr std::size_t kFrame = 1920;
  constexpr std::size_t kHop = 480;
  constexpr std::size_t kBins = 961;
  if (auto bad = check_bank(bank, 1); !bad.empty()) return std::unexpected(std::move(bad));
  if (samples.size() < kHop) return std::vector<float>{};
  const std::vector<float> padded = reflect_pad(samples, (kFrame - kHop) / 2);
  const std::size_t frames = (padded.size() - kFrame) / kHop + 1;
  const std::vector<float> window = hann(kFrame);
  const std::size_t bands = bank.rows;
  const std::size_t columns = std::min(bank.columns, kBins);
  StftPlan plan(kFrame);
  std::vector<float> frame(kFrame);
  std::vector<float> magnitude(kBins);
  std::vector<float> out(frames * bands);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = padded[t * kHop + i] * window[i];
    const auto spectrum = plan.transform(frame);
    for (std::size_t k = 0; k < kBins; ++k) magnitude[k] = std::sqrt(std::norm(spectrum[k]) + 1e-9f);
    for (std::size_t m = 0; m < bands; ++m) {
      const float* row = bank.values.data() + m * bank.columns;
      float e = 0.0f;
      for (std::size_t k = 0; k < columns; ++k) e += row[k] * magnitude[k];
      out[t * bands + m] = std::log(std::max(e, 1e-5f));
    }
  }
  return out;
}

}  // namespace kavrel::tts::cosy::features
