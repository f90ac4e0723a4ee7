/*
 * Forwards the microphone to the virtual cable while no session is active and voice-out is quiet.
 * A detached thread, started once per process, calls pass() at a fixed interval, and each pass
 * reads the shared state afresh and opens, keeps or closes the single stream. Device change
 * callbacks only raise a flag that the next pass consumes. Settings, session and voice-out state
 * arrive through shared objects handed to start(), so their owners influence forwarding without
 * calling the supervisor.
 */
#include "engine/audio/playback/idle_forward.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/audio/playback/forward_stream.h"
#include "engine/audio/playback/playback_mixer.h"

namespace kavrel::audio::idle_forward {

namespace pa = platform::audio;
using std::chrono::milliseconds;

// Held by shared pointer so the subscription callback owns its own reference and does not touch
// the supervisor.
struct Supervisor::Notices {
  std::atomic<bool> pending{false};
};

// The configured name wins only while it is listed. With inputs A and B, configured C and default
// A, the result is A; without a default it is empty.
std::optional<std::string> endpoint(const std::vector<std::string>& input_names,
                                    const std::optional<std::string>& configured,
                                    const std::optional<std::string>& default_input) {
  if (configured && std::ranges::find(input_names, *configured) != input_names.end()) return configured;
  return default_input;
}

std::vector<std::string> input_device_names(pa::Host& device_layer) {
  std::vector<std::string> names;
  auto inputs = device_layer.input_devices();
  if (!inputs) return names;
  for (const auto& device : *inputs)
    if (device && is_microphone(*device)) names.push_back(device->name());
  return names;
}

// Unlike the list above, this is not filtered by is_microphone, so it can name a device that
// forwarding refuses to open.
std::optional<std::string> default_input_name(pa::Host& device_layer) {
  auto device = device_layer.default_input_device();
  if (!device) return std::nullopt;
  return device->name();
}

Supervisor::Supervisor(SupervisorDeps deps) : deps_(std::move(deps)), notices_(std::make_shared<Notices>()) {
  if (!deps_.monotonic) {
    deps_.monotonic = [] {
      return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
  }
  if (!deps_.wall_ms) deps_.wall_ms = [] { return voice_out::unix_now_ms(); };
  opened_at_ = deps_.monotonic();
  // Equal to the current time, so the first pass may open without a delay.
  retry_at_ = opened_at_;
  if (deps_.device_layer) {
    auto subscribed = deps_.device_layer->subscribe(
        [notices = notices_](const pa::DeviceChange&) { notices->pending.store(true, std::memory_order_relaxed); });
    // A failed subscription is tolerated: pass() also compares endpoints without a notice once a
    // stream has been open long enough.
    if (subscribed) subscription_ = std::move(*subscribed);
  }
}

std::optional<std::string> Supervisor::endpoint_now(const std::optional<std::string>& configured,
                                                    std::vector<std::string>& names) {
  names = deps_.device_layer ? input_device_names(*deps_.device_layer) : std::vector<std::string>{};
  return endpoint(names, configured, deps_.device_layer ? default_input_name(*deps_.device_layer) : std::nullopt);
}

// Makes at most one transition per call: a stream closed here is reopened by a later pass at the
// earliest.
void Supervisor::pass() {
  const milliseconds now = deps_.monotonic();
  const std::uint64_t wall = deps_.wall_ms();

  // Voice-out activity: an output less than 300 ms ago holds forwarding off for 1.5 s.
  const std::uint64_t last_output = deps_.voice_out->last_output_ms.load(std::memory_order_relaxed);
  // The hold starts at the time of this pass, not of the output. Output at 10000 seen at 10200 is
  // 200 ms old and renews the hold; seen at 10300 it does not. A wall clock behind the last output
  // counts as recent. The hold itself runs on the monotonic clock, so clock changes do not stretch
  // it once it is set.
  if (last_output != 0 && (wall < last_output || wall - last_output < kVoiceOutRecentMs)) voice_out_hold_ = now;
  const bool voice_active = voice_out_hold_ && now - *voice_out_hold_ < kVoiceOutHold;

  bool session_active = false;
  {
    std::shared_lock lock(deps_.session->m);
    session_active = deps_.session->active;
  }
  const bool eligible = deps_.voice_out->forward_switch.load(std::memory_order_relaxed) != 0 &&
                        deps_.voice_out->forward_enabled.load(std::memory_order_relaxed) && !session_active;

  std::optional<std::string> configured;
  {
    std::shared_lock lock(deps_.microphone->m);
    configured = deps_.microphone->name;
  }
  // Taken and cleared in one step, so a change that arrives during the pass stays pending for the
  // next one. A notice consumed while no stream is open loses nothing, because opening looks up
  // the endpoint anew.
  const bool notice = notices_->pending.exchange(false, std::memory_order_relaxed);

  if (!eligible) {
    if (stream_) close_stream(false, false, voice_active, now);
    return;
  }

  if (!stream_) {
    if (voice_active || now < retry_at_) return;
    std::vector<std::string> names;
    // Looked up before opening: if the devices change in between, the later comparison sees a
    // difference and reopens.
    std::optional<std::string> target = endpoint_now(configured, names);
    auto opened = deps_.open(configured);
    if (opened) {
      KLOG_INFO("[VMIC] forwarding the microphone to the virtual mic (no translation session)");
      stream_ = std::move(*opened);
      deps_.voice_out->forwarding.store(true, std::memory_order_release);
      endpoint_at_open_ = std::move(target);
      configured_at_open_ = configured;
      opened_at_ = now;
      open_failed_ = false;
    } else {
      // Warns on the first failure of a row only; a successful open arms the warning again.
      if (!open_failed_) KLOG_WARN("[VMIC] could not open the microphone for forwarding: {}", opened.error());
      open_failed_ = true;
      retry_at_ = now + kRetryDelay;
    }
    return;
  }

  const bool failed = stream_->failed();
  bool endpoint_changed = false;
  // The cast drops fractions, so 4900 ms counts as 4 and the check begins at 5000 ms. From then on
  // it runs on each pass; a notice brings it forward.
  if (notice || std::chrono::duration_cast<std::chrono::seconds>(now - opened_at_).count() > 4) {
    std::vector<std::string> names;
    const std::optional<std::string> current = endpoint_now(configured, names);
    const std::optional<std::string> opened_on = stream_->device_name();
    // Two separate signs of change: the device in use has left the list, or the preferred endpoint
    // now resolves differently, for instance because the configured microphone came back.
    endpoint_changed = (opened_on && std::ranges::find(names, *opened_on) == names.end()) ||
                       current != endpoint_at_open_;
  }
  if (!voice_active && !failed && !endpoint_changed && configured == configured_at_open_) return;
  close_stream(failed, endpoint_changed, voice_active, now);
}

void Supervisor::close_stream(bool failed, bool endpoint_changed, bool voice_active, milliseconds now) {
  // The stream goes first, so the forwarding flag does not drop while samples may still flow.
  stream_.reset();
  deps_.voice_out->forwarding.store(false, std::memory_order_release);
  if (failed) {
    KLOG_WARN("[VMIC] microphone stream failed; reopening shortly");
    // Only a failure postpones reopening. After an endpoint change retry_at_ already lies in the
    // past, so the next eligible pass can open at once.
    retry_at_ = now + kRetryDelay;
  } else if (!voice_active && endpoint_changed) {
    KLOG_INFO("[VMIC] microphone endpoint changed; reopening on the new one");
  } else {
    KLOG_INFO("[VMIC] background microphone forwarding stopped");
  }
}

void run(SupervisorDeps deps, std::stop_token stop) {
  Supervisor supervisor(std::move(deps));
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false, so the wait ends on the interval or on a stop request,
      // not on a spurious wake-up.
      wake.wait_for(lock, stop, Supervisor::kPassInterval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // An exception costs one pass; without the catch it would leave the thread function and end
    // the process.
    try {
      supervisor.pass();
    } catch (const std::exception& e) {
      KLOG_WARN("[VMIC] forwarding pass failed: {}", e.what());
    }
  }
}

std::expected<std::unique_ptr<ForwardStream>, std::string> open_microphone(pa::Host& device_layer,
                                                                           const std::optional<std::string>& name) {
  // Falls back to the default input only when a name was given. If both attempts fail, the caller
  // gets the second error and the first is just logged.
  auto first = open_forward_stream(device_layer, name);
  if (first || !name) return first;
  KLOG_INFO("[VMIC] configured microphone unavailable ({}); using the default", first.error());
  return open_forward_stream(device_layer, std::nullopt);
}

namespace {
std::atomic<bool> g_started{false};
}  // namespace

Services process_services() {
  // Built on the first call. Each returned copy shares the same three objects, so a change made
  // through one is seen through all.
  static const Services state = [] {
    Services made;
    made.microphone = std::make_shared<ConfiguredMicrophone>();
    made.session = std::make_shared<SessionActive>();
    made.voice_out = std::make_shared<VoiceOutState>();
    return made;
  }();
  return state;
}

bool start(Services services) {
  // The first call claims the start for the whole process and nothing resets the flag, so a thread
  // that could not be created is not tried again.
  if (g_started.exchange(true)) return false;
  if (!services.voice_out->forward_off.load()) {
    SupervisorDeps deps;
    deps.device_layer = services.device_layer;
    deps.microphone = services.microphone;
    deps.session = services.session;
    deps.voice_out = services.voice_out;
    deps.open = [device_layer = services.device_layer](const std::optional<std::string>& name) {
      return open_microphone(*device_layer, name);
    };
    try {
      std::thread([deps = std::move(deps)]() mutable {
        runtime::set_current_thread_name("vmic-forward");
        // A default stop_token can never request a stop, so the loop runs until the process ends,
        // which is why the thread is detached.
        run(std::move(deps), std::stop_token{});
      }).detach();
    } catch (const std::exception& e) {
      KLOG_WARN("[VMIC] could not start the background microphone forwarder: {}", e.what());
    }
  }
  // Runs even when forwarding is switched off or its thread failed to start, and true is returned
  // in those cases too.
  if (services.start_device_events) services.start_device_events();
  return true;
}

}  // namespace kavrel::audio::idle_forward
