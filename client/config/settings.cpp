/*
 * Converts the settings between their JSON text and Config, and supplies the defaults and the
 * engine's snapshot. Reading is driven by the Describe tables: parse_config() fills a ConfigWire,
 * then moves its sections into a Config and interprets the speech-model preference. Writing does
 * not use those records; to_document() builds the document by hand, with to_word() supplying the
 * words for enumerations. Member names therefore stand in two places and have to agree. Cloud
 * defaults come from the process-wide endpoint configuration, so building them can trigger its
 * first selection.
 */
#include "client/config/settings.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/config/api_endpoint.h"
#include "core/json/record.h"
#include "core/lang/default_languages.h"

namespace kavrel::config {

std::vector<std::string> LanguageConfig::default_enabled_languages() {
  return session::default_enabled_languages();
}

// The endpoint is the base this process has chosen, not a fixed text. If nothing was chosen yet,
// the call runs the selection, which may read api_override.json under settings_files_lock(); a
// caller holding that lock needs the choice to have been made before.
CloudConfig CloudConfig::defaults() {
  CloudConfig cloud;
  cloud.api_endpoint = endpoints::get_or_init().base_url;
  return cloud;
}

// Only models and cloud have defaults that are computed by a function; the other sections keep
// what default construction gives them.
Config Config::defaults() {
  Config config;
  config.models = ModelConfig::defaults();
  config.cloud = CloudConfig::defaults();
  return config;
}

namespace detail {

// The privacy section as read: the speech-model preference may be any JSON
// value and is interpreted afterwards.
struct PrivacyWire {
  bool crash_reporting_enabled = true;
  bool session_telemetry_enabled = true;
  // Held as a raw value so that 3 or "medium" reaches preference_of() and becomes automatic there,
  // instead of having to fit a type while the document is parsed.
  std::optional<json::Value> asr_model_preference;
  bool cloud_audio_offered = false;
};

// Has the sections of Config, with PrivacyWire in place of the final privacy section;
// parse_config() carries each one over.
struct ConfigWire {
  LanguageConfig languages;
  OverlayConfig overlay;
  ProcessingConfig processing;
  ModelConfig models;
  CloudConfig cloud;
  AudioDeviceConfig audio;
  PrivacyWire privacy;
};

// A missing member reads as the value it has in a default-constructed record.
template <auto Member>
struct DefaultOf;
// The specialization takes the record type and the member type from the pointer itself, so a table
// names just the member, as in DefaultOf<&T::asr_mode>. The conversion builds a fresh record and
// copies that one member, which keeps the default in a single place: the record's own initializer.
template <class T, class M, M T::*Member>
struct DefaultOf<Member> {
  operator M() const { return T{}.*Member; }
};

// Puts off CloudConfig::defaults() until a value is needed. The field tables are constexpr and
// could not hold a base URL that is chosen at run time.
struct CloudDefault {
  operator CloudConfig() const { return CloudConfig::defaults(); }
};

}  // namespace detail
}  // namespace kavrel::config

KAVREL_JSON_DECLARE(kavrel::config::OverlayMode);
KAVREL_JSON_DECLARE(kavrel::config::OverlayPosition);
KAVREL_JSON_DECLARE(kavrel::config::LanguageConfig);
KAVREL_JSON_DECLARE(kavrel::config::AppearanceConfig);
KAVREL_JSON_DECLARE(kavrel::config::BehaviorConfig);
KAVREL_JSON_DECLARE(kavrel::config::OverlayConfig);
KAVREL_JSON_DECLARE(kavrel::config::ProcessingConfig);
KAVREL_JSON_DECLARE(kavrel::config::ModelConfig);
KAVREL_JSON_DECLARE(kavrel::config::CloudConfig);
KAVREL_JSON_DECLARE(kavrel::config::AudioDeviceConfig);
KAVREL_JSON_DECLARE(kavrel::config::detail::PrivacyWire);
KAVREL_JSON_DECLARE(kavrel::config::detail::ConfigWire);

namespace kj = kavrel::json;
namespace kc = kavrel::config;

template <>
struct kj::Describe<kc::OverlayMode> {
  using E = kc::OverlayMode;
  static constexpr std::string_view name = "OverlayMode";
  // Used in both directions: for reading, and by to_word() for writing. An enumerator added
  // without a word here would be written as "Subtitle".
  static constexpr std::array words = {word("Subtitle", E::Subtitle), word("Chatlog", E::Chatlog),
                                       word("Compact", E::Compact), word("Dual", E::Dual)};
};
KAVREL_JSON_DEFINE(kc::OverlayMode);

