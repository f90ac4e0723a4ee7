#pragma once
// The pure functions that turn the voice-out state into JSON and back: the
// status document the front end shows, the arguments that bind the engine's
// synthesis to voice out, the reference to a voice, the spoken language and the
// microphone mute state read at start-up. None keeps state or blocks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/records/voice_prefs.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out {

struct Counters;

// The base languages voice output can speak.
inline constexpr std::array<std::string_view, 10> kSpokenLanguages = {"zh", "en", "de", "it", "pt",
                                                                       "es", "ja", "ko", "fr", "ru"};
inline constexpr std::string_view kDefaultPreset = "serena";
// The speaking speed sent to the engine (1.3 in single precision).
inline constexpr float kSpeakingSpeed = 1.3F;
// Download sizes shown for missing voice files.
inline constexpr std::uint64_t kRuntimeBytes = 63963136;   // 61 MiB
inline constexpr std::uint64_t kModelsBytes = 998244352;   // 952 MiB
inline constexpr std::uint64_t kBothBytes = 1062207488;    // the sum
// This computer's Piper voice, which needs no runtime.
inline constexpr std::string_view kPiperVoiceId = "tts/piper-en-us-ljspeech";
inline constexpr std::uint64_t kPiperBytes = 64096404;     // 61 MiB

// The document of "voice_out_status" in host voice output, from the
// preferences, the engine's "tts.status" reply (read leniently) and the counters.
json::Value status_doc(const VoicePrefs& prefs, const json::Value& status, const Counters& counters);
// The arguments of "tts.speak_session": on, {"enabled": true, "stream": "mic",
// "language", "voice", "speed", "presynth": true}; off, {"enabled": false}.
json::Value binding_args(const VoicePrefs& prefs, bool on);
// "my_voice" → {"learned": "my_voice"}; none, "" or "default" → the default
// preset; any other name → {"preset": name}.
json::Value voice_ref(const std::optional<std::string>& voice);
// The tag trimmed, cut before its first "_" or "-", ASCII-lowered.
std::string base_lang(std::string_view tag);
// None for none or blank; else the supported base language, or the error
// "voice output cannot speak '<trimmed>'".
std::expected<std::optional<std::string>, std::string> normalize_output_language(
    const std::optional<std::string>& language);
// The engine's audio mute state ({"micMuted", "desktopMuted"} or [mic, desktop]):
// whether the microphone is muted; false for anything malformed.
bool mic_muted_in(const json::Value& state);

}  // namespace kavrel::client::voice_out
