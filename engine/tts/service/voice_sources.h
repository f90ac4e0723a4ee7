#pragma once
// The reference voices the synthesis service speaks with: the voice choice of
// voice out, where preset recordings and the learned recording lie, and the
// text keys under which the worker caches rendered clips. Recordings are only
// looked up in the application's own folders (beside the executable and in the
// data folder); a caller never names a folder of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::tts {

// The voice voice out speaks with: the default preset, a named preset or the learned voice.
struct VoiceChoice {
  enum class Kind { Default, Preset, Learned };
  Kind kind = Kind::Default;
  std::string name;  // the preset's name (Preset only)

  // "" and "default" give Default, "my_voice" gives Learned, any other text a Preset of that name.
  static VoiceChoice parse(std::string_view text);
  static VoiceChoice preset(std::string name) { return {Kind::Preset, std::move(name)}; }
  static VoiceChoice learned() { return {Kind::Learned, {}}; }

  // The diagnostics label: "default", "preset" or "my_voice".
  [[nodiscard]] std::string_view kind_label() const noexcept;
  bool operator==(const VoiceChoice&) const = default;
};

}  // namespace kavrel::tts

namespace kavrel::tts::service {

inline constexpr std::string_view kDefaultPreset = "serena";

// The folders voice recordings are read from.
struct VoiceSources {
  std::optional<std::filesystem::path> exe_dir;  // the folder of the running executable, when known
  std::filesystem::path voice_dir;               // <data>/voice
  std::filesystem::path legacy_voice_dir;        // <data>/models/tts/voice, the older location

  // The folders of this process: its executable's folder and the data folder of `env`.
  static VoiceSources of(const platform::PathEnv& env);
  static VoiceSources of_process();
};

// The preset file of `name` (kept to ASCII letters, digits, "-" and "_", then ".wav"):
// <exe>/tts/voice/presets/<file> when that file exists, else <voice>/presets/<file>
// (whether or not it exists).
std::filesystem::path voice_presets_dir(const VoiceSources& sources, std::string_view name);
// True when `path` is, component by component, the preset file of its own file stem.
bool is_preset_path(const VoiceSources& sources, const std::filesystem::path& path);
// `path` when it is a preset file; else the default preset's file when it exists; else none.
std::optional<std::filesystem::path> resolve_preset(const VoiceSources& sources,
                                                    const std::optional<std::filesystem::path>& path);
// <voice>/my_voice.wav when there, else the older location when there, else the new location.
std::filesystem::path learned_voice_wav(const VoiceSources& sources);
// The recording `choice` speaks with (Learned before the learned voice is ready speaks the
// default preset); none when that file does not exist.
std::optional<std::filesystem::path> current_voice_path(const VoiceSources& sources, const VoiceChoice& choice,
                                                        bool my_voice_ready);
// "default", "my_voice" or the preset's name.
std::string voice_choice_label(const VoiceChoice& choice);
// The worker's key of a clip in the current voice:
// "<speed bits as 8 hex digits>|<voice text>|<true|false>|<first>|<second>".
std::string cache_key(float speed, const VoiceChoice& voice, bool my_voice_ready, std::string_view first,
                      std::string_view second);
// "<speed bits as 8 hex digits>|<voice key>|<text, ASCII lower-cased>|<language>".
std::string text_cache_key(std::string_view voice_key, std::string_view text, std::string_view language,
                           float speed);

}  // namespace kavrel::tts::service
