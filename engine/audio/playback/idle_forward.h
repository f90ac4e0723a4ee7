#pragma once
// Idle microphone forwarding: outside translation sessions the user's
// microphone is copied to the virtual cable, so the game's voice chat keeps
// hearing the user. A supervisor decides every 250 ms whether a forwarding
// stream should be open, opens it on the right microphone, reopens it when
// the microphone endpoint changes or the stream fails, and closes it while a
// session runs or voice out is playing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kavrel::audio::idle_forward {

// The microphone chosen in the settings, shared with the capture side.
struct ConfiguredMicrophone {
  mutable std::shared_mutex m;
  std::optional<std::string> name;
};

// True while a translation session runs.
struct SessionActive {
  mutable std::shared_mutex m;
  bool active = false;
};

// What the voice-out service shares with the forwarder; read without locks.
struct VoiceOutState {
  std::atomic<std::uint64_t> last_output_ms{0};  // last output to the virtual microphone (Unix ms), 0: never
  // Forwarding is allowed only while both switches are non-zero.
  std::atomic<std::uint32_t> forward_switch{1};
  std::atomic<bool> forward_enabled{true};
  // Set: the forwarding thread is not started at all.
  std::atomic<bool> forward_off{false};
  // Set by the forwarder while its stream is open (the forwarder's own report, written through its
  // read-only view): voice out's passthrough forwards nothing meanwhile, so the microphone never
  // reaches the cable twice.
  mutable std::atomic<bool> forwarding{false};
};

// An open forwarding stream: the microphone's samples going to the virtual cable.
// Destroying it closes both ends.
class ForwardStream {
 public:
  virtual ~ForwardStream() = default;
  // Set by the stream's error handler.
  virtual bool failed() const = 0;
  // The name of the microphone it opened, when known.
  virtual std::optional<std::string> device_name() const = 0;
};

// Opens forwarding on the named microphone (none: the default one).
using MicrophoneOpener =
    std::function<std::expected<std::unique_ptr<ForwardStream>, std::string>(const std::optional<std::string>& name)>;

// The microphone a pass aims at: the configured name when it is among `input_names`, else
// the default input's name (none without a default).
std::optional<std::string> endpoint(const std::vector<std::string>& input_names,
                                    const std::optional<std::string>& configured,
                                    const std::optional<std::string>& default_input);

// The names of the device layer's inputs that can be microphones (monitors and the cable left out), and the
// default input's name.
std::vector<std::string> input_device_names(platform::audio::Host& device_layer);
std::optional<std::string> default_input_name(platform::audio::Host& device_layer);

struct SupervisorDeps {
  std::shared_ptr<platform::audio::Host> device_layer;  // device lists, the default input, change notices
  std::shared_ptr<const ConfiguredMicrophone> microphone;
  std::shared_ptr<const SessionActive> session;
  std::shared_ptr<const VoiceOutState> voice_out;
  MicrophoneOpener open;
  std::function<std::chrono::milliseconds()> monotonic;  // default: the steady clock
  std::function<std::uint64_t()> wall_ms;                // default: Unix milliseconds
};

class Supervisor {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{250};
  static constexpr std::chrono::milliseconds kRetryDelay{5000};
  static constexpr std::chrono::milliseconds kVoiceOutHold{1500};
  static constexpr std::uint64_t kVoiceOutRecentMs = 300;

  // Subscribes to the device layer's change notices.
  explicit Supervisor(SupervisorDeps deps);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One pass of the loop, without its sleep.
  void pass();
  bool forwarding() const { return stream_ != nullptr; }

 private:
  struct Notices;
  // The endpoint for `configured`, with the input names it was chosen from.
  std::optional<std::string> endpoint_now(const std::optional<std::string>& configured,
                                          std::vector<std::string>& names);
  void close_stream(bool failed, bool endpoint_changed, bool voice_active, std::chrono::milliseconds now);

  SupervisorDeps deps_;
  std::shared_ptr<Notices> notices_;
  std::unique_ptr<platform::audio::Subscription> subscription_;
  std::unique_ptr<ForwardStream> stream_;
  std::optional<std::string> endpoint_at_open_;
  std::optional<std::string> configured_at_open_;
  std::chrono::milliseconds opened_at_;
  std::chrono::milliseconds retry_at_;
  std::optional<std::chrono::milliseconds> voice_out_hold_;
  bool open_failed_ = false;
};

// The loop of the "vmic-forward" thread: a pass every 250 ms until `stop` is requested
// (the engine never requests it; the thread lives as long as the process).
void run(SupervisorDeps deps, std::stop_token stop);

// Opens forwarding from the named microphone (falling back to the default input once, with
// an info line) to the virtual cable, both ends mono 32-bit float at 48 kHz.
std::expected<std::unique_ptr<ForwardStream>, std::string> open_microphone(platform::audio::Host& device_layer,
                                                                           const std::optional<std::string>& name);

struct Services {
  std::shared_ptr<platform::audio::Host> device_layer;
  std::shared_ptr<ConfiguredMicrophone> microphone;
  std::shared_ptr<SessionActive> session;
  std::shared_ptr<VoiceOutState> voice_out;
  // Starts the task that reports device changes to the host.
  std::function<void()> start_device_events;
};

// The state of the process's forwarder (microphone, session mark, voice out's switches), made once
// and kept for the life of the process. One forwarder runs per process (start), so every engine of
// the process, a re-created one too, marks its sessions and switches it here.
Services process_services();

// Starts the forwarding thread (unless voice out's forward-off flag is set) and the
// device-change reports, once per process. True when this call started them.
bool start(Services services);

}  // namespace kavrel::audio::idle_forward
