#pragma once
// Small records embedded in the messages the engine exchanges with the
// service (speech gateway, cloud synthesis and voice streams, cloud
// translation) and in the engine's own files. The enclosing messages belong
// to their clients; these are read from the member that carries them.
//
// Reading rules (json::from_value / json::from_text): keys match exactly,
// unknown keys are skipped, a missing required key, a repeated key or a
// value of the wrong kind fails with a message naming the key; u32/u64 take
// only whole numbers within range; a defaulted key may be left out but not
// be null; an optional key may be left out or be null.
// The machine description of collected samples (records::PlatformInfo is
// platform::PlatformInfo, core/records/platform_info.h) refuses unknown keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"
#include "core/json/value_fwd.h"

namespace kavrel::records {

// "ms" of a speech-gateway result: milliseconds measured by the service.
struct ResultMs {
  std::uint32_t wait = 0;
  std::uint32_t prefill = 0;
  std::uint32_t gen = 0;
  std::uint32_t total = 0;
  std::optional<std::uint32_t> enc;
  std::optional<std::uint32_t> enc_wait;
  friend bool operator==(const ResultMs&, const ResultMs&) = default;
};

// "ms" of the cloud synthesis stream's completion message.
struct TtsMs {
  std::uint32_t queue = 0;
  std::uint32_t first = 0;
  std::uint32_t total = 0;
  friend bool operator==(const TtsMs&, const TtsMs&) = default;
};

// "ms" of the cloud voice stream's end message.
struct VoiceMs {
  std::uint32_t queue = 0;
  std::uint32_t synth = 0;
  std::uint32_t total = 0;
  friend bool operator==(const VoiceMs&, const VoiceMs&) = default;
};

// "cap" of the cloud voice stream's ready message.
struct FrameCap {
  float per_weight = 0;
  float base = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const FrameCap&, const FrameCap&) = default;
};

// "usage" of a cloud translation reply; every key defaults. The reply holds
// it as std::optional (null or absent: no usage state).
struct UsageState {
  float usage_percent = 0;
  bool is_warning = false;
  bool is_critical = false;
  friend bool operator==(const UsageState&, const UsageState&) = default;
};

// "verification" of the translation WebSocket's session-init message; every
// key defaults. Written (json::to_value) with exactly its three keys, in byte
// order: "message", "required", "tokens_if_verified".
struct WSVerificationInfo {
  bool required = false;
  std::string message;
  std::uint64_t tokens_if_verified = 0;
  friend bool operator==(const WSVerificationInfo&, const WSVerificationInfo&) = default;
};

// "features" of the translation WebSocket's session-init message: the
// service's switches for the session, each false unless given. Read from an
// object (unknown keys skipped) or an array of the three in this order (a
// shorter one leaves the rest false). Written with its three keys.
struct SessionFeatures {
  bool batch_enabled = false;
  bool priority_queue = false;
  bool streaming_translation = false;
  friend bool operator==(const SessionFeatures&, const SessionFeatures&) = default;
};

// The type tag ("type") of a message the service sends on the translation
// WebSocket, in the order the service declares them.
enum class ServerMessageType : std::uint8_t {
  SessionInit,
  Translation,
  Cancelled,
  Notification,
  UsageUpdate,
  UsageWarning,
  QuotaExceeded,
  Pong,
  Error,
};

// The tag of a service message (a JSON object): a missing "type" fails with
// "missing field `type`", any other name with the unknown-variant error that
// lists the nine names. Other keys are not looked at.
json::Result<ServerMessageType> read_server_message_tag(const json::Value& message);

// The "verification" member of the published session description: null
// without a notice, else the notice's three keys.
json::Value verification_member(const std::optional<WSVerificationInfo>& notice);

// The statistics of one language in the language-usage file; all required.
struct LanguageStats {
  std::uint64_t detection_count = 0;
  double audio_duration_secs = 0;
  std::uint64_t last_used = 0;
  friend bool operator==(const LanguageStats&, const LanguageStats&) = default;
};

// The language-usage file: language code -> statistics; a code given twice
// keeps its later entry.
using LanguageUsage = std::map<std::string, LanguageStats>;

// One file of an integrity record; all required.
struct FileRecord {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// The file list of an integrity record: one bad entry fails the whole list.
json::Result<std::vector<FileRecord>> read_file_records(const json::Value& files);
// The language-usage file from its JSON text.
json::Result<LanguageUsage> read_language_usage(std::string_view text);

}  // namespace kavrel::records

KAVREL_JSON_DECLARE(kavrel::records::ResultMs);
KAVREL_JSON_DECLARE(kavrel::records::TtsMs);
KAVREL_JSON_DECLARE(kavrel::records::VoiceMs);
KAVREL_JSON_DECLARE(kavrel::records::FrameCap);
KAVREL_JSON_DECLARE(kavrel::records::UsageState);
KAVREL_JSON_DECLARE(kavrel::records::WSVerificationInfo);
KAVREL_JSON_DECLARE(kavrel::records::SessionFeatures);
KAVREL_JSON_DECLARE(kavrel::records::ServerMessageType);
KAVREL_JSON_DECLARE(kavrel::records::LanguageStats);
KAVREL_JSON_DECLARE(kavrel::records::FileRecord);
