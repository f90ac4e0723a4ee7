/*
 * Keeps the microphone lane on the device it should record from. reconcile() notes new stream
 * failures, waits until next_check is due, takes a device snapshot, picks a target, and then
 * either accepts the running microphone or calls switch_mic(), which handles retries and events.
 * What is remembered between calls lives in ReconcileState, which is changed without a lock, so
 * calls on one state must not overlap. devices_changed() and switch_succeeded() adjust that state
 * from outside, while the suggestion functions just read the devices.
 */
#include "engine/audio/devices/device_reconcile.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/audio/devices/device_snapshot.h"
#include "engine/host/event_sink.h"

namespace kavrel::audio::devices {

// No suggestion becomes a JSON null, so the key stays present in the event.
json::Value to_json(const std::optional<SuggestedDevice>& suggestion) {
  if (!suggestion) return nullptr;
  return json::Value{{"name", suggestion->name}, {"isDefault", suggestion->is_default}};
}

std::chrono::seconds retry_delay(std::uint64_t failures_before) noexcept {
  switch (failures_before) {
    case 0: return std::chrono::seconds(1);
    case 1: return std::chrono::seconds(3);
    case 2: return std::chrono::seconds(10);
    default: return std::chrono::seconds(30);
  }
}

namespace device_reconcile {

namespace {

json::Value name_or_null(const std::optional<std::string>& name) {
  return name ? json::Value(*name) : json::Value(nullptr);
}

// Only ever moves the check earlier; a later time than the one planned is ignored.
void pull_check(ReconcileState& state, Instant at) {
  if (!state.next_check || at < *state.next_check) state.next_check = at;
}

// Leaves unreachable_target alone, which lets switch_mic() set it just before calling this.
void clear_failures(ReconcileState& state) {
  state.retry_at.reset();
  state.failures = 0;
  state.was_down = false;
}

// Without a name rule no device counts as physical, so nothing is suggested.
bool is_physical(const DeviceView& devices, const std::string& name) {
  return devices.kind_of && devices.kind_of(name) == kKindPhysical;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void switch_mic(ReconcileState& state, MicCapture& capture, const DeviceView& devices,
                const std::optional<std::string>& requested, const std::string& target, bool fallback,
                host::EventSink* sink, Instant now) {
  // In a fallback the requested device is missing, so no name is passed rather than one that
  // cannot be opened.
  auto switched = capture.switch_microphone(fallback ? std::nullopt : requested);
  if (!switched) {
    // The count before this failure picks the delay, so failures in a row wait 1, 3, 10 and then
    // 30 s each time.
    const std::uint64_t n = state.failures++;
    const auto delay = retry_delay(n);
    state.retry_at = now + delay;
    log::warn("[AUDIO-DEV] {} stream recovery failed ({}), retrying in {}s", "mic", switched.error().message,
              delay.count());
    // was_down is set only after this test, so the host hears of an outage once and later failed
    // retries are just logged.
    if (!state.was_down)
      report_unavailable(sink, devices, "mic", switched.error().reason, switched.error().message);
    state.was_down = true;
    pull_check(state, *state.retry_at);
    return;
  }
  const auto landed = capture.mic_device();
  // The switch worked but ended on another device. Remembering the target makes reconcile() accept
  // the device it got; otherwise each check would see a mismatch and switch again.
  if (!landed || *landed != target) {
    log::warn("[AUDIO-DEV] Microphone switch landed on '{}' instead of '{}'; not retrying until devices change",
              landed.value_or("none"), target);
    state.unreachable_target = target;
  }
  // Must be read before clear_failures() resets it, because the restored event and its throttling
  // both depend on it.
  const bool was_down = state.was_down;
  clear_failures(state);
  log::info("[AUDIO-DEV] Microphone now capturing from '{}'", landed.value_or("unknown"));
  if (!sink) return;
  if (should_report_restored(state, landed, was_down, now)) {
    host::emit(*sink, events::kAudioStreamRestored,
               json::Value{{"stream", "mic"}, {"device", name_or_null(landed)}, {"wasDown", was_down},
                           {"fallback", fallback}});
  }
  if (capture.mic_on_monitor() && should_warn_monitor(state, landed)) {
    host::emit(*sink, events::kAudioMonitorDeviceWarning,
               json::Value{{"stream", "mic"}, {"device", name_or_null(landed)},
                           {"suggested", to_json(suggest_microphone(devices, std::nullopt))}});
  }
}

}  // namespace

void reconcile(ReconcileState& state, MicCapture& capture, const DeviceView& devices,
               const std::optional<std::string>& requested_mic, const std::optional<std::string>&,
               host::EventSink* sink, Instant now) {
  if (state.mic_lane_on) {
    const bool down = capture.mic_down();
    // Only the change from running to down brings the check forward. A stream that stays down is
    // left to the retry schedule, or every call would trigger a check.
    if (down && !state.mic_down_seen) {
      state.unreachable_target.reset();
      pull_check(state, now);
    }
    state.mic_down_seen = down;
  }
  if (state.desktop_lane_on) {
    const bool down = capture.desktop_down();
    if (down && !state.desktop_down_seen) pull_check(state, now);
    state.desktop_down_seen = down;
  } else {
    // Forgetting the flag makes a stream that is already down when the lane comes back on count as
    // a new failure.
    state.desktop_down_seen = false;
  }
  if (!state.next_check || now < *state.next_check) return;
  // Set before the returns below, so each of them leaves a next check planned; pull_check() can
  // then only shorten the wait.
  state.next_check = now + kCheckInterval;
  const AudioDeviceSnapshot snap = snapshot(*devices.device_layer);
  if (!state.mic_lane_on) return;
  // A device change brings the check forward but does not cut this wait short; the check is
  // planned again for the moment the retry is due.
  if (state.retry_at && now < *state.retry_at) {
    pull_check(state, *state.retry_at);
    return;
  }

  // The requested microphone wins while it is listed, otherwise the default unless it is a
  // monitor. If "USB" is requested but only the default "Built-in" is listed, the target is
  // "Built-in" with fallback set. Once "USB" is listed again it becomes the target, and the
  // mismatch below switches back.
  std::optional<std::string> target;
  bool fallback = false;
  if (requested_mic && contains(snap.inputs, *requested_mic)) {
    target = requested_mic;
  } else if (snap.default_input && (!devices.kind_of || devices.kind_of(*snap.default_input) != kKindMonitor)) {
    target = snap.default_input;
    fallback = requested_mic.has_value();
  }

  const auto current = capture.mic_device();
  const bool down = capture.mic_down();
  if (!target) {
    // No microphone to be seen: none is there, or the sound server itself is gone (then the lane
    // is looked at again each second, to record again soon after the server is back).
    const auto server_gone = (!current || down) && devices.device_layer ? unreachable_server(*devices.device_layer)
                                                                        : std::nullopt;
    if (server_gone) pull_check(state, now + kServerGoneCheck);
    if ((!current || down) && !state.was_down) {
      state.was_down = true;
      if (server_gone) {
        log::warn("[AUDIO-DEV] The microphone records nothing: {}", *server_gone);
        report_unavailable(sink, devices, "mic", events::kNoSoundServerReason, *server_gone);
      } else {
        log::warn("[AUDIO-DEV] No capture endpoint available for the microphone");
        report_unavailable(sink, devices, "mic", "no_microphone", "No microphone is available");
      }
    } else if (current && !down) {
      // There is no target, but the current microphone still runs, so it is kept and the earlier
      // failures are forgotten.
      clear_failures(state);
    }
    return;
  }

  const bool in_list = current && contains(snap.inputs, *current);
  const bool target_unreachable = state.unreachable_target && *state.unreachable_target == *target;
  if (!down && !snap.inputs.empty() && in_list && (*current == *target || target_unreachable)) {
    clear_failures(state);
    return;
  }
  // This only chooses the log wording; the switch below follows either way.
  const bool endpoint_changed = !down && in_list && *current != *target && !target_unreachable;
  log::info("[AUDIO-DEV] Microphone {} ({} -> {}){}", endpoint_changed ? "endpoint changed" : "stream is down",
            current.value_or("none"), *target,
            fallback ? ", selected device unavailable \u2014 using the default until it returns" : "");
  switch_mic(state, capture, devices, requested_mic, *target, fallback, sink, now);
}

// A changed set of devices may make the target reachable, so it gets another try.
void devices_changed(ReconcileState& state, Instant recheck_by) {
  state.unreachable_target.reset();
  pull_check(state, recheck_by);
}

void switch_succeeded(ReconcileState& state) {
  state.unreachable_target.reset();
  state.retry_at.reset();
  state.failures = 0;
}

void report_unavailable(host::EventSink* sink, const DeviceView& devices, std::string_view stream,
                        std::string_view reason, std::string_view message) {
  // Returning here also avoids listing the devices for a suggestion nobody would receive.
  if (!sink) return;
  host::emit(*sink, events::kAudioStreamUnavailable,
             json::Value{{"stream", stream},
                         {"reason", reason},
                         {"message", message},
                         {"suggested", to_json(suggest_for_reason(devices, stream, reason))}});
}

// The default input is preferred, then the first physical one in the platform's order. The avoided
// device is compared with same_device_name(), not by exact text.
std::optional<SuggestedDevice> suggest_microphone(const DeviceView& devices, const std::optional<std::string>& avoid) {
  const auto avoided = [&](const std::string& name) { return avoid && same_device_name(name, *avoid); };
  const auto default_input = default_input_name(*devices.device_layer);
  const auto inputs = input_device_names(*devices.device_layer);
  if (default_input && is_physical(devices, *default_input) && !avoided(*default_input))
    return SuggestedDevice{*default_input, true};
  for (const auto& name : inputs)
    if (is_physical(devices, name) && !avoided(name)) return SuggestedDevice{name, false};
  return std::nullopt;
}

std::optional<SuggestedDevice> suggest_for_reason(const DeviceView& devices, std::string_view stream,
                                                  std::string_view reason) {
  if (stream == "mic" && (reason == "self_loop" || reason == "no_microphone"))
    return suggest_microphone(devices, std::nullopt);
  return std::nullopt;
}

bool should_report_restored(ReconcileState& state, const std::optional<std::string>& device, bool was_down,
                            Instant now) {
  const std::string text = device.value_or("unknown");
  // Recovery from an outage is reported regardless of timing. Otherwise, after a report for "A" at
  // 0 s, "A" is held back until 15 s and "B" until 2 s. A suppressed report does not update
  // last_restored, so these windows run from the last one sent.
  if (!was_down && state.last_restored) {
    const auto& [last_device, last_at] = *state.last_restored;
    const auto secs = now > last_at ? std::chrono::duration_cast<std::chrono::seconds>(now - last_at).count() : 0;
    if (last_device == text ? secs < 15 : secs < 2) return false;
  }
  state.last_restored = std::pair{text, now};
  return true;
}

// Compares with the last warning only, so the devices A, A, B, A give three warnings.
bool should_warn_monitor(ReconcileState& state, const std::optional<std::string>& device) {
  const std::string text = device.value_or("unknown");
  if (state.last_monitor_warning && *state.last_monitor_warning == text) return false;
  state.last_monitor_warning = text;
  return true;
}

}  // namespace device_reconcile

}  // namespace kavrel::audio::devices
