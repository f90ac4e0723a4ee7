/*
 * Binds the audio operations' argument and reply records to their JSON keys and holds the built-in
 * source labels and voice-chat list. A Describe specialization pairs each key with a member
 * pointer, and KAVREL_JSON_DEFINE follows it for the same type. The argument tables set
 * refuse_unknown; the reply tables do not. Mute arguments take a longer path: they are read into a
 * helper with one optional per spelling, then checked and merged into SetMuteArgs by
 * read_set_mute_args. The two default lists are constants built on first use and are independent
 * of the tables.
 */
#include "core/contract/audio_records.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/json/record.h"

namespace AR = kavrel::ops::records;

namespace kavrel::ops::records::detail {
// The mute arguments as written: each spelling is its own key, so the
// unknown-key message lists all four and a flag given under both spellings
// can be told apart.
struct SetMuteSpellings {
  // Optional rather than bool, because the reader must tell a written false from a spelling that
  // was not given.
  std::optional<bool> mic_camel;
  std::optional<bool> mic_snake;
  std::optional<bool> desktop_camel;
  std::optional<bool> desktop_snake;
};
}  // namespace kavrel::ops::records::detail

// The header declares the public records; this helper exists only in this source file, so it is
// declared here, ahead of its description.
KAVREL_JSON_DECLARE(AR::detail::SetMuteSpellings);

template <>
struct kavrel::json::Describe<AR::detail::SetMuteSpellings> {
  using T = AR::detail::SetMuteSpellings;
  // Carries the name of the public record, not of the helper that is really being filled.
  static constexpr std::string_view name = "SetMuteArgs";
  static constexpr bool refuse_unknown = true;
  // Every spelling needs a member of its own: {"micMuted": true, "mic_muted": true} fills two
  // optionals, so the clash is still visible after reading. Two keys sharing one member would hide
  // it.
  static constexpr auto fields = std::tuple{field("micMuted", &T::mic_camel), field("mic_muted", &T::mic_snake),
                                            field("desktopMuted", &T::desktop_camel),
                                            field("desktop_muted", &T::desktop_snake)};
};
KAVREL_JSON_DEFINE(AR::detail::SetMuteSpellings);

template <>
struct kavrel::json::Describe<AR::SetPipelineDeviceArgs> {
  using T = AR::SetPipelineDeviceArgs;
  static constexpr std::string_view name = "SetPipelineDeviceArgs";
  static constexpr bool refuse_unknown = true;
  // "lane" has no default and must be given; "device_id" is optional, so an object with only
  // "lane" reads with an empty device_id.
  static constexpr auto fields = std::tuple{field("lane", &T::lane), field("device_id", &T::device_id)};
};
KAVREL_JSON_DEFINE(AR::SetPipelineDeviceArgs);

template <>
struct kavrel::json::Describe<AR::SuppressInputArgs> {
  using T = AR::SuppressInputArgs;
  static constexpr std::string_view name = "SuppressInputArgs";
  static constexpr bool refuse_unknown = true;
  // Zero is a value, not a missing one: {"mic_ms": 0} gives mic_ms holding 0 and leaves
  // desktop_device_ms empty, which means "unchanged". Test the optional, not the number.
  static constexpr auto fields =
      std::tuple{field("mic_ms", &T::mic_ms), field("desktop_device_ms", &T::desktop_device_ms)};
};
KAVREL_JSON_DEFINE(AR::SuppressInputArgs);

template <>
struct kavrel::json::Describe<AR::ClipPromoteArgs> {
  using T = AR::ClipPromoteArgs;
  static constexpr std::string_view name = "ClipPromoteArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("sample_ref", &T::sample_ref)};
};
KAVREL_JSON_DEFINE(AR::ClipPromoteArgs);

template <>
struct kavrel::json::Describe<AR::SourcePolicyArgs> {
  using T = AR::SourcePolicyArgs;
  static constexpr std::string_view name = "SourcePolicyArgs";
  static constexpr bool refuse_unknown = true;
  // The two lists and the label map have no default, so they must be present even when empty,
  // while both numbers may be left out. {"voice_chat": [], "labels": {}, "never_capture": []} is
  // therefore a complete shape.
  static constexpr auto fields =
      std::tuple{field("voice_chat", &T::voice_chat), field("labels", &T::labels),
                 field("never_capture", &T::never_capture), field("max_sources", &T::max_sources),
                 field("idle_close_ms", &T::idle_close_ms)};
};
KAVREL_JSON_DEFINE(AR::SourcePolicyArgs);

template <>
struct kavrel::json::Describe<AR::TurnOnMicrophoneArgs> {
  using T = AR::TurnOnMicrophoneArgs;
  static constexpr std::string_view name = "TurnOnMicrophoneArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("device", &T::device)};
};
KAVREL_JSON_DEFINE(AR::TurnOnMicrophoneArgs);

