#pragma once
// The user's settings document, config.json: seven sections (languages,
// overlay, processing, models, cloud, audio, privacy), their defaults and the
// strict reading and exact writing rules of the file.
//
// Reading: keys match exactly; unknown keys are skipped (and gone at the next
// save); a key given twice is an error; "languages", "overlay", "processing"
// and "models" are required; integers must fit their field and carry no
// fraction or exponent; null stands only for an absent optional text or an
// absent speech-model preference.
// Writing: two-space indentation, members in declared order, floats in their
// shortest 32-bit form, no line feed after the final "}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/settings.h"

namespace kavrel::config {

enum class OverlayMode : std::uint8_t { Subtitle, Chatlog, Compact, Dual };

enum class OverlayPosition : std::uint8_t {
  TopLeft,
  TopCenter,
  TopRight,
  MiddleLeft,
  Center,
  MiddleRight,
  BottomLeft,
  BottomCenter,
  BottomRight,
};

// The user's explicit speech-model choice; absent means automatic.
enum class AsrModelPreference : std::uint8_t { Base, Large };

std::string_view to_word(OverlayMode mode);          // "Subtitle", ...
std::string_view to_word(OverlayPosition position);  // "BottomCenter", ...
std::string_view to_word(AsrModelPreference pref);   // "base", "large"

struct LanguageConfig {
  std::string native = "en";
  std::string mic_language = "auto";
  std::string desktop_language = "auto";
  std::vector<std::string> enabled_languages = default_enabled_languages();  // "en", "zh", "ja", "ko", "vi"
  std::optional<std::string> game_language;
  bool conversation_mode = false;
  bool multi_language_enabled = false;
  std::vector<std::string> recognition_languages;

  static std::vector<std::string> default_enabled_languages();
  friend bool operator==(const LanguageConfig&, const LanguageConfig&) = default;
};

struct AppearanceConfig {
  std::uint32_t font_size = 24;
  float background_opacity = 0.8F;
  std::string text_color = "#FFFFFF";
  bool show_original = true;
  bool show_speaker = true;
  friend bool operator==(const AppearanceConfig&, const AppearanceConfig&) = default;
};

struct BehaviorConfig {
  std::uint64_t max_messages = 3;
  std::uint32_t message_duration_secs = 8;
  bool fade_animation = true;
  bool click_through = true;
  friend bool operator==(const BehaviorConfig&, const BehaviorConfig&) = default;
};

struct OverlayConfig {
  OverlayMode mode = OverlayMode::Subtitle;
  OverlayPosition position = OverlayPosition::BottomCenter;
  AppearanceConfig appearance;
  BehaviorConfig behavior;
  friend bool operator==(const OverlayConfig&, const OverlayConfig&) = default;
};

struct ProcessingConfig {
  float vad_threshold = 0.01F;
  std::uint32_t silence_threshold_ms = 1000;
  friend bool operator==(const ProcessingConfig&, const ProcessingConfig&) = default;
};

struct ModelConfig {
  std::string asr_model_id = "sherpa/streaming_zipformer_en_int8";
  std::string mt_model_id = "madlad400-int4-awq";
  std::string asr_backend = "sherpa-local";
  std::string asr_mode = "standard";

  static ModelConfig defaults() { return ModelConfig{}; }
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

struct CloudConfig {
  std::string api_endpoint;  // empty here; defaults() fills in the selected API base
  bool cloud_enabled = true;
  bool remember_login = true;

  // The API base of the endpoint selection (endpoints::get_or_init), both switches on.
  static CloudConfig defaults();
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

struct AudioDeviceConfig {
  std::optional<std::string> mic_device_id;
  std::optional<std::string> desktop_device_id;
  friend bool operator==(const AudioDeviceConfig&, const AudioDeviceConfig&) = default;
};

struct PrivacyConfig {
  bool crash_reporting_enabled = true;
  bool session_telemetry_enabled = true;
  std::optional<AsrModelPreference> asr_model_preference;  // written only when set
  bool cloud_audio_offered = false;                        // written only when true
  friend bool operator==(const PrivacyConfig&, const PrivacyConfig&) = default;
};

struct Config {
  LanguageConfig languages;
  OverlayConfig overlay;
  ProcessingConfig processing;
  ModelConfig models;
  CloudConfig cloud;
  AudioDeviceConfig audio;
  PrivacyConfig privacy;

  // Every section at its default; the cloud section from CloudConfig::defaults().
  static Config defaults();
  friend bool operator==(const Config&, const Config&) = default;
};

// A fault of the document's text, with its position when it has one.
struct ParseError {
  std::string message;  // e.g. "missing field `languages` at line 1 column 2"
};

// Reads the document by the rules above. Never throws.
std::expected<Config, ParseError> parse_config(std::string_view text);

// The file's text. Fails only for a text member that is not valid UTF-8.
std::expected<std::string, std::string> write_config(const Config& config);

// The languages and models the engine receives (the shared core's settings record).
records::EngineSettings engine_settings(const Config& config);

}  // namespace kavrel::config