template <>
struct kj::Describe<kc::OverlayPosition> {
  using E = kc::OverlayPosition;
  static constexpr std::string_view name = "OverlayPosition";
  // to_word() searches this table too; a position missing from it would be written as
  // "BottomCenter".
  static constexpr std::array words = {
      word("TopLeft", E::TopLeft),       word("TopCenter", E::TopCenter),   word("TopRight", E::TopRight),
      word("MiddleLeft", E::MiddleLeft), word("Center", E::Center),         word("MiddleRight", E::MiddleRight),
      word("BottomLeft", E::BottomLeft), word("BottomCenter", E::BottomCenter), word("BottomRight", E::BottomRight)};
};
KAVREL_JSON_DEFINE(kc::OverlayPosition);

template <>
struct kj::Describe<kc::LanguageConfig> {
  using T = kc::LanguageConfig;
  template <auto M>
  using DefaultOf = kc::detail::DefaultOf<M>;
  static constexpr std::string_view name = "LanguageConfig";
  // Members marked defaulted may be absent from the document. The enabled languages then take the
  // list of a default-constructed LanguageConfig, and the recognition languages are empty. Each
  // name must match the one to_document() writes.
  static constexpr auto fields = std::tuple{
      field("native", &T::native),
      field("mic_language", &T::mic_language),
      field("desktop_language", &T::desktop_language),
      field("enabled_languages", &T::enabled_languages).defaulted(DefaultOf<&T::enabled_languages>{}),
      field("game_language", &T::game_language),
      field("conversation_mode", &T::conversation_mode).defaulted(false),
      field("multi_language_enabled", &T::multi_language_enabled).defaulted(false),
      field("recognition_languages", &T::recognition_languages).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kc::LanguageConfig);

template <>
struct kj::Describe<kc::AppearanceConfig> {
  using T = kc::AppearanceConfig;
  static constexpr std::string_view name = "AppearanceConfig";
  static constexpr auto fields =
      std::tuple{field("font_size", &T::font_size), field("background_opacity", &T::background_opacity),
                 field("text_color", &T::text_color), field("show_original", &T::show_original),
                 field("show_speaker", &T::show_speaker)};
};
KAVREL_JSON_DEFINE(kc::AppearanceConfig);

template <>
struct kj::Describe<kc::BehaviorConfig> {
  using T = kc::BehaviorConfig;
  static constexpr std::string_view name = "BehaviorConfig";
  static constexpr auto fields =
      std::tuple{field("max_messages", &T::max_messages), field("message_duration_secs", &T::message_duration_secs),
                 field("fade_animation", &T::fade_animation), field("click_through", &T::click_through)};
};
KAVREL_JSON_DEFINE(kc::BehaviorConfig);

template <>
struct kj::Describe<kc::OverlayConfig> {
  using T = kc::OverlayConfig;
  static constexpr std::string_view name = "OverlayConfig";
  static constexpr auto fields = std::tuple{field("mode", &T::mode), field("position", &T::position),
                                            field("appearance", &T::appearance), field("behavior", &T::behavior)};
};
KAVREL_JSON_DEFINE(kc::OverlayConfig);

template <>
struct kj::Describe<kc::ProcessingConfig> {
  using T = kc::ProcessingConfig;
  static constexpr std::string_view name = "ProcessingConfig";
  static constexpr auto fields =
      std::tuple{field("vad_threshold", &T::vad_threshold), field("silence_threshold_ms", &T::silence_threshold_ms)};
};
KAVREL_JSON_DEFINE(kc::ProcessingConfig);

template <>
struct kj::Describe<kc::ModelConfig> {
  using T = kc::ModelConfig;
  template <auto M>
  using DefaultOf = kc::detail::DefaultOf<M>;
  static constexpr std::string_view name = "ModelConfig";
  // The backend and mode fall back to the initializers of ModelConfig, not to
  // ModelConfig::defaults(). The two model ids have no default here.
  static constexpr auto fields = std::tuple{
      field("asr_model_id", &T::asr_model_id),
      field("mt_model_id", &T::mt_model_id),
      field("asr_backend", &T::asr_backend).defaulted(DefaultOf<&T::asr_backend>{}),
      field("asr_mode", &T::asr_mode).defaulted(DefaultOf<&T::asr_mode>{}),
  };
};
KAVREL_JSON_DEFINE(kc::ModelConfig);

template <>
struct kj::Describe<kc::CloudConfig> {
  using T = kc::CloudConfig;
  static constexpr std::string_view name = "CloudConfig";
  // No member has a default of its own. The fallback for cloud settings is at the level of the
  // whole section, in the table of ConfigWire.
  static constexpr auto fields = std::tuple{field("api_endpoint", &T::api_endpoint),
                                            field("cloud_enabled", &T::cloud_enabled),
                                            field("remember_login", &T::remember_login)};
};
KAVREL_JSON_DEFINE(kc::CloudConfig);

template <>
struct kj::Describe<kc::AudioDeviceConfig> {
  using T = kc::AudioDeviceConfig;
  static constexpr std::string_view name = "AudioDeviceConfig";
  static constexpr auto fields =
      std::tuple{field("mic_device_id", &T::mic_device_id), field("desktop_device_id", &T::desktop_device_id)};
};
KAVREL_JSON_DEFINE(kc::AudioDeviceConfig);

template <>
struct kj::Describe<kc::detail::PrivacyWire> {
  using T = kc::detail::PrivacyWire;
  static constexpr std::string_view name = "PrivacyConfig";
  // These defaults repeat the initializers of PrivacyWire and must change with them: a document
  // without "privacy" takes the initializers, while a section that lacks one member takes the
  // value given here.
  static constexpr auto fields = std::tuple{
      field("crash_reporting_enabled", &T::crash_reporting_enabled).defaulted(true),
      field("session_telemetry_enabled", &T::session_telemetry_enabled).defaulted(true),
      field("asr_model_preference", &T::asr_model_preference),
      field("cloud_audio_offered", &T::cloud_audio_offered).defaulted(false),
  };
};
KAVREL_JSON_DEFINE(kc::detail::PrivacyWire);

template <>
struct kj::Describe<kc::detail::ConfigWire> {
  using T = kc::detail::ConfigWire;
  static constexpr std::string_view name = "Config";
  // The last three sections may be missing. Cloud needs CloudDefault, because a plainly
  // constructed CloudConfig would not carry the chosen endpoint; audio and privacy are
  // default-constructed. The first four sections have no fallback.
  static constexpr auto fields = std::tuple{
      field("languages", &T::languages),
      field("overlay", &T::overlay),
      field("processing", &T::processing),
      field("models", &T::models),
      field("cloud", &T::cloud).defaulted(kc::detail::CloudDefault{}),
      field("audio", &T::audio).defaulted(),
      field("privacy", &T::privacy).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kc::detail::ConfigWire);

namespace kavrel::config {
namespace {

using Ordered = nlohmann::ordered_json;

// Exactly "base" or "large"; anything else (null, other words, other types) is automatic.
std::optional<AsrModelPreference> preference_of(const std::optional<json::Value>& value) {
  // Tested before get_ref(), which throws when the value is not a string. The words are matched
  // exactly, so "Large" is automatic.
  if (!value || !value->is_string()) return std::nullopt;
  const auto& word = value->get_ref<const std::string&>();
  if (word == "base") return AsrModelPreference::Base;
  if (word == "large") return AsrModelPreference::Large;
  return std::nullopt;
}

// An unset text is written as null, so the member stays visible in the file.
Ordered optional_text(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

// The shortest decimal that reads back to the same 32-bit value (0.8, not 0.800000011920929).
Ordered f32(float v) { return Ordered(json::detail::widen_shortest(v)); }

// Ordered objects keep insertion order, so the order of the assignments is the order in the file.
// A setting added to Config has to be added here as well as to its field table, or it is lost on
// the next save.
Ordered to_document(const Config& c) {
  Ordered languages = Ordered::object();
  languages["native"] = c.languages.native;
  languages["mic_language"] = c.languages.mic_language;
  languages["desktop_language"] = c.languages.desktop_language;
  languages["enabled_languages"] = c.languages.enabled_languages;
  languages["game_language"] = optional_text(c.languages.game_language);
  languages["conversation_mode"] = c.languages.conversation_mode;
  languages["multi_language_enabled"] = c.languages.multi_language_enabled;
  // Set to an array first, so that an empty list is written as [] and not as null.
  languages["recognition_languages"] = Ordered::array();
  for (const auto& l : c.languages.recognition_languages) languages["recognition_languages"].push_back(l);

  const AppearanceConfig& a = c.overlay.appearance;
  Ordered appearance = Ordered::object();
  appearance["font_size"] = a.font_size;
  // Widening the float directly would write digits the user never chose; see f32() above.
  appearance["background_opacity"] = f32(a.background_opacity);
  appearance["text_color"] = a.text_color;
  appearance["show_original"] = a.show_original;
  appearance["show_speaker"] = a.show_speaker;

  const BehaviorConfig& b = c.overlay.behavior;
  Ordered behavior = Ordered::object();
  behavior["max_messages"] = b.max_messages;
  behavior["message_duration_secs"] = b.message_duration_secs;
  behavior["fade_animation"] = b.fade_animation;
  behavior["click_through"] = b.click_through;

  Ordered overlay = Ordered::object();
  // Enumerations are stored as words, so reordering the enumerators does not change the meaning of
  // saved files.
  overlay["mode"] = to_word(c.overlay.mode);
  overlay["position"] = to_word(c.overlay.position);
  overlay["appearance"] = std::move(appearance);
  overlay["behavior"] = std::move(behavior);

  Ordered processing = Ordered::object();
  processing["vad_threshold"] = f32(c.processing.vad_threshold);
  processing["silence_threshold_ms"] = c.processing.silence_threshold_ms;

  Ordered models = Ordered::object();
  models["asr_model_id"] = c.models.asr_model_id;
  models["mt_model_id"] = c.models.mt_model_id;
  models["asr_backend"] = c.models.asr_backend;
  models["asr_mode"] = c.models.asr_mode;

  Ordered cloud = Ordered::object();
  cloud["api_endpoint"] = c.cloud.api_endpoint;
  cloud["cloud_enabled"] = c.cloud.cloud_enabled;
  cloud["remember_login"] = c.cloud.remember_login;

  Ordered audio = Ordered::object();
  audio["mic_device_id"] = optional_text(c.audio.mic_device_id);
  audio["desktop_device_id"] = optional_text(c.audio.desktop_device_id);

  Ordered privacy = Ordered::object();
  privacy["crash_reporting_enabled"] = c.privacy.crash_reporting_enabled;
  privacy["session_telemetry_enabled"] = c.privacy.session_telemetry_enabled;
  // Left out when the preference is automatic; preference_of() reads the missing member back as
  // automatic.
  if (c.privacy.asr_model_preference) privacy["asr_model_preference"] = to_word(*c.privacy.asr_model_preference);
  // Written only when true. A missing member reads as false, so both values survive a save and a
  // load.
  if (c.privacy.cloud_audio_offered) privacy["cloud_audio_offered"] = true;

  Ordered doc = Ordered::object();
  doc["languages"] = std::move(languages);
  doc["overlay"] = std::move(overlay);
  doc["processing"] = std::move(processing);
  doc["models"] = std::move(models);
  doc["cloud"] = std::move(cloud);
  doc["audio"] = std::move(audio);
  doc["privacy"] = std::move(privacy);
  return doc;
}

}  // namespace

// Searches the same table that reading uses, so a word written here can be read back. The last
// return covers a value outside the table.
std::string_view to_word(OverlayMode mode) {
  for (const auto& w : json::Describe<OverlayMode>::words) {
    if (w.value == mode) return w.word;
  }
  return "Subtitle";
}

std::string_view to_word(OverlayPosition position) {
  for (const auto& w : json::Describe<OverlayPosition>::words) {
    if (w.value == position) return w.word;
  }
  return "BottomCenter";
}

// Anything but Large becomes "base"; these are the two words preference_of() accepts.
std::string_view to_word(AsrModelPreference pref) { return pref == AsrModelPreference::Large ? "large" : "base"; }

std::expected<Config, ParseError> parse_config(std::string_view text) {
  auto wire = json::from_text<detail::ConfigWire>(text);
  // No partial result: a document that does not parse yields just the error text, and falling back
  // to defaults is up to the caller.
  if (!wire) return std::unexpected(ParseError{wire.error().text()});
  detail::ConfigWire& w = *wire;
  Config config;
  config.languages = std::move(w.languages);
  config.overlay = std::move(w.overlay);
  config.processing = w.processing;
  config.models = std::move(w.models);
  config.cloud = std::move(w.cloud);
  config.audio = std::move(w.audio);
  config.privacy.crash_reporting_enabled = w.privacy.crash_reporting_enabled;
  config.privacy.session_telemetry_enabled = w.privacy.session_telemetry_enabled;
  // The one privacy member that is converted and not just copied. An unusable preference turns
  // into automatic without failing the whole document.
  config.privacy.asr_model_preference = preference_of(w.privacy.asr_model_preference);
  config.privacy.cloud_audio_offered = w.privacy.cloud_audio_offered;
  return config;
}

std::expected<std::string, std::string> write_config(const Config& config) {
  try {
    // dump() throws when a string is not valid UTF-8, for instance in a device id. The exception's
    // text is returned as the error, so a caller never gets half a document.
    return to_document(config).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Copies just the language and model settings, which standard_mode_enabled() sends as its
// "settings" argument. The game language and the overlay, processing, cloud, audio and privacy
// sections are not passed on. A new setting reaches the engine only when a line for it is added
// here.
records::EngineSettings engine_settings(const Config& c) {
  records::EngineSettings s;
  s.languages.native = c.languages.native;
  s.languages.mic_language = c.languages.mic_language;
  s.languages.desktop_language = c.languages.desktop_language;
  s.languages.enabled_languages = c.languages.enabled_languages;
  s.languages.recognition_languages = c.languages.recognition_languages;
  s.languages.multi_language_enabled = c.languages.multi_language_enabled;
  s.languages.conversation_mode = c.languages.conversation_mode;
  s.models.asr_mode = c.models.asr_mode;
  s.models.asr_backend = c.models.asr_backend;
  s.models.asr_model_id = c.models.asr_model_id;
  s.models.mt_model_id = c.models.mt_model_id;
  return s;
}

}  // namespace kavrel::config
