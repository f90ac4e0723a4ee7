/*
 * Runs a speech detector over the new samples of a capture ring and keeps the outcome in a
 * SpeechGateEntry. read_ring copies counters and samples under the ring's lock, advance then works
 * on that copy with the lock released, and check_lag chains the two. The detector is either the
 * plain signal rule or a neural one that falls back to that rule, and new_detector picks between
 * them. The entry carries the state from one call to the next, so calls for one entry have to
 * follow one another.
 */
#include "engine/pipeline/intake/speech_gate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "core/log/log.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "engine/asr/vad/model_paths.h"
#include "engine/asr/vad/ten_vad.h"
#include "engine/asr/vad/vad.h"
#include "platform/paths/paths.h"

namespace kavrel::pipeline::intake {

// The intake reads the audio domain's rings, sources and devices throughout.
using namespace kavrel::audio;

namespace {

using Clock = CaptureRing::Clock;

// Samples to whole milliseconds at the capture rate.
std::chrono::milliseconds gate_samples_to_ms(std::uint64_t samples) {
  // Whole seconds and the remainder are converted apart, so multiplying by 1000 cannot overflow on
  // a large count. At 16 kHz, 9,620 samples give 0 s plus 9,620 * 1000 / 16,000 = 601 ms, rounded
  // down.
  return std::chrono::milliseconds(static_cast<std::int64_t>(samples / kCaptureRate * 1000 +
                                                             samples % kCaptureRate * 1000 / kCaptureRate));
}

// `at - d`, or nothing when the clock cannot represent it.
std::optional<Clock::time_point> gate_checked_sub(Clock::time_point at, std::chrono::milliseconds d) {
  // The limit is compared in milliseconds, because casting a huge d to the clock's own unit could
  // overflow.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  if (d > longest) return std::nullopt;
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (at < Clock::time_point::min() + step) return std::nullopt;
  return at - step;
}

class SignalDetector final : public SpeechDetector {
 public:
  bool process(std::span<const float, kGateWindow> window) override { return window_has_signal(window); }
  void reset() override {}
  std::string_view name() const override { return "signal"; }
};

class NeuralDetector final : public SpeechDetector {
 public:
  NeuralDetector(std::unique_ptr<asr::VoiceActivityDetector> vad, std::shared_ptr<const void> keep_alive)
      : keep_alive_(std::move(keep_alive)), vad_(std::move(vad)) {}

  // The detector itself drops the speech segments it queues; only its running
  // flag is the answer.
  bool process(std::span<const float, kGateWindow> window) override {
    // An empty result means the detector failed on this window; the next window goes to the
    // detector again.
    auto out = vad_->process(window);
    return out ? out->is_speech : window_has_signal(window);
  }
  void reset() override { vad_->reset(); }
  std::string_view name() const override { return "ten-vad"; }

