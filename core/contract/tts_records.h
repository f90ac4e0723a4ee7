#pragma once
// Argument and reply records of the speech-synthesis ("tts.") operations and
// of their public "speech." names.
//
// Argument records are read with ops::read_args: unknown keys, a key given
// twice, a missing required key and a value of the wrong kind are refused
// with invalid_args and the reader's message. A "voice" key may be left out
// or be null (no voice given); otherwise it is a VoiceSource one-key object
// (core/contract/enums.h). Replies are written with ops::reply (keys in byte
// order); a text that is not UTF-8 fails with "serialising reply: ...".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops::records {

// "tts.check_voice": the recording to check as a voice source.
struct CheckVoiceArgs {
  std::string path;
  friend bool operator==(const CheckVoiceArgs&, const CheckVoiceArgs&) = default;
};

// "tts.speak_session": voice out of the session's own translated speech on
// or off, and how it speaks. Every key but "enabled" may be left out or be
// null; the handler fills the defaults ("mic", "follow", the preset
// "serena", 1.0, true) when "enabled" is true.
struct SpeakSessionArgs {
  bool enabled = false;
  std::optional<std::string> stream;
  std::optional<std::string> language;
  std::optional<VoiceSource> voice;
  std::optional<float> speed;  // a JSON integer is taken as a float
  std::optional<bool> presynth;
  friend bool operator==(const SpeakSessionArgs&, const SpeakSessionArgs&) = default;
};

// "tts.cancel": one request by its id; absent or null: everything in flight.
struct CancelArgs {
  std::optional<std::string> id;
  friend bool operator==(const CancelArgs&, const CancelArgs&) = default;
};

// "tts.set_residency": "mode" required; "prewarm_on_speech" absent or null: none.
struct ResidencyArgs {
  Residency mode = Residency::OnDemand;
  std::optional<bool> prewarm_on_speech;
  friend bool operator==(const ResidencyArgs&, const ResidencyArgs&) = default;
};

// "tts.presynth": "text" and "lang" required; "speed" 1.0 when left out
// (null refused).
struct PresynthArgs {
  std::string text;
  std::string lang;
  std::optional<VoiceSource> voice;
  float speed = 1.0F;
  friend bool operator==(const PresynthArgs&, const PresynthArgs&) = default;
};

// "tts.synthesize": "id", "text" and "lang" required; "speed" 1.0, "split"
// true and "priority" "normal" when left out (null refused).
struct SynthesizeArgs {
  std::string id;
  std::string text;
  std::string lang;
  std::optional<VoiceSource> voice;
  float speed = 1.0F;
  bool split = true;
  SynthPriority priority = SynthPriority::Normal;
  friend bool operator==(const SynthesizeArgs&, const SynthesizeArgs&) = default;
};

// Reply of "tts.speak_session": the speak-session state in force after the
// call. A speed that is not finite is written as null.
struct SpeakSessionReply {
  bool enabled = false;
  std::optional<std::string> stream;
  std::optional<std::string> language;
  VoiceSource voice = PresetVoice{"serena"};
  float speed = 1.0F;
  bool presynth = true;
  friend bool operator==(const SpeakSessionReply&, const SpeakSessionReply&) = default;
};

// One entry of the reply of "tts.voices".
struct VoiceEntry {
  VoiceSource voice = PresetVoice{"serena"};
  std::string label;
  bool ready = false;
  friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};

// The reply of "tts.voices": a JSON array of entries.
using VoiceListReply = std::vector<VoiceEntry>;

// The reply array, the entries in order; a text that is not UTF-8 fails with
// engine "serialising reply: {error}".
std::expected<json::Value, OpError> serialize_voice_list(const VoiceListReply& list);

// The name of the user's learned voice.
inline constexpr char kLearnedVoiceName[] = "my_voice";

// The voices offered: one ready entry per installed preset ({"preset": name},
// labelled with the name), or the default preset "serena" alone when none is
// installed; then, when the learned recording exists (`learned_ready` set),
// the learned voice "my_voice" with that readiness.
VoiceListReply voice_list(std::span<const std::string> presets, std::optional<bool> learned_ready);

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::CheckVoiceArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SpeakSessionArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::CancelArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ResidencyArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::PresynthArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SynthesizeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SpeakSessionReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::VoiceEntry);
