#pragma once
// The microphone diagnosis: when the configured microphone hears nothing, it
// listens for a moment to up to four other physical inputs and, when one of
// them clearly carries speech, warns the host once with that device as the
// one to switch to ("mic-voice-elsewhere"). It never switches anything itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/devices/device_reconcile.h"

namespace kavrel::audio::devices {

struct MicFinding {
  std::string device;       // the configured microphone
  std::string alternative;  // the input that carries the voice
  bool alternative_is_default = false;
  friend bool operator==(const MicFinding&, const MicFinding&) = default;
};

// Shared by a probe's callback (writer) and its reader.
struct LevelMeter {
  // Bit pattern of a float: every callback ORs in its buffer's largest magnitude, so any sound
  // leaves a value at least that large.
  std::atomic<std::uint32_t> peak_bits{0};
  // 20 ms blocks whose RMS level was 0.01 or more.
  std::atomic<std::uint32_t> voiced_blocks{0};
  float peak() const noexcept;
};

// An input stream metering into its LevelMeter until dropped.
struct LevelProbe {
  std::unique_ptr<platform::audio::Stream> stream;
  std::shared_ptr<LevelMeter> meter;
};

using DiagnosisSleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kCandidateListen{1200};
inline constexpr std::size_t kMaxCandidates = 4;

// What the capture thread hands the diagnosis thread.
struct DiagnosisInputs {
  std::string device;
  bool enabled = true;
  std::shared_ptr<std::atomic<bool>> suppress;     // set: no notification
  std::shared_ptr<std::atomic<bool>> warned_once;
  std::shared_ptr<std::atomic<bool>> running;      // set by the caller before the thread starts
  std::shared_ptr<host::EventSink> sink;
};

namespace mic_diagnosis {

// A probe on the input device of exactly this name in its default input format (f32, f64,
// i8/i16/i32, u8/u16); none when it is not found, its format is not one of these, or the stream
// cannot be opened.
std::optional<LevelProbe> open_probe(platform::audio::Host& device_layer, const std::string& name);

// Listens to the configured device and the candidates; `sleep` waits while a candidate is heard.
std::optional<MicFinding> check(const DeviceView& devices, const std::string& device, bool enabled,
                                const DiagnosisSleep& sleep);

// Logs, counts and sends the "system-notification" of a finding.
void notify(host::EventSink* sink, const MicFinding& finding);

// The thread body: check, notify at most once per warned-once flag unless suppressed, clear running.
void run(const DeviceView& devices, const DiagnosisInputs& inputs, const DiagnosisSleep& sleep);

}  // namespace mic_diagnosis

}  // namespace kavrel::audio::devices
