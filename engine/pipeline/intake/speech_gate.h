#pragma once
// The speech gate: the router's per-source watch for speech. Every tick it
// walks the samples a source's capture ring received since the last tick, in
// fixed windows of 512 samples, and records where pending speech began
// (0.6 s before its first voiced window, so recognition hears the first word
// whole) and when the source was last heard. It only reads the ring: the read
// position and the samples stay as they are for the lane that consumes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/capture_ring.h"

namespace kavrel::asr {
class VoiceActivityDetector;
}  // namespace kavrel::asr

namespace kavrel::inference {
struct SherpaRuntime;
}  // namespace kavrel::inference

namespace kavrel::platform {
struct Paths;
}

namespace kavrel::pipeline::intake {

inline constexpr std::size_t kGateWindow = 512;            // 32 ms at 16 kHz
inline constexpr std::uint64_t kGatePreRoll = 9'600;       // 0.6 s
inline constexpr std::size_t kGateMaxCopy = 32'768;        // samples examined per call at most

// Decides, one window of kGateWindow samples at a time, whether a source speaks.
class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual bool process(std::span<const float, kGateWindow> window) = 0;
  virtual void reset() = 0;
  virtual std::string_view name() const = 0;
};

struct SpeechGateEntry {
  std::optional<std::uint64_t> position;  // first ring index not yet examined; none before the first advance
  bool speaking = false;                  // pending speech the router has not consumed yet
  std::uint64_t speech_start = 0;         // ring index where the pending speech begins, pre-roll included
  std::optional<audio::CaptureRing::Clock::time_point> speech_start_at;
  audio::CaptureRing::Clock::time_point last_voice_at{};  // end of the latest voiced window
  std::unique_ptr<SpeechDetector> detector;
  std::uint64_t ring_epoch = 0;          // the ring's generation at the last advance
  std::uint64_t last_voice_position = 0;  // index just past the latest voiced window
  bool voiced = false;                    // the latest examined window was voiced
  std::vector<float> samples;             // read buffer every advance reuses (its content is stale)
};

namespace speech_gate {

// What one advance saw of the ring, taken under its lock.
struct RingView {
  std::uint64_t oldest = 0;  // index of the oldest held sample
  std::uint64_t read = 0;    // the ring's read position as an absolute index
  std::uint64_t total = 0;   // samples ever written
  std::uint64_t epoch = 0;
  std::uint64_t start = 0;   // index of samples[0]
  std::vector<float> samples;
};

// Loads the neural detector; error: why it cannot serve.
using NeuralLoader = std::function<std::expected<std::unique_ptr<SpeechDetector>, std::string>()>;

// The "signal" detector.
std::unique_ptr<SpeechDetector> signal_detector();

// The "ten-vad" detector over a loaded voice-activity detector. A window the
// detector fails on is judged by the signal rule. `keep_alive` is held as long
// as the detector (the library the detector calls into).
std::unique_ptr<SpeechDetector> neural_detector(std::unique_ptr<asr::VoiceActivityDetector> vad,
                                                std::shared_ptr<const void> keep_alive = {});

// Loads the TEN model under `paths` through `runtime` (null: sherpa-onnx is
// not loaded) with the gate's settings: threshold 0.5, speech at least 100 ms,
// silence at least 300 ms, speech at most 15 s.
NeuralLoader ten_vad_loader(const platform::Paths& paths, std::shared_ptr<const inference::SherpaRuntime> runtime);

// The detector of a new entry: the neural one when asked for and loadable,
// the "signal" one otherwise. The first load failure of the process is logged.
std::unique_ptr<SpeechDetector> new_detector(const NeuralLoader& load, bool use_neural);

// Where the next advance reads from (the entry's position while it is still
// valid for the ring, else the ring's read position), from the ring's counters.
std::uint64_t read_start(const SpeechGateEntry& entry, std::uint64_t oldest, std::uint64_t read, std::uint64_t total,
                         std::uint64_t epoch) noexcept;

// Takes the counters and up to kGateMaxCopy samples from read_start on, under
// the ring's lock (held for nothing else). The samples go into `buffer`, which
// becomes the view's: pass the previous view's back to read without allocating.
RingView read_ring(const SpeechGateEntry& entry, audio::CaptureRing& ring, std::vector<float> buffer = {});

// Moves the entry over what read_ring saw: notices a lost place, runs the
// detector on every whole window and marks speech. `label` names the source in
// the log.
void advance(SpeechGateEntry& entry, std::string_view label, const RingView& view,
             audio::CaptureRing::Clock::time_point now);

// read_ring, then advance: one tick of the gate for one source, reading into
// the entry's own buffer.
void check_lag(SpeechGateEntry& entry, std::string_view label, audio::CaptureRing& ring, audio::CaptureRing::Clock::time_point now);

}  // namespace speech_gate
}  // namespace kavrel::pipeline::intake
