#pragma once
// The audio device layer: the machine's input and output devices, their
// stream formats, the default devices, input and output streams with a
// real-time callback, and change notices. One interface, two implementations:
// PulseAudio (`pulse_host()`, which PipeWire also serves) and a scripted host
// for tests (`FakeHost`, fake_host.h).
//
// Real-time callbacks run on the layer's own thread. They must not block,
// allocate or log; the layer never holds one of its own locks while it calls
// them.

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

namespace kavrel::platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
// "i8", "i16", ..., "f64".
std::string_view format_name(SampleFormat format) noexcept;
// Bytes per sample; I24 is packed in 3 bytes.
std::size_t format_bytes(SampleFormat format) noexcept;

// One way a device can run: a channel count, a rate range and a sample format.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const ConfigRange&, const ConfigRange&) = default;
};

// The format a stream is opened with. `buffer_frames`: the wanted block size; none lets the layer choose.
struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
  std::optional<std::uint32_t> buffer_frames;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

struct LayerError {
  enum class Kind : std::uint8_t {
    BackendUnavailable,  // no sound server to talk to
    AccessDenied,        // the server refused this client
    DeviceNotAvailable,  // the device went away
    ConfigNotSupported,  // the device cannot run the asked format
    InvalidArgument,
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
};

// Interleaved samples of one block, in the stream's format.
struct InputBlock {
  const void* data = nullptr;
  std::size_t frames = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  // Microseconds on the layer's monotonic clock at which the block's first frame was captured.
  std::uint64_t capture_us = 0;
};

using InputCallback = std::function<void(const InputBlock& block)>;
// Fills `out` (interleaved f32, frames × channels) with the next block to play.
using OutputCallback = std::function<void(std::span<float> out, std::uint16_t channels)>;
// A stream failed (device gone, server gone); called at most once per failure, off the real-time thread.
using ErrorCallback = std::function<void(const LayerError& error)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops the stream; no callback runs after it returns
  virtual std::expected<void, LayerError> play() = 0;
  virtual std::expected<void, LayerError> pause() = 0;
  virtual const StreamConfig& config() const = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's stable identifier (the sound server's name for it).
  virtual std::string id() const = 0;
  // The name shown to users; the name rules of the capture code test this text.
  virtual std::string name() const = 0;
  // The monitor of an output device (what that output plays), offered as an input.
  virtual bool is_monitor() const = 0;
  virtual std::vector<ConfigRange> input_configs() const = 0;
  virtual std::vector<ConfigRange> output_configs() const = 0;
  virtual std::optional<StreamConfig> default_input_config() const = 0;
  virtual std::optional<StreamConfig> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(const StreamConfig& config,
                                                                                 InputCallback data,
                                                                                 ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(const StreamConfig& config,
                                                                                  OutputCallback data,
                                                                                  ErrorCallback error) = 0;
};

// What changed in the device list.
struct DeviceChange {
  enum class Kind : std::uint8_t { Added, Removed, Changed, DefaultsChanged };
  Kind kind = Kind::Changed;
  bool input = false;  // an input (source) rather than an output (sink)
  std::string id;      // empty for DefaultsChanged
};
using ChangeCallback = std::function<void(const DeviceChange& change)>;

// Keeps a change subscription alive; dropping it ends the notices.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

class Host {
 public:
  virtual ~Host() = default;
  // "pulseaudio" or "fake".
  virtual std::string_view name() const = 0;
  // Every device, inputs (monitors included) first, in the server's order.
  virtual std::expected<std::vector<std::shared_ptr<Device>>, LayerError> devices() = 0;
  virtual std::expected<std::vector<std::shared_ptr<Device>>, LayerError> input_devices() = 0;
  virtual std::expected<std::vector<std::shared_ptr<Device>>, LayerError> output_devices() = 0;
  // None when the server names no default (or there is no server).
  virtual std::shared_ptr<Device> default_input_device() = 0;
  virtual std::shared_ptr<Device> default_output_device() = 0;
  // The input that carries what the default output plays (the desktop audio), or none.
  virtual std::shared_ptr<Device> default_output_monitor() = 0;
  // Notices of device arrival, removal, change and default changes, on the layer's thread.
  virtual std::expected<std::unique_ptr<Subscription>, LayerError> subscribe(ChangeCallback callback) = 0;
};

// The process's PulseAudio host (connects lazily; a missing server shows as BackendUnavailable errors).
std::shared_ptr<Host> pulse_host();

// The host the engine uses: the one installed by `set_default_host` (tests), else `pulse_host()`.
std::shared_ptr<Host> default_host();
void set_default_host(std::shared_ptr<Host> host);

// Names of the engine's own PulseAudio devices.
inline constexpr std::string_view kCableSinkId = "kavrel_cable";               // the virtual cable's sink
inline constexpr std::string_view kCableSourceId = "kavrel_cable_mic";         // the virtual microphone
inline constexpr std::string_view kCableName = "Kavrel Virtual Audio Cable";   // its user-facing name
inline constexpr std::string_view kVoiceOutSinkId = "kavrel_voice_out";        // where voice out plays

}  // namespace kavrel::platform::audio
