/*
 * Turns a voice choice into the recording to speak with, and builds the keys that tell rendered
 * clips apart. VoiceSources holds the folders; the lookups test the disk on each call, so a
 * recording added or removed later is noticed. Presets beside the executable win over those in the
 * voice folder. Some helpers return a path that may not exist, while current_voice_path tests the
 * file before handing it out.
 */
#include "engine/tts/service/voice_sources.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <system_error>

#include "core/text/utf8.h"
#include "engine/models/roles.h"
#include "engine/tts/voiceprint/voiceprint.h"
#include "platform/paths/paths.h"

namespace kavrel::tts {

// The match is exact and case-sensitive. "default" and "my_voice" are reserved words, so a preset
// with either name cannot be chosen through this text form.
VoiceChoice VoiceChoice::parse(std::string_view text) {
  if (text.empty() || text == "default") return {};
  if (text == "my_voice") return learned();
  return preset(std::string(text));
}

std::string_view VoiceChoice::kind_label() const noexcept {
  switch (kind) {
    case Kind::Default:
      return "default";
    case Kind::Preset:
      return "preset";
    case Kind::Learned:
      return "my_voice";
  }
  return "default";
}

}  // namespace kavrel::tts

namespace kavrel::tts::service {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& path) {
  // With an error code the check does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string speed_bits(float speed) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(speed)));
  return hex;
}

}  // namespace

VoiceSources VoiceSources::of(const platform::PathEnv& env) {
  const storage::StorageDirs dirs = storage::storage_dirs(env);
  VoiceSources sources;
  sources.voice_dir = dirs.voice_dir;
  sources.legacy_voice_dir = dirs.legacy_voice_dir;
  std::error_code ec;
  // If the link cannot be read, exe_dir stays unset and presets come from the voice folder alone.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) sources.exe_dir = exe.parent_path();
  return sources;
}

VoiceSources VoiceSources::of_process() { return of(platform::PathEnv::from_process()); }

fs::path voice_presets_dir(const VoiceSources& sources, std::string_view name) {
  // The name is kept to its safe characters by the preset lookup of the voiceprint cache.
  cosy::VoiceLocations where;
  if (sources.exe_dir) {
    where.preset_dirs = {*sources.exe_dir / "tts" / "voice" / "presets"};
    fs::path beside = where.preset_recording(name);
    if (file_exists(beside)) return beside;
  }
  where.preset_dirs = {sources.voice_dir / "presets"};
  // Returned without testing that it exists, so callers that need the file must check.
  return where.preset_recording(name);
}

bool is_preset_path(const VoiceSources& sources, const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string stem = path.stem().native();
  if (!text::is_valid_utf8(stem)) return false;
  const fs::path preset = voice_presets_dir(sources, stem);
  // Compares whole paths element by element, so doubled separators do not matter, but symbolic
  // links are not resolved. A voice-folder preset does not match while a file of the same name
  // beside the executable takes precedence.
  return std::ranges::equal(path, preset);
}

std::optional<fs::path> resolve_preset(const VoiceSources& sources, const std::optional<fs::path>& path) {
  // A matching path is returned even if its file is missing; only the fallback is tested.
  if (path && is_preset_path(sources, *path)) return path;
  fs::path fallback = voice_presets_dir(sources, kDefaultPreset);
  if (file_exists(fallback)) return fallback;
  return std::nullopt;
}

fs::path learned_voice_wav(const VoiceSources& sources) {
  const fs::path mine = sources.voice_dir / "my_voice.wav";
  const fs::path older = sources.legacy_voice_dir / "my_voice.wav";
  // With neither file present the answer is the path in the current voice folder, not the legacy
  // one.
  return file_exists(mine) ? mine : file_exists(older) ? older : mine;
}

std::optional<fs::path> current_voice_path(const VoiceSources& sources, const VoiceChoice& choice,
                                           bool my_voice_ready) {
  fs::path path;
  switch (choice.kind) {
    case VoiceChoice::Kind::Preset:
      path = voice_presets_dir(sources, choice.name);
      break;
    case VoiceChoice::Kind::Learned:
      // Until the learned voice is ready, this choice speaks with the default preset.
      path = my_voice_ready ? learned_voice_wav(sources) : voice_presets_dir(sources, kDefaultPreset);
      break;
    case VoiceChoice::Kind::Default:
      path = voice_presets_dir(sources, kDefaultPreset);
      break;
  }
  // A missing preset yields none here; it is not replaced by the default one.
  if (!file_exists(path)) return std::nullopt;
  return path;
}

std::string voice_choice_label(const VoiceChoice& choice) {
  switch (choice.kind) {
    case VoiceChoice::Kind::Preset:
      return choice.name;
    case VoiceChoice::Kind::Learned:
      return "my_voice";
    case VoiceChoice::Kind::Default:
      break;
  }
  return "default";
}

std::string cache_key(float speed, const VoiceChoice& voice, bool my_voice_ready, std::string_view first,
                      std::string_view second) {
  // The ready flag is part of the key because the "my_voice" label stays the same while its
  // recording changes from the default preset to the learned one. Speed 1.0, preset "p1", flag
  // false and parts "a" and "b" give "3f800000|p1|false|a|b".
  std::string key = speed_bits(speed) + '|' + voice_choice_label(voice) + (my_voice_ready ? "|true|" : "|false|");
  key += first;
  key += '|';
  key += second;
  return key;
}

std::string text_cache_key(std::string_view voice_key, std::string_view text, std::string_view language,
                           float speed) {
  std::string lowered(text);
  // Only ASCII letters are folded, so "Hello" and "HELLO" share a key while the bytes of other
  // UTF-8 characters stay untouched. The language is not folded: "EN" and "en" give different
  // keys.
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string key = speed_bits(speed) + '|';
  key += voice_key;
  key += '|' + lowered + '|';
  key += language;
  return key;
}

}  // namespace kavrel::tts::service
