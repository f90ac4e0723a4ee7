/*
 * Cuts incoming chunks into whole detector windows and turns each window's probability into an
 * open or shut verdict. `process` completes the stored partial window first, judges the full
 * windows in order and keeps the remainder for the next call. `judge` moves the counters, all in
 * samples, and sets the flag that `process` reports.
 */
#include "engine/asr/vad/voice_gate.h"

#include <algorithm>

#include "engine/asr/vad/energy_filter.h"

namespace kavrel::asr {

VoiceGate::VoiceGate(std::unique_ptr<VoiceActivityDetector> detector, const VadSettings& settings)
    : detector_(std::move(detector)),
      onset_(settings.threshold),
      release_(std::max(settings.threshold - kReleaseMargin, 0.0F)),
      onset_samples_(std::uint64_t{settings.min_speech_ms} * kVadSampleRate / 1000) {
  partial_.reserve(detector_->window_size());
}

std::expected<void, AsrError> VoiceGate::judge(std::span<const float> window) {
  auto out = detector_->process(window);
  if (!out) return std::unexpected(std::move(out.error()));
  // A NaN probability compares false everywhere: silence.
  const float p = out->probability;
  probability_ = p;
  // 64 ms are 1024 samples. With windows of 256, four windows below the release threshold use up
  // the tail and the fifth shuts the gate.
  constexpr std::uint64_t kTail = std::uint64_t{kTailMs} * kVadSampleRate / 1000;
  if (open_) {
    if (p >= release_) {
      tail_left_ = kTail;
    } else if (tail_left_ >= window.size()) {
      tail_left_ -= window.size();
    } else {
      open_ = false;
      candidate_ = 0;
    }
  } else if (p >= onset_) {
    candidate_ += window.size();
    open_ = candidate_ >= onset_samples_;
    tail_left_ = kTail;
  } else {
    candidate_ = 0;
  }
  // Quiet: shut, no onset under way, and the level below the quiet level (a NaN level is not quiet).
  constexpr std::uint64_t kRest = std::uint64_t{kRestMs} * kVadSampleRate / 1000;
  if (open_ || candidate_ > 0 || !(rms_level(window) < kQuietLevel)) {
    // 256 ms are 4096 samples, or 16 windows of 256. Once the count gets there it stays, so the
    // detector is not reset again until a window that is not quiet sets it to 0.
    quiet_ = 0;
  } else if (quiet_ < kRest && (quiet_ += window.size()) >= kRest) {
    detector_->reset();
  }
  return {};
}

std::expected<VadOutput, AsrError> VoiceGate::process(std::span<const float> samples) {
  ++calls_;
  const std::size_t window = std::max<std::size_t>(1, detector_->window_size());
  if (!partial_.empty()) {
    const std::size_t take = std::min(window - partial_.size(), samples.size());
    partial_.insert(partial_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (partial_.size() == window) {
      // The buffer is emptied before the error is looked at, so a failed window is not judged
      // again.
      auto judged = judge(partial_);
      partial_.clear();
      if (!judged) return std::unexpected(std::move(judged.error()));
    }
  }
  while (samples.size() >= window) {
    if (auto judged = judge(samples.first(window)); !judged) return std::unexpected(std::move(judged.error()));
    samples = samples.subspan(window);
  }
  partial_.insert(partial_.end(), samples.begin(), samples.end());
  return VadOutput{calls_, probability_, open_};
}

void VoiceGate::reset() {
  detector_->reset();
  partial_.clear();
  calls_ = 0;
  probability_ = 0.0F;
  candidate_ = 0;
  tail_left_ = 0;
  quiet_ = 0;
  open_ = false;
}

}  // namespace kavrel::asr
