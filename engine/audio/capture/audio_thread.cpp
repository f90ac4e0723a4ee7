/*
 * Runs one capture session on the calling thread. It opens the microphone and desktop lanes,
 * answers the starter once through the reply callback, then polls for commands, device changes and
 * a failed desktop stream until it is told to stop. One open lane is enough for a session; a lane
 * that stays shut is reported to the host as an event. Other threads reach the session through the
 * command channel and shared atomic flags, so the streams are opened, switched and reopened from
 * this loop. Failures after the start go out as events.
 */
#include "engine/audio/capture/audio_thread.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/audio/capture/desktop_capture.h"

namespace kavrel::audio::capture {

namespace pa = platform::audio;
using Clock = DeviceReconcile::Clock;
using json::Value;

// How often a desktop lane whose stream failed is opened again.
constexpr std::chrono::seconds kDesktopRetry{1};

// The result is a short code for the host, sent as the `reason` of the failure events and used to
// choose a suggestion.
std::string_view capture_failure_reason(const CaptureError& error) {
  switch (error.kind) {
    case CaptureError::Kind::MicrophoneAccessDenied:
      return "access_denied";
    case CaptureError::Kind::StreamStart:
    case CaptureError::Kind::DeviceLayer:
      // These two kinds cover many causes, so a denied access can only be told from the detail
      // text.
      return mentions_access_denied(error.detail) ? "access_denied" : "error";
    case CaptureError::Kind::DefaultInputIsMonitor:
      return "no_microphone";
    case CaptureError::Kind::OwnVirtualMicrophone:
      return "self_loop";
    default:
      return "error";
  }
}

namespace {

class AudioThread {
 public:
  // `in_` is declared before `streams_` and therefore initialised first, which lets `streams_` be
  // built from it. A missing stop flag is replaced, so the loop can read it without a null test.
  explicit AudioThread(AudioThreadInput input)
      : in_(std::move(input)),
        streams_(in_.device_layer, new_stream_buffers()) {
    streams_.mic_tap = in_.mic_tap;
    if (!in_.stop) in_.stop = std::make_shared<std::atomic<bool>>(false);
  }

  void run() {
    if (!streams_.device_layer) {
      (void)in_.reply(std::unexpected(std::string("No audio device layer")));
      return;
    }
    // A failed start has already replied and closed its streams, so nothing is left to undo here.
    if (!start()) return;
    loop();
    KLOG_INFO("Audio capture thread stopping");
    stop(streams_);
    subscription_.reset();
  }

 private:
  // Without an emitter the event is dropped, and a failed send does not disturb the capture.
  void emit(std::string_view name, const Value& payload) {
    if (in_.emitter) (void)host::emit_with(*in_.emitter, name, payload);
  }

  Value suggestion(std::string_view stream, std::string_view reason) {
    return in_.services.suggest_for_reason ? in_.services.suggest_for_reason(stream, reason) : Value(nullptr);
  }

  // Called after the start and after each successful microphone switch, the moments when a
  // different device may have come into use.
  void warn_if_monitor() {
    if (!in_.emitter || !streams_.handle.mic_is_monitor->load()) return;
    const auto name = streams_.handle.current_mic_device_name();
    emit(events::kAudioMonitorDeviceWarning,
         {{"stream", "mic"},
          {"device", name ? Value(*name) : Value(nullptr)},
          {"suggested", in_.services.suggest_microphone ? in_.services.suggest_microphone() : Value(nullptr)}});
  }

