#pragma once
// The engine's language settings and model choice, as stored in settings
// documents. A document that lacks a field (or the whole record) reads with
// the default of that field.

#include <string>
#include <vector>

#include "core/json/io.h"

namespace kavrel::records {

struct Settings {
  std::string native = "en";
  std::string mic_language = "auto";
  std::string desktop_language = "auto";
  std::vector<std::string> enabled_languages = default_enabled_languages();  // "en", "zh", "ja", "ko", "vi"
  std::vector<std::string> recognition_languages;
  bool multi_language_enabled = false;
  bool conversation_mode = false;

  static Settings defaults() { return Settings{}; }
  static std::vector<std::string> default_enabled_languages();

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct ModelSettings {
  std::string asr_mode = "standard";
  std::string asr_backend = "sherpa-local";
  std::string asr_model_id = "sherpa/streaming_zipformer_en_int8";
  std::string mt_model_id = "madlad400-int4-awq";

  static ModelSettings defaults() { return ModelSettings{}; }

  friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// The host's language and model choices in one document: the "settings" member of the
// engine-creation options. Either section may be left out and takes its defaults; keys that name
// no section are skipped. Read as a JSON object or as an array of the sections in this order.
struct EngineSettings {
  Settings languages;
  ModelSettings models;

  friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

// Whether session control records each session for development ("dev_recording" of the
// engine-creation options): Auto starts a recording with every session and stops it at the
// session's end; Off records nothing. Read as the words "auto" and "off" (or their one-key
// object form), or as a boolean (true is Auto); null or an absent member is Off.
enum class DevRecordingMode { Auto, Off };

}  // namespace kavrel::records

namespace kavrel::cloud {

// The translation domains cloud translation asks for by default: "gaming",
// then "general".
std::vector<std::string> default_domains();

}  // namespace kavrel::cloud

KAVREL_JSON_DECLARE(kavrel::records::Settings);
KAVREL_JSON_DECLARE(kavrel::records::ModelSettings);
KAVREL_JSON_DECLARE(kavrel::records::EngineSettings);
KAVREL_JSON_DECLARE(kavrel::records::DevRecordingMode);