template <>
struct kavrel::json::Describe<AR::PermissionArgs> {
  using T = AR::PermissionArgs;
  static constexpr std::string_view name = "PermissionArgs";
  static constexpr bool refuse_unknown = true;
  // Any string passes at this stage, so a successful read does not mean the kind is a known one.
  static constexpr auto fields = std::tuple{field("kind", &T::kind)};
};
KAVREL_JSON_DEFINE(AR::PermissionArgs);

template <>
struct kavrel::json::Describe<AR::EngineDevice> {
  using T = AR::EngineDevice;
  static constexpr std::string_view name = "EngineDevice";
  // Only "kind" may be missing. Its fallback is repeated as the member's initializer in the
  // header; change both together, or a default-built device and one read without the key will
  // differ. A string_view lets the text sit in the constexpr tuple.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("is_default", &T::is_default),
                 field("kind", &T::kind).defaulted(std::string_view("physical"))};
};
KAVREL_JSON_DEFINE(AR::EngineDevice);

template <>
struct kavrel::json::Describe<AR::AudioMuteConfig> {
  using T = AR::AudioMuteConfig;
  static constexpr std::string_view name = "AudioMuteConfig";
  // Both flags have a fallback, so {"micMuted": true} reads as microphone muted, desktop not
  // muted. Only the camelCase keys are listed here, unlike the arguments above, which also take
  // snake_case.
  static constexpr auto fields = std::tuple{field("micMuted", &T::mic_muted).defaulted(false),
                                            field("desktopMuted", &T::desktop_muted).defaulted(false)};
};
KAVREL_JSON_DEFINE(AR::AudioMuteConfig);

template <>
struct kavrel::json::Describe<AR::ActiveSources> {
  using T = AR::ActiveSources;
  static constexpr std::string_view name = "ActiveSources";
  // Neither key has a fallback: the false initializers in the struct serve default construction
  // and do not make a key optional.
  static constexpr auto fields = std::tuple{field("mic", &T::mic), field("desktop", &T::desktop)};
};
KAVREL_JSON_DEFINE(AR::ActiveSources);

template <>
struct kavrel::json::Describe<AR::SetMuteReply> {
  using T = AR::SetMuteReply;
  static constexpr std::string_view name = "SetMuteReply";
  // These keys are snake_case although AudioMuteConfig writes the same two flags in camelCase, so
  // the two records cannot stand in for each other as JSON.
  static constexpr auto fields =
      std::tuple{field("mic_muted", &T::mic_muted), field("desktop_muted", &T::desktop_muted),
                 field("active", &T::active), field("sources_changed", &T::sources_changed)};
};
KAVREL_JSON_DEFINE(AR::SetMuteReply);

template <>
struct kavrel::json::Describe<AR::SetPipelineDeviceReply> {
  using T = AR::SetPipelineDeviceReply;
  static constexpr std::string_view name = "SetPipelineDeviceReply";
  static constexpr auto fields = std::tuple{field("switched_live", &T::switched_live)};
};
KAVREL_JSON_DEFINE(AR::SetPipelineDeviceReply);

template <>
struct kavrel::json::Describe<AR::ActiveDevices> {
  using T = AR::ActiveDevices;
  static constexpr std::string_view name = "ActiveDevices";
  // "mic_kind" must be present when reading, even though the member starts as "none"; it has no
  // fallback here, in contrast to the "kind" of EngineDevice.
  static constexpr auto fields =
      std::tuple{field("mic_device", &T::mic_device), field("desktop_device", &T::desktop_device),
                 field("mic_is_system_monitor", &T::mic_is_system_monitor), field("mic_kind", &T::mic_kind),
                 field("default_input", &T::default_input), field("default_output", &T::default_output)};
};
KAVREL_JSON_DEFINE(AR::ActiveDevices);

template <>
struct kavrel::json::Describe<AR::DefaultDeviceNames> {
  using T = AR::DefaultDeviceNames;
  static constexpr std::string_view name = "DefaultDeviceNames";
  static constexpr auto fields = std::tuple{field("input", &T::input), field("output", &T::output)};
};
KAVREL_JSON_DEFINE(AR::DefaultDeviceNames);

template <>
struct kavrel::json::Describe<AR::PermissionsReply> {
  using T = AR::PermissionsReply;
  static constexpr std::string_view name = "PermissionsReply";
  // An empty optional is written as null, which keeps "not known" apart from a screen_capture of
  // false.
  static constexpr auto fields =
      std::tuple{field("microphone", &T::microphone), field("screen_capture", &T::screen_capture)};
};
KAVREL_JSON_DEFINE(AR::PermissionsReply);

