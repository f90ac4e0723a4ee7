#pragma once
// Device capture of a session: the capture handle shared by the audio thread,
// the router and the device operations; the commands posted to the audio
// thread; the errors of every capture operation; the device-name rules that
// refuse system-audio monitors and our own virtual cable as microphones; and
// the start, switch and stop of the microphone and the desktop.
//
// Devices are reached only through platform::audio::Host, so every function
// here runs on the scripted device layer in tests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/runtime/channel.h"
#include "engine/audio/audio_sources.h"
#include "engine/audio/capture_ring.h"
#include "platform/audio/audio_host.h"

namespace kavrel::audio::capture {

// ---------------------------------------------------------------- errors

struct CaptureError {
  enum class Kind : std::uint8_t {
    InitFailed,
    StreamStart,
    MicrophoneAccessDenied,
    DeviceNotFound,
    DefaultInputIsMonitor,
    OwnVirtualMicrophone,
    OwnVirtualOutput,
    UnsupportedSampleFormat,
    Resampling,
    DeviceLayer,
    NotSupported,
  };
  Kind kind = Kind::DeviceNotFound;
  // The error's text, or the device's name for the three refusals.
  std::string detail;
  // For UnsupportedSampleFormat.
  platform::audio::SampleFormat format = platform::audio::SampleFormat::F32;

  // The text shown to users and written to the log.
  std::string message() const;

  static CaptureError init_failed(std::string text) { return {Kind::InitFailed, std::move(text)}; }
  static CaptureError stream_start(std::string text) { return {Kind::StreamStart, std::move(text)}; }
  static CaptureError access_denied() { return {Kind::MicrophoneAccessDenied, {}}; }
  static CaptureError not_found() { return {Kind::DeviceNotFound, {}}; }
  static CaptureError default_is_monitor(std::string name) { return {Kind::DefaultInputIsMonitor, std::move(name)}; }
  static CaptureError own_virtual_mic(std::string name) { return {Kind::OwnVirtualMicrophone, std::move(name)}; }
  static CaptureError own_virtual_output(std::string name) { return {Kind::OwnVirtualOutput, std::move(name)}; }
  static CaptureError unsupported_format(platform::audio::SampleFormat f) {
    return {Kind::UnsupportedSampleFormat, {}, f};
  }
  static CaptureError resampling(std::string text) { return {Kind::Resampling, std::move(text)}; }
  static CaptureError device_layer(std::string text) { return {Kind::DeviceLayer, std::move(text)}; }
  static CaptureError not_supported(std::string text) { return {Kind::NotSupported, std::move(text)}; }
};

// The prefix of a DeviceLayer error's text.
inline constexpr std::string_view kDeviceLayerPrefix = "Audio device layer error: ";
// Why a desktop device cannot be chosen: desktop audio is the default output's monitor.
inline constexpr std::string_view kDesktopSwitchNotSupported =
    "Desktop audio device switching not supported on this platform";

// A StreamStart whose text tells of refused access becomes MicrophoneAccessDenied;
// anything else is returned unchanged.
CaptureError refine_access_denied(CaptureError error);
// StreamStart with the layer's text; a server that refused this client says so
// in the text even when its own message does not, so the access tests see it.
CaptureError stream_start_error(const platform::audio::LayerError& error);
// Why there is no default device: the device layer's error when it cannot list its devices
// (the sound server is unreachable, or refused this client), else DeviceNotFound.
CaptureError missing_default_device(platform::audio::Host& device_layer, bool input);
// Whether a text tells of refused access ("0x80070005", or "access is denied" /
// "access denied" in any ASCII letter case).
bool mentions_access_denied(std::string_view text);

// ---------------------------------------------------------------- device names

// Whether the name marks a device that records what the system plays
// ("Stereo Mix", "Monitor of ...", and their translations).
bool is_system_audio_monitor(std::string_view name);
// Whether the name is our own virtual cable's.
bool is_own_virtual_mic(std::string_view name);
// "kavrel-cable", "monitor", "virtual-cable" or "physical", tested in that order.
std::string_view is_virtual_or_loopback_device(std::string_view name);
// The name with every character lower-cased (malformed bytes kept as they are).
std::string lower_name(std::string_view name);

// ---------------------------------------------------------------- commands

struct SwitchDesktopDevice { std::optional<std::string> device; };
struct SwitchMicDevice { std::optional<std::string> device; };
struct RewireCapture { std::uint32_t game_pid = 0; };
struct RebuildDesktopCapture { bool flag = false; };
struct FallBackToDeviceLoopback {};
struct DesktopOutputSilent {
  std::string device;  // the application or device that plays
  bool is_default = false;
};
// Diagnose a microphone that delivers digital silence (the diagnosis runs its check).
struct DiagnoseSilentMicrophone {};
// Diagnose for the capture health's other verdicts (the diagnosis only probes).
struct DiagnoseMicrophone {};

using AudioCommand = std::variant<SwitchDesktopDevice, SwitchMicDevice, RewireCapture, RebuildDesktopCapture,
                                  FallBackToDeviceLoopback, DesktopOutputSilent, DiagnoseSilentMicrophone,
                                  DiagnoseMicrophone>;
using CommandSender = runtime::UnboundedSender<AudioCommand>;

// ---------------------------------------------------------------- the handle

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// An optional text behind its own mutex.
class SharedText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> value_;
};

