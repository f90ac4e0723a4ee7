#pragma once
// Argument and reply records of the audio ("audio.") operations.
//
// Argument records refuse unknown keys; replies are written with ops::reply
// (keys in byte order). The mute arguments accept two spellings per flag and
// refuse null, so they are read with read_set_mute_args rather than
// read_args.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops::records {

// "audio.set_mute": both flags false when left out.
struct SetMuteArgs {
  bool mic_muted = false;
  bool desktop_muted = false;
  friend bool operator==(const SetMuteArgs&, const SetMuteArgs&) = default;
};

// Reads "audio.set_mute" arguments: "mic_muted"/"micMuted" and
// "desktop_muted"/"desktopMuted"; null is refused as a non-boolean, both
// spellings of one flag fail with "duplicate field `mic_muted`" (or
// `desktop_muted`). Failures are invalid_args.
std::expected<SetMuteArgs, OpError> read_set_mute_args(const json::Value& args);

// "audio.set_pipeline_device" (alias "audio.set_device"). The lane text is
// interpreted by the handler.
struct SetPipelineDeviceArgs {
  std::string lane;
  std::optional<std::string> device_id;  // absent or null: no device
};

// "audio.suppress_input": absent or null leaves that suppression unchanged.
struct SuppressInputArgs {
  std::optional<std::uint32_t> mic_ms;
  std::optional<std::uint32_t> desktop_device_ms;
};

// "audio.clip_promote".
struct ClipPromoteArgs {
  std::string sample_ref;
};

// "audio.set_source_policy": the shape only; the source-policy check applies
// the ranges and defaults.
struct SourcePolicyArgs {
  std::vector<std::string> voice_chat;
  std::map<std::string, std::string> labels;
  std::vector<std::string> never_capture;
  std::optional<std::uint32_t> max_sources;
  std::optional<std::uint32_t> idle_close_ms;
};

// "audio.turn_on_microphone".
struct TurnOnMicrophoneArgs {
  std::string device;
};

// "audio.request_permission": "microphone" or "screen_capture" (checked by the handler).
struct PermissionArgs {
  std::string kind;
};

// One entry of the "audio.devices" / "audio.output_devices" lists.
struct EngineDevice {
  std::string id;  // the device name
  std::string name;
  bool is_default = false;
  // What the capture layer makes of the name: "kavrel-cable" (our own cable),
  // "monitor" (records what the system plays), "virtual-cable" or "physical".
  // A reply without it reads as "physical".
  std::string kind = "physical";
};

// The wanted mute state of the two capture sources, {"micMuted", "desktopMuted"}
// (each false when left out): the arguments of "audio.set_mute", the reply of
// "audio.mute", the payload of "audio-mute-changed" and the engine's kept mute
// file. Sent as a JSON value, so "desktopMuted" comes first in the text.
struct AudioMuteConfig {
  bool mic_muted = false;
  bool desktop_muted = false;
  friend bool operator==(const AudioMuteConfig&, const AudioMuteConfig&) = default;
};

// Which audio sources feed a session: {"mic": bool, "desktop": bool}.
struct ActiveSources {
  bool mic = false;
  bool desktop = false;
  friend bool operator==(const ActiveSources&, const ActiveSources&) = default;
};

// Reply of "audio.set_mute": the mute state now in force, the sources that
// capture and whether this request changed them. "active" may be null or absent.
struct SetMuteReply {
  bool mic_muted = false;
  bool desktop_muted = false;
  std::optional<ActiveSources> active;  // null without a running pipeline
  bool sources_changed = false;
};

// Reply of "audio.set_pipeline_device".
struct SetPipelineDeviceReply {
  bool switched_live = false;
};

// Reply of "audio.active_devices".
struct ActiveDevices {
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  bool mic_is_system_monitor = false;
  // "kavrel-cable", "monitor", "virtual-cable", "physical" or "none".
  std::string mic_kind = "none";
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
};

// Reply of "audio.default_device_names".
struct DefaultDeviceNames {
  std::optional<std::string> input;
  std::optional<std::string> output;
};

// Reply of "audio.permissions".
struct PermissionsReply {
  std::optional<std::string> microphone;  // "authorized", "denied" or "not_determined"
  std::optional<bool> screen_capture;
};

// Reply of "audio.request_permission".
struct PermissionRequestReply {
  bool requested = true;
  std::optional<bool> granted;  // null for the microphone: its answer comes later
};

// Reply of "audio.start_services" / "audio.start_capture".
struct StartServicesReply {
  bool started = false;
};

// Reply of "audio.clip_promote".
struct ClipPromoteReply {
  bool promoted = false;
};

// Executable name to label, the labels of the policy in force until the host
// sets one.
const std::map<std::string, std::string>& default_source_labels();

// The voice-chat programs of that policy, in the order they are listed.
const std::vector<std::string>& default_voice_chat_apps();

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::SetPipelineDeviceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SuppressInputArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ClipPromoteArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SourcePolicyArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::TurnOnMicrophoneArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::PermissionArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::EngineDevice);
KAVREL_JSON_DECLARE(kavrel::ops::records::AudioMuteConfig);
KAVREL_JSON_DECLARE(kavrel::ops::records::ActiveSources);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetMuteReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetPipelineDeviceReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::ActiveDevices);
KAVREL_JSON_DECLARE(kavrel::ops::records::DefaultDeviceNames);
KAVREL_JSON_DECLARE(kavrel::ops::records::PermissionsReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::PermissionRequestReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::StartServicesReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::ClipPromoteReply);