  bool start() {
    // Errors are kept until both lanes have been tried. If neither runs, the failure goes into the
    // reply and no event is sent; if one runs, the other's error becomes an event.
    std::optional<CaptureError> mic_error;
    std::optional<CaptureError> desktop_error;
    bool mic_running = false;
    bool desktop_running = false;
    if (in_.mic_enabled) {
      if (auto started = start_microphone(streams_, in_.preferences.mic); started) {
        mic_running = true;
        KLOG_INFO("Microphone capture started (device: {})", device_or_default(in_.preferences.mic));
      } else {
        KLOG_WARN("Microphone capture unavailable, disabling mic stream: {}", started.error().message());
        mic_error = started.error();
      }
    }
    if (in_.desktop_enabled) {
      // Desktop audio is the default output's monitor: a chosen device cannot be honoured,
      // so the default output is captured rather than reporting a stream that records nothing.
      if (in_.preferences.desktop) KLOG_WARN("{}", kDesktopSwitchNotSupported);
      if (auto started = start_desktop(streams_); started) {
        desktop_running = true;
      } else {
        KLOG_WARN("Desktop audio capture unavailable, disabling desktop stream: {}", started.error().message());
        desktop_error = started.error();
      }
      if (desktop_running) KLOG_INFO("Desktop audio capture started (device: {})", device_or_default(in_.preferences.desktop));
    }
    if (!mic_running && !desktop_running) {
      // The microphone's error is given first when both lanes failed; the fixed text is for a
      // session with both lanes disabled.
      const std::string text = mic_error       ? mic_error->message()
                               : desktop_error ? desktop_error->message()
                                               : std::string("No audio source could be started");
      KLOG_ERROR("No audio streams available, aborting start: {}", text);
      (void)in_.reply(std::unexpected(text));
      stop(streams_);
      return false;
    }
    if (in_.emitter) {
      const auto report = [&](std::string_view stream, const CaptureError& error) {
        const auto reason = capture_failure_reason(error);
        Value payload = {{"stream", stream}, {"reason", reason}, {"message", error.message()}};
        if (stream == "mic") payload["suggested"] = suggestion(stream, reason);
        emit(events::kAudioStreamUnavailable, payload);
      };
      if (mic_error) report("mic", *mic_error);
      if (desktop_error) report("desktop", *desktop_error);
    }
    // The sender goes into the handle before the handle is copied into the reply, otherwise the
    // starter would get one that cannot send commands. Commands sent before the loop begins wait
    // in the channel.
    auto [tx, rx] = runtime::unbounded_channel<AudioCommand>();
    streams_.handle.set_command_sender(std::move(tx));
    commands_.emplace(std::move(rx));
    // A desktop lane that did not start with the session is not watched, and so not opened again
    // by `watch_desktop`.
    desktop_on_ = desktop_running;
    // If the reply cannot be delivered, the starter has no handle to the session, so the lanes are
    // closed again.
    if (!in_.reply(StartResult{streams_.handle, mic_running, desktop_running})) {
      KLOG_ERROR("Failed to send AudioCaptureHandle");
      stop(streams_);
      return false;
    }
    // The callback captures the shared flag and not `this`, and only sets it; the work is left to
    // the loop. If subscribing fails the session goes on without change notices.
    auto subscribed =
        streams_.device_layer->subscribe([changed = changed_](const pa::DeviceChange&) { changed->store(true); });
    if (subscribed) subscription_ = std::move(*subscribed);
    if (in_.services.make_reconcile) {
      reconcile_ = in_.services.make_reconcile(mic_running, desktop_running, Clock::now() + std::chrono::seconds(5));
    }
    warn_if_monitor();
    return true;
  }

  void loop() {
    while (!in_.stop->load()) {
      auto command = commands_->try_recv();
      // Waiting commands are handled one after another without sleeping, and the stop flag is
      // checked between them. Device checks run once the queue is empty.
      if (command) {
        handle(*command);
        continue;
      }
      // A closed channel means that no sender is left, so it ends the session just as the stop
      // flag does.
      if (command.error() == runtime::RecvError::Closed) {
        KLOG_WARN("Audio command channel disconnected");
        return;
      }
      const auto now = Clock::now();
      // Reading and clearing are one step, so a change that arrives right after it sets the flag
      // again for the next round. Several changes within one tick count as one, and the time
      // passed on is 600 ms ahead.
      if (changed_->exchange(false) && reconcile_) {
        reconcile_->on_device_change(now + std::chrono::milliseconds(600));
      }
      if (reconcile_) reconcile_->run(streams_, in_.preferences, in_.emitter.get(), now);
      watch_desktop(now);
      std::this_thread::sleep_for(in_.tick);
    }
  }

