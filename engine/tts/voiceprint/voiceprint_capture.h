#pragma once
// Samples of the user's own voice for voice learning. The raw microphone is
// watched by the TEN voice-activity detector on a thread of its own
// ("voiceprint-vad") and cut into speech segments; a segment is kept only when
// the recogniser reports a final of the microphone that ended close to it and
// is not much longer than the segment. A kept segment that is not clipped goes,
// resampled to 24 kHz, to the enrolment sink of the synthesis service. Nothing
// is gathered while learning is not wanted, while the microphone is muted or
// its input held ("audio.suppress_input"), or while voice out is speaking.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/asr/vad/vad.h"
#include "engine/tts/voiceprint/mic_mixdown.h"
#include "platform/paths/paths.h"

namespace kavrel::inference {
struct SherpaVadApi;
}

namespace kavrel::tts {

namespace voiceprint_capture {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kTick{30};
inline constexpr std::uint32_t kDetectorRate = 16000;
inline constexpr std::size_t kDetectorWindow = 256;
inline constexpr std::chrono::seconds kMaxAge{10};
inline constexpr std::chrono::seconds kPairBefore{6};  // a segment may end this long before its final
inline constexpr std::chrono::seconds kPairAfter{3};   // ... or this long after it
inline constexpr float kMinShareOfFinal = 0.4F;        // of the final's length the segment must last
inline constexpr float kClipLevel = 0.99F;
inline constexpr std::size_t kMaxClipped = 2;
inline constexpr std::uint32_t kOutputRate = 24000;
inline constexpr float kPreRollSeconds = 0.4F;
inline constexpr std::uint32_t kSegmentCapSeconds = 20;

// The detector's settings: threshold 0.5, silence 0.4 s, speech 0.1 s to 15 s.
asr::VadSettings detector_settings();

// A detector made on the capture's thread, or why none could be made.
using DetectorFactory = std::function<std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string>()>;

// The TEN detector with detector_settings() over the bound sherpa-onnx library
// (which must outlive every detector) and the model file `model` names when the
// detector is made (the "vad" resource may be installed after start-up).
DetectorFactory ten_vad_factory(const inference::SherpaVadApi& api, std::function<std::filesystem::path()> model);
// The same with the TEN model of the "vad" resource under `paths`.
DetectorFactory ten_vad_factory(const inference::SherpaVadApi& api, platform::Paths paths);

struct Segment {
  std::vector<float> samples;  // mono at sample_rate
  Clock::time_point end;
  std::uint32_t sample_rate = 0;
};

struct Final {
  Clock::time_point time;
  float length_s = 0.0F;
};

// Closed speech segments and recognised finals waiting for each other. Both
// lists forget entries 10 s old when a new one comes.
class Pairing {
 public:
  void add_segment(Segment segment, Clock::time_point now);
  void add_final(float length_s, Clock::time_point now);
  // The newest final with the newest segment that ended from 6 s before to 3 s
  // after it and lasts at least 0.4 of it; both leave their lists.
  std::optional<Segment> take_match();
  void clear();
  [[nodiscard]] std::size_t segment_count() const;
  [[nodiscard]] std::size_t final_count() const;

 private:
  mutable std::mutex finals_mutex_;  // taken before segments_mutex_
  std::deque<Final> finals_;
  mutable std::mutex segments_mutex_;
  std::deque<Segment> segments_;
};

// Cuts speech segments out of microphone blocks at the device rate, given the
// detector's answer after each block: a segment starts with the last 0.4 s
// before speech and closes with the first block without speech, or with the
// block that brings it to 20 s.
class SegmentCutter {
 public:
  // The segment this block closes, if any.
  std::optional<std::vector<float>> feed(std::span<const float> block, std::uint32_t rate, bool speaking);
  // Drops the segment being cut and the pre-roll.
  void reset();
  [[nodiscard]] bool cutting() const noexcept { return current_.has_value(); }
  [[nodiscard]] std::size_t pre_roll_size() const noexcept { return pre_roll_.size(); }

 private:
  std::vector<float> pre_roll_;
  std::optional<std::vector<float>> current_;
};

// The samples of a paired segment as the enrolment sink takes them (24 kHz), or
// nothing when it holds three or more clipped samples or cannot be resampled
// (each logged).
std::optional<std::vector<float>> prepare_for_enrolment(const Segment& segment);

}  // namespace voiceprint_capture

class VoiceprintCapture {
 public:
  using Gate = std::function<bool()>;
  using Sink = std::function<void(std::span<const float> samples_24k)>;

  // The process's capture, made on first use and never destroyed; its worker is
  // stopped when the process exits (before the statics it reads are gone).
  static VoiceprintCapture& instance();

  // A capture of its own (tests); its worker stops and is joined when it goes.
  VoiceprintCapture();
  ~VoiceprintCapture();
  VoiceprintCapture(const VoiceprintCapture&) = delete;
  VoiceprintCapture& operator=(const VoiceprintCapture&) = delete;

  // Each can be set once; a later call keeps the first and returns false.
  // Until the gate is set, learning counts as not wanted.
  bool set_gate(Gate gate);
  bool set_sink(Sink sink);
  // Where the detector comes from; unset, the worker reports it unavailable.
  bool set_detector_factory(voiceprint_capture::DetectorFactory factory);
  // The voice-out readings: the engine's microphone mute, and until when (ms since
  // the Unix epoch, 0 for none) synthesized speech is audible. Unset: never muted, no speech.
  bool set_voice_out_readings(std::function<bool()> mic_muted, std::function<std::uint64_t()> playback_end_ms);

  // A block of raw microphone audio: `frame_count` interleaved frames of
  // `channels` 32-bit floats at `sample_rate` (the audio callback's thread).
  void push_audio(std::span<const float> interleaved, std::size_t frame_count, std::size_t channels,
                  std::uint32_t sample_rate);
  // A final of the microphone stream, with the seconds of audio it covers.
  void push_final(float length_s);

  // Ends the worker and waits for it (the capture stays usable but gathers nothing more).
  void stop();

  [[nodiscard]] bool worker_started() const noexcept { return worker_started_.load(); }
  // Samples waiting for the worker's next tick.
  [[nodiscard]] std::size_t buffered_samples() const;
  [[nodiscard]] const voiceprint_capture::Pairing& pairing() const noexcept { return pairing_; }

 private:
  struct WorkerState;
  bool learning_wanted() const;
  void start_worker();
  void vad_worker();
  bool tick(WorkerState& state);  // false once asked to stop
  void drop_everything(WorkerState& state);
  void close_segment(std::vector<float> samples, std::uint32_t rate);
  void try_match();

  template <typename T>
  struct Once {
    std::once_flag flag;
    std::atomic<bool> ready{false};
    T value;
    bool set(T v);
    const T* get() const { return ready.load(std::memory_order_acquire) ? &value : nullptr; }
  };

  Once<Gate> gate_;
  Once<Sink> sink_;
  Once<voiceprint_capture::DetectorFactory> detector_factory_;
  Once<std::function<bool()>> mic_muted_;
  Once<std::function<std::uint64_t()>> playback_end_;

  mutable std::mutex buffer_mutex_;
  std::vector<float> buffer_;
  std::uint32_t buffer_rate_ = 0;
  bool buffer_reset_ = false;
  voice_out::ChannelPicker picker_;

  voiceprint_capture::Pairing pairing_;

  std::once_flag worker_once_;
  std::atomic<bool> worker_started_{false};
  std::atomic<bool> worker_failed_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool process_wide_ = false;
  std::atomic<bool> stopped_{false};
  std::thread worker_;
};

}  // namespace kavrel::tts
