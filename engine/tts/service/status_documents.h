#pragma once
// The documents "tts.status" gives when the synthesis service has nothing of
// its own to report, and the entries of the preset voices of "tts.voices".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::tts {

// The learned voice's recording inside the folder the synthesis service keeps it in.
inline constexpr const char* kLearnedVoiceFile = "my_voice.wav";

// `given` when there is one; else {"enabled": false, "phase", "progress", "ready"},
// "ready"/1.0/true when `voice_dir`/my_voice.wav exists (checked on every call),
// "idle"/0.0/false otherwise.
json::Value default_learning_status(std::optional<json::Value> given, const std::filesystem::path& voice_dir);
// `given` when there is one; else every counter 0 ("mean_rtf" the float 0.0).
json::Value default_counters(std::optional<json::Value> given);
// {"label": name, "ready": true, "voice": {"preset": name}} per name, in order.
json::Value preset_voice_entries(const std::vector<std::string>& names);

}  // namespace kavrel::tts
