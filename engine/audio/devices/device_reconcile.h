#pragma once
// Keeps the session's microphone capture on the right input device: falls
// back to the default input when the chosen device goes away and returns to
// it when it is back, reopens a dead stream with a growing back-off, and tells
// the host when the microphone is unavailable, restored, or landed on a
// system-audio monitor. Runs on the capture thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value_fwd.h"
#include "platform/audio/audio_host.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::audio::devices {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The capture code's name rule: a device name → "monitor", "virtual_cable", "physical" or the
// kind of the engine's own cable.
using DeviceKindFn = std::function<std::string(std::string_view name)>;
inline constexpr std::string_view kKindMonitor = "monitor";
inline constexpr std::string_view kKindPhysical = "physical";

// The devices as the reconcile and the diagnosis see them.
struct DeviceView {
  std::shared_ptr<platform::audio::Host> device_layer;
  DeviceKindFn kind_of;
};

// A failed microphone switch: the capture error's display text and its reason code.
struct SwitchFailure {
  std::string reason;
  std::string message;
};

// What the reconcile needs of the capture: its shared status and the switch.
class MicCapture {
 public:
  virtual ~MicCapture() = default;
  virtual bool mic_down() const = 0;
  virtual bool desktop_down() const = 0;
  // The microphone capture is on a system-audio monitor.
  virtual bool mic_on_monitor() const = 0;
  // The device the microphone capture uses now (a copy taken under its lock).
  virtual std::optional<std::string> mic_device() const = 0;
  // None: the default input. On failure the previous microphone keeps running.
  virtual std::expected<void, SwitchFailure> switch_microphone(const std::optional<std::string>& name) = 0;
};

struct SuggestedDevice {
  std::string name;
  bool is_default = false;
  friend bool operator==(const SuggestedDevice&, const SuggestedDevice&) = default;
};

// {"isDefault", "name"}, or null for none.
json::Value to_json(const std::optional<SuggestedDevice>& suggestion);

struct ReconcileState {
  std::optional<std::string> unreachable_target;
  std::optional<Instant> retry_at;
  std::uint64_t failures = 0;
  bool was_down = false;
  bool mic_down_seen = false;
  bool desktop_down_seen = false;
  std::optional<Instant> next_check;
  bool mic_lane_on = false;
  bool desktop_lane_on = false;
  std::optional<std::pair<std::string, Instant>> last_restored;
  std::optional<std::string> last_monitor_warning;
};

inline constexpr std::chrono::seconds kCheckInterval{5};
// How soon a lane is looked at again while the sound server cannot be reached.
inline constexpr std::chrono::seconds kServerGoneCheck{1};
inline constexpr std::chrono::milliseconds kAfterDeviceChange{600};

// The back-off after the n-th consecutive failure (n from 0): 1 s, 3 s, 10 s, then 30 s.
std::chrono::seconds retry_delay(std::uint64_t failures_before) noexcept;

namespace device_reconcile {

// One pass; acts only when the next check is due. `sink` may be null (no events).
void reconcile(ReconcileState& state, MicCapture& capture, const DeviceView& devices,
               const std::optional<std::string>& requested_mic, const std::optional<std::string>& requested_desktop,
               host::EventSink* sink, Instant now = Clock::now());

// The devices changed: forget the unreachable target and check again no later than `recheck_by`
// (the capture thread passes now + kAfterDeviceChange).
void devices_changed(ReconcileState& state, Instant recheck_by);

// A switch the user asked for succeeded: forget the unreachable target and the failures.
void switch_succeeded(ReconcileState& state);

// Emits "audio-stream-unavailable" {"message", "reason", "stream", "suggested"}; nothing without a sink.
void report_unavailable(host::EventSink* sink, const DeviceView& devices, std::string_view stream,
                        std::string_view reason, std::string_view message);

// The default input when it is physical and not `avoid` (ASCII case ignored), else the first
// physical input that is not `avoid`, else none.
std::optional<SuggestedDevice> suggest_microphone(const DeviceView& devices,
                                                  const std::optional<std::string>& avoid);

// suggest_microphone(none) for "mic" with "self_loop" or "no_microphone"; none otherwise.
std::optional<SuggestedDevice> suggest_for_reason(const DeviceView& devices, std::string_view stream,
                                                  std::string_view reason);

bool should_report_restored(ReconcileState& state, const std::optional<std::string>& device, bool was_down,
                            Instant now);
bool should_warn_monitor(ReconcileState& state, const std::optional<std::string>& device);

}  // namespace device_reconcile

}  // namespace kavrel::audio::devices
