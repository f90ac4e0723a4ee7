#pragma once
// Argument and reply records of the translation ("mt.") operations.
//
// Argument records refuse unknown keys and a field given twice (also under
// its two spellings); replies are written with ops::reply (keys in byte order).
// The arguments of "mt.translate" hold a JSON value (boxed: read it where
// <nlohmann/json.hpp> is included).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/boxed_value.h"
#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops::records {

// "mt.translate" and "text.translate".
struct TranslateArgs {
  std::string text;
  // Also read from "sourceLang"; "auto" (detect) when left out; null refused.
  std::string source_lang = "auto";
  // Also read from "targetLang"; a missing one is reported as `target_lang`.
  std::string target_lang;
  // "typed" when left out; null refused.
  InputModality modality = InputModality::Typed;
  // Left out or null: none given.
  std::optional<ActivationMode> ocr_trigger;
  // Any JSON value; the handler reads a non-null one as a CollectionMetadata record.
  std::optional<json::BoxedValue> collection_metadata;
};

// "mt.apple_pair_status" and "mt.apple_prepare_pair".
struct LanguagePairArgs {
  std::string source;
  std::string target;
};

// "mt.pairs": the language pairs whose translation the page asks about, in its order.
struct PairsArgs {
  std::vector<LanguagePairArgs> pairs;
};

// At most this many pairs in one question, each code at most this many bytes.
inline constexpr std::size_t kMaxPairsAsked = 16;
inline constexpr std::size_t kMaxLanguageCodeBytes = 35;

// Reads "mt.pairs" arguments: an object {"pairs": [{"source", "target"}, ...]} of at most
// kMaxPairsAsked pairs, each code a string of at most kMaxLanguageCodeBytes bytes; a source may
// be "auto" or empty (the language heard), a target must name a language. Failures are
// invalid_args.
std::expected<PairsArgs, OpError> read_pairs_args(const json::Value& args);

// How one pair's lines are translated: "same_language" (nothing to translate), "unknown"
// (the source is the language heard), "on_device" (a model here translates it),
// "through_english" (two models here, into English and out of it), "service" (the cloud
// service, which has translated the pair), "service_untried" (sent to the cloud service, which
// has not answered for the pair yet), "refused" (the cloud service refused the pair and no
// model here translates it), "none" (no cloud service to ask, and no model here),
// "service_not_answering" (the cloud service is not answering now: a model here translates the
// lines meanwhile), "waiting_for_service" (the cloud service is not answering now and no model
// here translates the pair: its lines are translated once it answers).
enum class PairStatus {
  SameLanguage,
  Unknown,
  OnDevice,
  ThroughEnglish,
  Service,
  ServiceUntried,
  Refused,
  None,
  ServiceNotAnswering,
  WaitingForService
};

struct PairAnswer {
  std::string source;  // as asked
  std::string target;
  PairStatus status = PairStatus::None;
  friend bool operator==(const PairAnswer&, const PairAnswer&) = default;
};

// Reply of "mt.pairs": one answer per pair asked, in the order asked.
struct PairsReply {
  std::vector<PairAnswer> pairs;
};

// "mt.offline_status": "refresh" false when left out; null refused.
struct OfflineStatusArgs {
  bool refresh = false;
};

// "mt.note_quota": what the service said about the translation allowance.
struct NoteQuotaArgs {
  bool spent = false;
  // Seconds until the allowance renews; absent or null when not said.
  std::optional<std::uint64_t> reset_in_s;
};

// "mt.set_quota_hold": the request modalities the hold stops.
struct QuotaHoldArgs {
  std::vector<std::string> modalities;
};

// Reply of "mt.websocket_status".
struct WebSocketStatus {
  std::string status = "disconnected";
  bool enabled = false;
  bool connected = false;
  std::string circuit_state = "closed";  // "circuitState"
};

// "full", "transcription_only", "none": how much works while offline.
enum class OfflineLevel { Full, TranscriptionOnly, None };
// "network_unavailable", "cloud_error", "circuit_breaker_open", "user_forced", "rate_limited".
enum class OfflineReason { NetworkUnavailable, CloudError, CircuitBreakerOpen, UserForced, RateLimited };

// Reply of "mt.offline_status"; "reason" is left out when there is none.
struct OfflineStatus {
  bool is_offline = false;
  OfflineLevel level = OfflineLevel::Full;
  std::optional<OfflineReason> reason;
  bool local_mt_ready = false;
  bool asr_ready = true;
  friend bool operator==(const OfflineStatus&, const OfflineStatus&) = default;
};

// Reply of "mt.account_connect".
struct AccountConnectReply {
  bool router = false;
  bool client = false;
  bool connected = false;
  std::optional<std::string> error;  // null when none
};

// Reply of "mt.translate".
struct TranslateReply {
  std::string translated_text;
  std::optional<std::string> detected_language;  // null when the source was "auto"
  std::string actual_target_language;
  std::uint64_t latency_ms = 0;
  // "local" when this computer translated the text, else the service's mode; left out when unknown.
  std::optional<std::string> processing_mode = std::nullopt;
  // Why the service gave way to this computer's translator ("timeout", "circuit_open",
  // "service_unavailable", ...); left out when it did not.
  std::optional<std::string> fallback_reason = std::nullopt;
};

// Reply of "mt.cloud_health".
struct CloudHealthReply {
  bool available = false;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::TranslateArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::LanguagePairArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::PairsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::PairStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::PairAnswer);
KAVREL_JSON_DECLARE(kavrel::ops::records::PairsReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::OfflineStatusArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::NoteQuotaArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::QuotaHoldArgs);
KAVREL_JSON_DECLARE(kavrel::ops::records::WebSocketStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::OfflineLevel);
KAVREL_JSON_DECLARE(kavrel::ops::records::OfflineReason);
KAVREL_JSON_DECLARE(kavrel::ops::records::OfflineStatus);
KAVREL_JSON_DECLARE(kavrel::ops::records::AccountConnectReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::TranslateReply);
KAVREL_JSON_DECLARE(kavrel::ops::records::CloudHealthReply);