template <>
struct kavrel::json::Describe<AR::PermissionRequestReply> {
  using T = AR::PermissionRequestReply;
  static constexpr std::string_view name = "PermissionRequestReply";
  // A default-built reply is written as {"granted": null, "requested": true}: asked for, with no
  // answer yet.
  static constexpr auto fields = std::tuple{field("requested", &T::requested), field("granted", &T::granted)};
};
KAVREL_JSON_DEFINE(AR::PermissionRequestReply);

template <>
struct kavrel::json::Describe<AR::StartServicesReply> {
  using T = AR::StartServicesReply;
  static constexpr std::string_view name = "StartServicesReply";
  static constexpr auto fields = std::tuple{field("started", &T::started)};
};
KAVREL_JSON_DEFINE(AR::StartServicesReply);

template <>
struct kavrel::json::Describe<AR::ClipPromoteReply> {
  using T = AR::ClipPromoteReply;
  static constexpr std::string_view name = "ClipPromoteReply";
  static constexpr auto fields = std::tuple{field("promoted", &T::promoted)};
};
KAVREL_JSON_DEFINE(AR::ClipPromoteReply);

namespace kavrel::ops::records {

// The order of the checks decides which error is reported: first whatever read_args refuses, then
// null, then a doubled spelling. {"micMuted": null, "mic_muted": true} thus fails for the null,
// not as a duplicate.
std::expected<SetMuteArgs, OpError> read_set_mute_args(const json::Value& args) {
  // Unknown keys are refused here, so the loop below meets only the four flag keys and can word
  // its error for a boolean without looking at the key.
  auto read = read_args<detail::SetMuteSpellings>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // The shape reads null as "not given"; a flag may only be left out, never null.
  for (const auto& [key, value] : args.items()) {
    // The raw arguments have to be searched, since in the helper a null and an absent key are both
    // an empty optional. Without this check {"micMuted": null} would pass as not muted.
    if (value.is_null()) return std::unexpected(OpError::invalid_args("invalid type: null, expected a boolean"));
  }
  // Tests presence, not value, so two equal flags are refused too. The microphone pair comes first
  // and is the one named when both flags are doubled.
  if (read->mic_camel && read->mic_snake)
    return std::unexpected(OpError::invalid_args("duplicate field `mic_muted`"));
  if (read->desktop_camel && read->desktop_snake)
    return std::unexpected(OpError::invalid_args("duplicate field `desktop_muted`"));
  // At most one spelling per flag is left by now, so the order of the fallbacks does not affect
  // the result. {"desktopMuted": true} gives {false, true}. The values are positional: microphone
  // first, as SetMuteArgs declares them; swapped, two bools would still compile.
  return SetMuteArgs{read->mic_snake.value_or(read->mic_camel.value_or(false)),
                     read->desktop_snake.value_or(read->desktop_camel.value_or(false))};
}

// Returns the same map on each call, by reference and without copying. It is built once, on the
// first call, and C++ makes that step thread-safe.
const std::map<std::string, std::string>& default_source_labels() {
  // Keys are lower-case and std::map compares them exactly, so "Discord.exe" finds nothing unless
  // the caller lower-cases it. Several programs may share a label, as the three Discord builds do,
  // so a label does not identify one executable. Iteration follows key order, not the order
  // written here.
  static const std::map<std::string, std::string> labels = {
      {"discord.exe", "Discord"},
      {"discordptb.exe", "Discord"},
      {"discordcanary.exe", "Discord"},
      {"teamspeak.exe", "TeamSpeak"},
      {"ts3client_win64.exe", "TeamSpeak"},
      {"ts3client_win32.exe", "TeamSpeak"},
      {"mumble.exe", "Mumble"},
      {"chrome.exe", "Chrome"},
      {"msedge.exe", "Edge"},
      {"firefox.exe", "Firefox"},
      {"spotify.exe", "Spotify"},
      {"vlc.exe", "VLC"},
      {"steamwebhelper.exe", "Steam"},
      {"steam.exe", "Steam"},
  };
  return labels;
}

const std::vector<std::string>& default_voice_chat_apps() {
  // Each of these seven names is also a key of default_source_labels, but nothing enforces that;
  // add a new program to both. Browsers, media players and Steam have a label yet are not voice
  // chat. A vector keeps the written order.
  static const std::vector<std::string> apps = {"discord.exe",         "discordptb.exe",      "discordcanary.exe",
                                                "teamspeak.exe",       "ts3client_win64.exe", "ts3client_win32.exe",
                                                "mumble.exe"};
  return apps;
}

}  // namespace kavrel::ops::records