  // The desktop lane's stream failed (its device went, or the sound server did): the host hears
  // once that the lane records nothing, and why. While the sound server cannot be reached it is
  // asked again each kDesktopRetry (quietly); once it answers the capture is opened again, with a
  // growing pause after each failure, until it records, and the host hears that it does.
  void watch_desktop(Clock::time_point now) {
    if (!desktop_on_ || !streams_.handle.desktop_stream_error || !streams_.handle.desktop_stream_error->load()) return;
    // Holds the message when the sound server cannot be reached. A successful listing or another
    // kind of error gives nothing, and the caller then treats the stream itself as the problem.
    const auto server_gone = [this]() -> std::optional<std::string> {
      auto listed = streams_.device_layer->devices();
      if (listed || listed.error().kind != pa::LayerError::Kind::BackendUnavailable) return std::nullopt;
      return listed.error().message;
    };
    // The first pass only records the outage and reports it; the flag keeps later passes from
    // reporting it again. The first attempt to reopen comes a second later.
    if (!desktop_down_) {
      desktop_down_ = true;
      desktop_failures_ = 0;
      desktop_retry_at_ = now + kDesktopRetry;
      const auto gone = server_gone();
      const std::string message = gone ? *gone : std::string("the desktop audio stream failed");
      KLOG_WARN("Desktop audio capture records nothing: {}", message);
      emit(events::kAudioStreamUnavailable,
           {{"stream", "desktop"}, {"reason", gone ? events::kNoSoundServerReason : "error"}, {"message", message}});
      return;
    }
    if (now < desktop_retry_at_) return;
    // An unreachable server does not count as a failed attempt, so the pause stays at one second
    // and does not grow while the server is away.
    if (server_gone()) {
      desktop_retry_at_ = now + kDesktopRetry;
      return;
    }
    if (auto started = start_desktop(streams_); !started) {
      // The old count sets the pause: 1 s after the first failure, then 2, 4, 8, 16 and 32 s. The
      // count is capped at 5 in the shift, so it stays at 32 s from there on.
      desktop_retry_at_ = now + kDesktopRetry * (1 << std::min(desktop_failures_++, 5));
      return;
    }
    // Ends the outage. The failure count is set back when the next one begins, so its pauses start
    // at one second again.
    desktop_down_ = false;
    const auto device = streams_.handle.output_device_name->get();
    KLOG_INFO("Desktop audio capture records again (device: {})", device.value_or("unknown"));
    emit(events::kAudioStreamRestored, {{"stream", "desktop"},
                                        {"device", device ? Value(*device) : Value(nullptr)},
                                        {"wasDown", true},
                                        {"fallback", false}});
  }

  void handle(AudioCommand& command) {
    // Picks the `on` overload for the command held. A new command type without an overload does
    // not compile.
    std::visit([this](auto& c) { on(c); }, command);
  }

  void on(SwitchMicDevice& c) {
    KLOG_INFO("Audio thread: switching mic device to {}", device_or_default(c.device));
    // Stored before the attempt and kept if it fails: the preference says what was asked for, not
    // what is running, and reconciliation receives it on each round.
    in_.preferences.mic = c.device;
    auto switched = switch_microphone(streams_, c.device);
    if (!switched) {
      const std::string text = switched.error().message();
      KLOG_ERROR("Failed to switch mic device: {}", text);
      // The flag passed is true for a failed switch; both outcomes are passed on.
      if (reconcile_) reconcile_->switch_result(CaptureStream::Mic, true);
      const auto reason = capture_failure_reason(switched.error());
      emit(events::kAudioDeviceSwitchError, {{"stream", "mic"},
                                         {"device", device_or_default(c.device)},
                                         {"reason", reason},
                                         {"error", text},
                                         {"suggested", suggestion("mic", reason)}});
      return;
    }
    if (reconcile_) reconcile_->switch_result(CaptureStream::Mic, false);
    warn_if_monitor();
  }

