/*
 * Resamples mono audio in fixed blocks through soxr and high-passes recordings in place. The
 * streaming resampler keeps running totals of input chunks and emitted frames, and holds surplus
 * frames back, so the output follows the exact rate ratio however unevenly soxr delivers. The
 * whole-buffer form feeds one such resampler from start to end.
 */
#include "engine/tts/output/voice_out_audio.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <utility>

namespace kavrel::tts::voice_out {

// Owns the soxr handle, also when creation fails halfway.
struct Resampler::State {
  soxr_t soxr = nullptr;
  ~State() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
};

Resampler::Resampler(std::unique_ptr<State> state, std::size_t chunk, std::uint64_t up, std::uint64_t down)
    : state_(std::move(state)), chunk_(chunk), up_(up), down_(down) {}
// Defaulted here rather than in the header because the owning pointer needs the complete State to
// destroy it.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<Resampler, std::string> Resampler::create(std::uint32_t from, std::uint32_t to, std::size_t chunk_frames) {
  if (from == 0 || to == 0) return std::unexpected("resampler: a sample rate of 0");
  if (chunk_frames == 0) return std::unexpected("resampler: a chunk of 0 frames");
  // From 24000 to 44100 Hz the divisor is 300, giving 147 up and 80 down.
  const std::uint64_t divisor = std::gcd(from, to);
  auto state = std::make_unique<State>();
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  state->soxr = soxr_create(static_cast<double>(from / divisor), static_cast<double>(to / divisor), 1, &error, &io,
                            &quality, nullptr);
  if (error != nullptr || state->soxr == nullptr) {
    return std::unexpected(std::string{"resampler: "} + (error != nullptr ? error : "cannot be created"));
  }
  return Resampler(std::move(state), chunk_frames, to / divisor, from / divisor);
}

std::expected<std::vector<float>, std::string> Resampler::process(std::span<const float> chunk) {
  if (chunk.size() != chunk_) {
    return std::unexpected("resampler: a chunk of " + std::to_string(chunk.size()) + " frames, not " +
                           std::to_string(chunk_));
  }
  ++chunks_in_;
  // Computed from the total, so rounding never accumulates: at 147/80 a chunk of 1024 is worth
  // 1881.6 frames, and the first two calls give 1881 and 1882.
  const std::uint64_t due = chunks_in_ * chunk_ * up_ / down_;  // output frames owed since the start
  const std::size_t wanted = static_cast<std::size_t>(due - emitted_);
  // Everything the resampler gives for this chunk goes to the pending frames.
  std::vector<float> buffer(wanted + chunk_ * up_ / down_ + 64);
  const float* in = chunk.data();
  std::size_t left = chunk.size();
  for (;;) {
    std::size_t used = 0;
    std::size_t produced = 0;
    const soxr_error_t error = soxr_process(state_->soxr, in, left, &used, buffer.data(), buffer.size(), &produced);
    if (error != nullptr) return std::unexpected(std::string{"resampler: "} + error);
    pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
    in += used;
    left -= used;
    // A completely filled buffer may mean more output is waiting, so the loop runs again even with
    // no input left.
    if (left == 0 && produced < buffer.size()) break;
  }
  // Goes in front of the first frames and before the shortage check below. At double rate the lead
  // is 2 * 2048 + 256 = 4352 zeros.
  if (chunks_in_ == 1) {
    // The resampler gives its first frames only after its filter and block have filled, up to about
    // two chunks' worth: a fixed lead of silence covers that, so every chunk's frames are there in time.
    pending_.insert(pending_.begin(), 2 * (chunk_ * up_ / down_) + 256, 0.0F);
  }
  // The silence goes before the frames at hand, keeping their order and making the chunk's length
  // exact.
  if (pending_.size() < wanted) {
    ++late_;
    pending_.insert(pending_.begin(), wanted - pending_.size(), 0.0F);
  }
  std::vector<float> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
  emitted_ = due;
  return out;
}

std::expected<std::vector<float>, std::string> resample_buffer(std::span<const float> samples, std::uint32_t from,
                                                               std::uint32_t to) {
  // Returns before the rates are checked, so empty input succeeds even with a rate of 0.
  if (samples.empty()) return std::vector<float>{};
  auto resampler = Resampler::create(from, to, kResampleChunk);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  std::vector<float> out;
  std::vector<float> chunk(kResampleChunk);
  for (std::size_t at = 0; at < samples.size(); at += kResampleChunk) {
    const std::size_t n = std::min(kResampleChunk, samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
    // The chunk buffer is reused and must be full, so zeros overwrite what the previous round
    // left. With 1500 samples the second chunk holds 476 samples and 548 zeros.
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0.0F);
    auto part = resampler->process(chunk);
    if (!part) return std::unexpected(std::move(part.error()));
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

namespace {

// Coefficients are scaled so that the leading feedback coefficient is 1.
struct Biquad {
  double b0, b1, b2, a1, a2;
};

// Filters in place; the history starts at zero on each call, so the two passes share no state.
void filter(std::span<float> x, const Biquad& f) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (float& sample : x) {
    const double x0 = sample;
    const double y0 = f.b0 * x0 + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = x0;
    y2 = y1;
    y1 = y0;
    sample = static_cast<float>(y0);
  }
}

}  // namespace

void high_pass_zero_phase(std::span<float> samples, std::uint32_t sample_rate) {
  if (samples.size() < 16 || sample_rate == 0) return;
  // The tangent compensates for the frequency warping of the bilinear transform, placing the
  // cutoff at 75 Hz at the given rate. The three feedforward terms sum to zero, which removes a
  // constant offset.
  const double k = std::tan(std::numbers::pi * 75.0 / static_cast<double>(sample_rate));
  const double norm = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
  const Biquad f{norm, -2.0 * norm, norm, 2.0 * (k * k - 1.0) * norm, (1.0 - std::numbers::sqrt2 * k + k * k) * norm};
  filter(samples, f);
  // Running over the reversed samples cancels the first pass's phase shift, and the last reversal
  // restores time order. Both passes attenuate, so the level at 75 Hz falls by about 6 dB, not 3.
  std::ranges::reverse(samples);
  filter(samples, f);
  std::ranges::reverse(samples);
}

}  // namespace kavrel::tts::voice_out