 private:
  std::shared_ptr<const void> keep_alive_;  // declared first: outlives the detector
  std::unique_ptr<asr::VoiceActivityDetector> vad_;
};

// Atomic, because exchange lets exactly one caller see false even when several detectors are
// created at once.
std::atomic<bool> g_gate_fallback_logged{false};

}  // namespace

namespace speech_gate {

std::unique_ptr<SpeechDetector> signal_detector() { return std::make_unique<SignalDetector>(); }

std::unique_ptr<SpeechDetector> neural_detector(std::unique_ptr<asr::VoiceActivityDetector> vad,
                                                std::shared_ptr<const void> keep_alive) {
  return std::make_unique<NeuralDetector>(std::move(vad), std::move(keep_alive));
}

NeuralLoader ten_vad_loader(const platform::Paths& paths, std::shared_ptr<const inference::SherpaRuntime> runtime) {
  // The model path is worked out now, while paths is at hand; the model itself is loaded each time
  // the closure is called.
  return [model = asr::ten_vad_model_path(paths),
          runtime = std::move(runtime)]() -> std::expected<std::unique_ptr<SpeechDetector>, std::string> {
    if (!runtime || runtime->path.empty()) return std::unexpected(std::string{"sherpa-onnx is not loaded"});
    asr::VadSettings settings;
    settings.threshold = 0.5F;
    settings.min_speech_ms = 100;
    settings.min_silence_ms = 300;
    settings.max_speech_s = 15.0F;
    auto vad = asr::TenVad::load(runtime->vad, model, settings);
    if (!vad) return std::unexpected(vad.error().message());
    return neural_detector(std::move(*vad), runtime);
  };
}

std::unique_ptr<SpeechDetector> new_detector(const NeuralLoader& load, bool use_neural) {
  if (!use_neural) return signal_detector();
  // Starting as an error lets an empty loader end in the same fallback as one that fails or
  // returns null.
  std::expected<std::unique_ptr<SpeechDetector>, std::string> loaded =
      std::unexpected(std::string{"no speech detector model is configured"});
  if (load) loaded = load();
  if (loaded && *loaded) return std::move(*loaded);
  const std::string why = loaded ? std::string{"the loader returned no detector"} : loaded.error();
  if (!g_gate_fallback_logged.exchange(true)) {
    log::warn("[GATE] Speech detector unavailable ({}), any sound requests recognition", why);
  }
  return signal_detector();
}

std::uint64_t read_start(const SpeechGateEntry& entry, std::uint64_t oldest, std::uint64_t read, std::uint64_t total,
                         std::uint64_t epoch) noexcept {
  // With oldest 1,000 and total 5,000, position 3,000 is resumed, while 900 is no longer held and
  // gives way to the read position. A position equal to total is valid and means nothing new has
  // arrived.
  if (entry.position && entry.ring_epoch == epoch && *entry.position <= total && *entry.position >= oldest) {
    return *entry.position;
  }
  return std::min(read, total);
}

RingView read_ring(const SpeechGateEntry& entry, CaptureRing& ring, std::vector<float> buffer) {
  RingView view;
  view.samples = std::move(buffer);
  auto locked = ring.lock();
  view.total = locked.total();
  view.oldest = view.total - locked.len();
  // The cursor counts from the oldest held sample, so adding oldest makes it an absolute index
  // like the others.
  view.read = view.oldest + locked.cursor();
  view.epoch = locked.generation();
  view.start = locked.read_into(read_start(entry, view.oldest, view.read, view.total, view.epoch), kGateMaxCopy,
                                view.samples);
  return view;
}

void advance(SpeechGateEntry& entry, std::string_view label, const RingView& view, Clock::time_point now) {
  const bool same_epoch = entry.position && entry.ring_epoch == view.epoch;
  // On a first call, a new epoch or a jump, these windows do not follow on from the last ones
  // examined. Detector and pending speech are cleared, or speech would be joined across the gap.
  if (!(same_epoch && view.start == *entry.position)) {
    if (same_epoch && entry.speaking && *entry.position < view.oldest) {
      log::warn("[GATE] {}: fell {} ms behind the ring, its request in progress is dropped", label,
                gate_samples_to_ms(view.oldest - *entry.position).count());
    }
    if (entry.detector) entry.detector->reset();
    entry.voiced = false;
    entry.speaking = false;
    entry.speech_start_at.reset();
  }
  entry.ring_epoch = view.epoch;

  // A partial window waits for the next call. Of 1,300 samples, two windows cover 1,024 and the
  // other 276 are read again.
  const std::size_t windows = view.samples.size() / kGateWindow;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::uint64_t i = view.start + w * kGateWindow;
    const std::span<const float, kGateWindow> window(view.samples.data() + w * kGateWindow, kGateWindow);
    const std::uint64_t end = i + kGateWindow;
    // now stands for the newest sample. With total 20,000 and end 12,000, 8,000 samples follow, so
    // end_at is now - 500 ms.
    const Clock::time_point end_at =
        view.total >= end ? gate_checked_sub(now, gate_samples_to_ms(view.total - end)).value_or(now) : now;
    const bool voiced = entry.detector ? entry.detector->process(window) : window_has_signal(window);
    // speaking stays set, so a pause does not end the pending speech.
    if (!voiced) {
      entry.voiced = false;
      continue;
    }
    if (!entry.speaking) {
      entry.speaking = true;
      // Clamped to 0 so the unsigned subtraction cannot wrap, then to the oldest held sample. With
      // oldest 0, a window at 20,000 starts speech at 10,400 and one at 4,000 starts it at 0.
      entry.speech_start = std::max(i >= kGatePreRoll ? i - kGatePreRoll : 0, view.oldest);
      entry.speech_start_at = gate_checked_sub(end_at, std::chrono::milliseconds(600)).value_or(end_at);
    }
    entry.voiced = true;
    entry.last_voice_position = end;
    entry.last_voice_at = end_at;
  }
  // Set even when no whole window came, so a first call already fixes where the next one
  // continues.
  entry.position = view.start + windows * kGateWindow;
}

void check_lag(SpeechGateEntry& entry, std::string_view label, CaptureRing& ring, Clock::time_point now) {
  // The buffer moves into the view and back again below, which keeps its capacity for the next
  // tick.
  RingView view = read_ring(entry, ring, std::move(entry.samples));
  advance(entry, label, view, now);
  entry.samples = std::move(view.samples);
}

}  // namespace speech_gate
}  // namespace kavrel::pipeline::intake