// The slot of the command channel's sending end.
struct CommandSlot {
  std::mutex m;
  std::optional<CommandSender> sender;
};

// Samples of the microphone ring (30 s at 16 kHz).
inline constexpr std::size_t kMicRingSamples = 480'000;

// Every field is shared: a copy of the handle shares all state.
struct AudioCaptureHandle {
  std::shared_ptr<CaptureRing> mic_ring;
  std::shared_ptr<CaptureRing> desktop_ring;  // the desktop source's ring
  std::shared_ptr<AudioSources> sources;
  SharedFlag mic_active;            // microphone capture running
  SharedFlag mic_stream_error;      // the microphone stream failed (set by its error callback)
  SharedFlag desktop_stream_error;  // the desktop stream failed (set by its error callback)
  std::shared_ptr<SharedText> mic_device_name;
  std::shared_ptr<SharedText> output_device_name;  // the desktop device, cleared at stop
  SharedFlag mic_is_monitor;        // the microphone's name marks a system-audio monitor
  // Further capture states, given their meaning by the audio thread and capture health.
  SharedFlag flag_d;
  SharedFlag flag_e;
  SharedFlag flag_f;
  std::shared_ptr<SharedText> capture_label;
  std::shared_ptr<CommandSlot> command_sender;

  // Posts one command; "Audio command channel not initialized" before the audio
  // thread installed its sender, "Failed to send command: ..." once it is gone.
  std::expected<void, std::string> send_command(AudioCommand command) const;
  std::expected<void, std::string> request_mic_switch(std::optional<std::string> device) const;
  std::expected<void, std::string> request_desktop_switch(std::optional<std::string> device) const;
  // Replaces the sending end (releasing the previous one).
  void set_command_sender(CommandSender sender) const;

  std::optional<std::string> current_mic_device_name() const { return mic_device_name->get(); }
  // Sets mic_is_monitor from the name's rules (false for none), then the name.
  void set_mic_device_name(std::optional<std::string> name) const;

  // Move the read position of the microphone ring (or of every desktop source's
  // ring) to its end; return the backlog samples skipped.
  std::uint64_t skip_mic_backlog() const;
  std::uint64_t skip_desktop_backlog() const;
};

// A new handle: empty rings (the microphone's storage allocated in full), the
// sources, every flag false, every text none, no command sender.
AudioCaptureHandle new_stream_buffers();

// ---------------------------------------------------------------- the streams

// Receives every microphone block before down-mixing and resampling: interleaved
// f32 samples, their count, the channel count and the device rate. Called on
// the device layer's real-time thread.
using MicTap = void (*)(const float* samples, std::size_t count, std::uint16_t channels, std::uint32_t rate);

class DesktopCapture;  // desktop_capture.h

// Owned by the audio thread.
struct CaptureStreams {
  std::shared_ptr<platform::audio::Host> device_layer;
  AudioCaptureHandle handle;
  std::unique_ptr<DesktopCapture> desktop_capture;
  MicTap mic_tap = nullptr;
  std::unique_ptr<platform::audio::Stream> mic_stream;
  std::unique_ptr<platform::audio::Stream> aux_stream;

  CaptureStreams(std::shared_ptr<platform::audio::Host> device_layer, AudioCaptureHandle handle);
  ~CaptureStreams();
  CaptureStreams(CaptureStreams&&) noexcept;
  CaptureStreams& operator=(CaptureStreams&&) noexcept;
};

// The first input device (with at least one input configuration) whose name
// equals `name` byte for byte.
std::expected<std::shared_ptr<platform::audio::Device>, CaptureError> find_input_device(
    platform::audio::Host& device_layer, std::string_view name);

// The device's name for logs and events, "default" for none.
std::string device_or_default(const std::optional<std::string>& device);

// Opens the named input (none: the default input) as the microphone.
std::expected<void, CaptureError> start_microphone(CaptureStreams& streams, const std::optional<std::string>& device);
// Refuses a missing or refused device keeping the running stream; otherwise
// stops the current stream and starts the new one.
std::expected<void, CaptureError> switch_microphone(CaptureStreams& streams, const std::optional<std::string>& device);

// Desktop audio: the monitor of the default output, never our own cable or voice out.
std::expected<void, CaptureError> start_desktop(CaptureStreams& streams);
// Not supported on this platform: logs a warning and changes nothing.
std::expected<void, CaptureError> switch_desktop_device(CaptureStreams& streams,
                                                        const std::optional<std::string>& device);

// Stops and releases every stream and clears the running flag and the names.
void stop(CaptureStreams& streams);

}  // namespace kavrel::audio::capture
