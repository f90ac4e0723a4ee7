#pragma once
// Argument and reply records of the "session." operations, and the payloads of
// the two start-failure events.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/records/settings.h"

namespace kavrel::ops::records {

using SessionSettings = kavrel::records::EngineSettings;

struct StartArgs {
  bool mic_enabled = false;
  bool desktop_enabled = false;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> desktop_device_id;
  SessionSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
  bool transcription_only = false;
  std::optional<bool> translation_previews;
};

struct StopArgs {
  std::string reason = "stopped";
  bool sign_out = false;
};

// The lane languages are the keys "mic" and "desktop".
struct SetLanguagesArgs {
  std::string native;
  std::optional<std::string> mic_language;
  std::optional<std::string> desktop_language;
  SessionSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct EnabledLanguagesArgs {
  std::vector<std::string> enabled_languages;
  SessionSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct RecognitionLanguagesArgs {
  bool enabled = false;
  std::vector<std::string> languages;
  SessionSettings settings;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct ConversationModeArgs {
  bool enabled = false;
  SessionSettings settings;
};

struct TranscriptionOnlyArgs {
  bool enabled = false;
};

struct TranslationPreviewsArgs {
  std::optional<bool> enabled;
};

// The members as read; ContextArgs adds which keys were given.
struct ContextFields {
  std::optional<std::string> domain;
  std::optional<std::string> asr_profile;
};

// Each member: absent (leave as is), null (clear) or a text (set).
struct ContextArgs {
  std::optional<std::optional<std::string>> domain;
  std::optional<std::optional<std::string>> asr_profile;
};

struct ReevaluateTierArgs {
  SessionSettings settings;
  std::string reason;
  bool notify = true;
  bool gaming = false;
  std::optional<std::string> game_id;
};

struct SetGameArgs {
  std::optional<std::string> id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> exe;
  std::optional<std::string> display_name;
  bool gaming = false;
  bool manual = false;
};

enum class RecordsChoice { Off, Public, Diagnostics };
enum class UtteranceAudio { Off, Mic, All };

// Arguments of "session.set_records" (each optional) and its reply (all present).
struct RecordsArgs {
  std::optional<RecordsChoice> records;
  std::optional<UtteranceAudio> utterance_audio;
  std::optional<std::uint32_t> utterance_audio_max_ms;
};
struct RecordsReply {
  RecordsChoice records = RecordsChoice::Off;
  UtteranceAudio utterance_audio = UtteranceAudio::Off;
  std::uint32_t utterance_audio_max_ms = 15000;
};

struct StartReply {
  bool claimed = false;
};

struct StopReply {
  bool stopped = false;
  bool superseded = false;
};

// The languages in force after "session.set_languages"; all four required
// (read from an object or from an array of the four in this order).
// The lane languages are the keys "mic" and "desktop".
struct SetLanguagesReply {
  std::string native;
  std::string mic_language;
  std::string desktop_language;
  std::string native_recognition;
};

struct MultiLanguageInfo {
  bool active = false;
  bool enabled = false;
  std::vector<std::string> languages;
  bool engine2 = false;
  std::size_t max_languages = 3;  // a machine word
};

struct ConversationModeReply {
  bool enabled = false;
  bool effective = false;
};

struct TranslationPreviewsReply {
  bool enabled = false;
};

struct ContextReply {
  std::optional<std::string> domain;
  std::optional<std::string> asr_profile;
};

struct SetGameReply {
  std::optional<std::string> domain;
};

// Reads ContextArgs from an argument document (invalid_args on failure).
std::expected<ContextArgs, OpError> read_context_args(const json::Value& args);

// The fixed text of "pipeline-start-error" when no lane got a recogniser.
inline constexpr std::string_view kNoRecognizerText =
    "No speech-recognition model is available (it may be corrupt or still downloading). Check your "
    "connection and try again.";

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::StartArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::StopArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetLanguagesArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::EnabledLanguagesArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::RecognitionLanguagesArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ConversationModeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::TranscriptionOnlyArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::TranslationPreviewsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::ContextFields);
KAVREL_JSON_DECLARE(kavrel::ops::records::ReevaluateTierArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetGameArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::RecordsChoice);
KAVREL_JSON_DECLARE(kavrel::ops::records::UtteranceAudio);
KAVREL_JSON_DECLARE(kavrel::ops::records::RecordsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::RecordsReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::StartReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::StopReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetLanguagesReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::MultiLanguageInfo);
KAVREL_JSON_DECLARE(kavrel::ops::records::ConversationModeReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::TranslationPreviewsReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::ContextReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::SetGameReply);