  void on(SwitchDesktopDevice& c) {
    KLOG_INFO("Audio thread: switching desktop device to {}", device_or_default(c.device));
    // As with the microphone, the wish is stored first and survives a failed switch. The error
    // event carries no suggested device.
    in_.preferences.desktop = c.device;
    auto switched = switch_desktop_device(streams_, c.device);
    if (!switched) {
      const std::string text = switched.error().message();
      KLOG_ERROR("Failed to switch desktop device: {}", text);
      if (reconcile_) reconcile_->switch_result(CaptureStream::Desktop, true);
      emit(events::kAudioDeviceSwitchError, {{"stream", "desktop"},
                                         {"device", device_or_default(c.device)},
                                         {"reason", capture_failure_reason(switched.error())},
                                         {"error", text}});
      return;
    }
    if (reconcile_) reconcile_->switch_result(CaptureStream::Desktop, false);
  }

  void on(RebuildDesktopCapture&) {
    KLOG_INFO("Audio thread: capture watchdog rebuild");
    KLOG_WARN("{}", kDesktopSwitchNotSupported);
  }

  // These commands need no work here, but the visit requires an overload for each type.
  void on(RewireCapture&) {}
  void on(FallBackToDeviceLoopback&) {}

  void on(DesktopOutputSilent& c) {
    KLOG_WARN("Audio thread: captured output silent while {} is playing", c.device);
    // Only tells the host. The `audio_fix` value carries the device that is playing, so a switch
    // to it can be offered; the stream itself is left as it is.
    emit(events::kSystemNotification,
         system_notice::payload({
             .id = "desktop-audio-elsewhere",
             .timestamp = system_notice::now_ms(),
             .type = system_notice::Type::Warning,
             .message = "desktop_audio_elsewhere",
             .detail = "desktop_audio_elsewhere_detail",
             .detail_params = Value{{"device", c.device}},
             .audio_fix =
                 Value{{"kind", "switch_device"}, {"stream", "desktop"}, {"device", c.device}, {"isDefault", c.is_default}},
             .dismiss_after_ms = 15000,
         }));
  }

  // Both requests share one path and differ only in the `check_enabled` value given to the
  // diagnosis.
  void on(DiagnoseSilentMicrophone&) { diagnose(true); }
  void on(DiagnoseMicrophone&) { diagnose(false); }

  void diagnose(bool check_enabled) {
    if (!in_.emitter || !in_.services.diagnose) return;
    auto device = streams_.handle.current_mic_device_name();
    if (!device || warned_->load()) return;
    // The last of the guards, because it sets the flag: returning after it without starting the
    // thread would block later diagnoses. A request made while one is running is dropped.
    if (diagnosing_->exchange(true)) return;
    // The thread is detached and may outlive this object, so it gets copies and shared references,
    // never `this`.
    MicDiagnosis args{*device, warned_, diagnosing_, in_.stop, in_.emitter, check_enabled};
    try {
      std::thread([body = in_.services.diagnose, args = std::move(args)] {
        runtime::set_current_thread_name("mic-diagnosis");
        body(args);
        args.running->store(false);
      }).detach();
    } catch (const std::system_error& e) {
      // The thread that would have cleared the flag does not exist, so it is cleared here to let a
      // later request try again.
      diagnosing_->store(false);
      KLOG_WARN("Mic diagnosis thread failed: {}", e.what());
    }
  }

  AudioThreadInput in_;
  CaptureStreams streams_;
  std::optional<runtime::Receiver<AudioCommand>> commands_;
  std::unique_ptr<pa::Subscription> subscription_;
  // Shared with the device callback, which holds its own reference to it.
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<DeviceReconcile> reconcile_;
  // The desktop lane started with the session, its stream is down, and when it is opened again.
  bool desktop_on_ = false;
  bool desktop_down_ = false;
  // Failed attempts to reopen in the current outage; rounds in which the server could not be
  // reached are not counted.
  int desktop_failures_ = 0;
  Clock::time_point desktop_retry_at_{};
  std::shared_ptr<std::atomic<bool>> diagnosing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// Blocks until the session ends, so it needs a thread of its own.
void run_audio_thread(AudioThreadInput input) { AudioThread(std::move(input)).run(); }

}  // namespace kavrel::audio::capture
