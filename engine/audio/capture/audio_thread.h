#pragma once
// The body of the thread that owns a session's device capture. It opens the
// microphone and the desktop as the session asks, hands the capture handle
// back (or the reason nothing could start), then every 100 ms answers the
// commands posted through the handle, keeps the capture in step with the
// system's devices through device reconcile, and stops when told. Every
// problem a user should see becomes a host event.
//
// Device reconcile, the suggested replacement devices and the microphone
// diagnosis belong to the device side; the thread takes them as services.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/audio/capture/capture.h"
#include "engine/host/event_sink.h"

namespace kavrel::audio::capture {

enum class CaptureStream : std::uint8_t { Mic, Desktop };

// The devices the session asked for; a switch command replaces one.
struct DevicePreferences {
  std::optional<std::string> mic;
  std::optional<std::string> desktop;
};

// Device reconcile as the audio thread drives it.
class DeviceReconcile {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~DeviceReconcile() = default;
  // The device list changed: forget the unreachable targets of both streams
  // and check again no later than `recheck_by`.
  virtual void on_device_change(Clock::time_point recheck_by) = 0;
  // One pass; it acts only when a check is due.
  virtual void run(CaptureStreams& streams, const DevicePreferences& preferences, host::EventSink* emitter,
                   Clock::time_point now) = 0;
  // A requested switch of the stream failed (true) or succeeded (false).
  virtual void switch_result(CaptureStream stream, bool failed) = 0;
};

// What one microphone diagnosis gets; `running` is cleared when its body returns.
struct MicDiagnosis {
  std::string device;
  std::shared_ptr<std::atomic<bool>> warned;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<host::EventSink> emitter;
  bool check_enabled = true;
};

struct AudioThreadServices {
  // Builds the reconcile state: streams not failed, lanes on as started, first check at `first_check`.
  std::function<std::unique_ptr<DeviceReconcile>(bool mic_running, bool desktop_running,
                                                 DeviceReconcile::Clock::time_point first_check)>
      make_reconcile;
  // The device to suggest for a stream's failure reason (null when none).
  std::function<json::Value(std::string_view stream, std::string_view reason)> suggest_for_reason;
  // The microphone to suggest instead of a monitor (null when none).
  std::function<json::Value()> suggest_microphone;
  // The body of the "mic-diagnosis" thread.
  std::function<void(const MicDiagnosis&)> diagnose;
};

struct StartResult {
  AudioCaptureHandle handle;
  bool mic_running = false;
  bool desktop_running = false;
};
using StartReply = std::expected<StartResult, std::string>;

struct AudioThreadInput {
  // Receives the one start result; false when nobody listens any more.
  std::function<bool(StartReply)> reply;
  bool mic_enabled = true;
  bool desktop_enabled = true;
  DevicePreferences preferences;
  std::shared_ptr<host::EventSink> emitter;  // none: no events
  std::shared_ptr<std::atomic<bool>> stop;
  // The device layer (the session passes platform::audio::default_host()).
  std::shared_ptr<platform::audio::Host> device_layer;
  MicTap mic_tap = nullptr;
  AudioThreadServices services;
  // The loop's sleep when no command waits.
  std::chrono::milliseconds tick{100};
};

// "access_denied", "no_microphone", "self_loop" or "error".
std::string_view capture_failure_reason(const CaptureError& error);

// Runs the thread's body on the calling thread; returns when it ends.
void run_audio_thread(AudioThreadInput input);

}  // namespace kavrel::audio::capture
