#pragma once
// A session's device capture: starts the audio capture thread over the device
// layer with the device services, waits for its start result and hands back
// the capture handle with an owner that keeps the thread alive. Releasing the
// owner stops the thread and waits for it to end.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/capture/audio_thread.h"
#include "engine/host/event_sink.h"
#include "platform/audio/audio_host.h"

namespace kavrel::audio::devices {

struct SessionCaptureRequest {
  bool mic = false;
  bool desktop = false;
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  // Receives every microphone block on the device's thread (capture::MicTap); none: no tap.
  capture::MicTap mic_tap = nullptr;
};

struct SessionCapture {
  capture::AudioCaptureHandle handle;
  bool mic_running = false;
  bool desktop_running = false;
  // Set to stop the capture thread; releasing `owner` sets it too.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<void> owner;
};

// How long a start waits for the capture thread's result before giving up on it.
inline constexpr std::chrono::seconds kCaptureStartWait{10};

// Starts the "audio-capture" thread. The error is the thread's start error, or a
// text saying the capture did not answer within `wait` (the thread is then told
// to stop and is left to end on its own).
std::expected<SessionCapture, std::string> start_session_capture(
    const SessionCaptureRequest& request, std::shared_ptr<host::EventSink> events,
    std::shared_ptr<platform::audio::Host> device_layer, std::chrono::milliseconds wait = kCaptureStartWait);

}  // namespace kavrel::audio::devices
