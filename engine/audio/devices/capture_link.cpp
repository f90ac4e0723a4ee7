/*
 * Connects the device logic to the live capture streams, so that the reconcile and diagnosis code
 * needs no knowledge of them. device_services() bundles callbacks for the audio thread; its
 * make_reconcile creates one SessionReconcile per session, which keeps the state between runs.
 * Each run wraps the current streams in a StreamsMicCapture, through which the reconcile reads the
 * flags and switches the microphone.
 */
#include "engine/audio/devices/capture_link.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/audio/devices/mic_diagnosis.h"

namespace kavrel::audio::devices {

namespace pa = platform::audio;

namespace {

// A flag that was not set up reads as not raised, so a missing stream does not look like a failed
// one.
bool flag(const capture::SharedFlag& f) { return f && f->load(); }

// The reconcile state of one capture session, driven by its audio thread.
class SessionReconcile final : public capture::DeviceReconcile {
 public:
  SessionReconcile(DeviceKindFn kind_of, bool mic_on, bool desktop_on, Instant first_check)
      : kind_of_(std::move(kind_of)) {
    state_.mic_lane_on = mic_on;
    state_.desktop_lane_on = desktop_on;
    // Without a first check time, reconcile() would return early until a failure or a device
    // change scheduled one.
    state_.next_check = first_check;
  }
  void on_device_change(Instant recheck_by) override { device_reconcile::devices_changed(state_, recheck_by); }
  void run(capture::CaptureStreams& streams, const capture::DevicePreferences& preferences,
           host::EventSink* emitter, Instant now) override {
    // The adapter only refers to the streams, so it is made anew for each run and must not outlive
    // it.
    StreamsMicCapture mic(streams);
    device_reconcile::reconcile(state_, mic, DeviceView{streams.device_layer, kind_of_}, preferences.mic,
                                preferences.desktop, emitter, now);
  }
  // Only the microphone has reconcile state here; a failed switch leaves it as it was (the
  // previous microphone keeps running and the next check judges it).
  void switch_result(capture::CaptureStream stream, bool failed) override {
    if (stream == capture::CaptureStream::Mic && !failed) device_reconcile::switch_succeeded(state_);
  }

 private:
  DeviceKindFn kind_of_;
  ReconcileState state_;
};

}  // namespace

DeviceKindFn capture_device_kind() {
  return [](std::string_view name) { return std::string(capture::is_virtual_or_loopback_device(name)); };
}

DeviceView capture_device_view(const capture::CaptureStreams& streams) {
  return DeviceView{streams.device_layer, capture_device_kind()};
}

// The wording matches default_config_error_text() in capture_failure.cpp, so a change to one text
// has to be made in both to keep them the same.
capture::CaptureError default_config_error(const pa::LayerError& error) {
  switch (error.kind) {
    case pa::LayerError::Kind::DeviceNotAvailable:
      return capture::CaptureError::device_layer(
          "The requested device is no longer available. For example, it has been unplugged.");
    case pa::LayerError::Kind::ConfigNotSupported:
      return capture::CaptureError::device_layer("The requested stream type is not supported by the device.");
    default: return capture::CaptureError::device_layer("A backend-specific error has occurred: " + error.message);
  }
}

bool StreamsMicCapture::mic_down() const { return flag(streams_.handle.mic_stream_error); }
bool StreamsMicCapture::desktop_down() const { return flag(streams_.handle.desktop_stream_error); }
bool StreamsMicCapture::mic_on_monitor() const { return flag(streams_.handle.mic_is_monitor); }
std::optional<std::string> StreamsMicCapture::mic_device() const { return streams_.handle.current_mic_device_name(); }

// A failure is reduced to a reason code for the host and a message for the log and the event; the
// capture's own error type does not reach the reconcile.
std::expected<void, SwitchFailure> StreamsMicCapture::switch_microphone(const std::optional<std::string>& name) {
  auto switched = capture::switch_microphone(streams_, name);
  if (!switched)
    return std::unexpected(SwitchFailure{std::string(capture::capture_failure_reason(switched.error())),
                                         switched.error().message()});
  return {};
}

// The lambdas that need the devices each hold a copy of the view, so they can be called after this
// function returns. make_reconcile takes just the name rule, because run() gets the device layer
// from the streams it is given.
capture::AudioThreadServices device_services(std::shared_ptr<pa::Host> device_layer) {
  const DeviceView view{std::move(device_layer), capture_device_kind()};
  capture::AudioThreadServices s;
  s.make_reconcile = [kind = view.kind_of](bool mic_on, bool desktop_on, Instant first_check) {
    return std::make_unique<SessionReconcile>(kind, mic_on, desktop_on, first_check);
  };
  s.suggest_for_reason = [view](std::string_view stream, std::string_view reason) {
    return to_json(device_reconcile::suggest_for_reason(view, stream, reason));
  };
  s.suggest_microphone = [view] { return to_json(device_reconcile::suggest_microphone(view, std::nullopt)); };
  s.diagnose = [view](const capture::MicDiagnosis& d) {
    // The fields are matched by position, so their order must follow the declaration of
    // DiagnosisInputs.
    DiagnosisInputs in{d.device, d.check_enabled, d.stop, d.warned, d.running, d.emitter};
    // The wait is passed in as a callable; this one blocks whichever thread calls it for the full
    // time.
    mic_diagnosis::run(view, in, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
  };
  return s;
}

}  // namespace kavrel::audio::devices
