#pragma once
// The messages of the translation WebSocket: what the engine sends
// (ClientMessage), what the service sends (ServerMessage), how each is written
// and read, which server error code becomes which WebSocketError, and the
// payloads of the host events raised from server messages.
//
// Every message is one text frame holding one compact JSON object whose "type"
// names its kind.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value_fwd.h"
#include "engine/mt/cloud_port.h"
#include "engine/mt/errors.h"
#include "engine/records/service_records.h"

namespace kavrel::mt::ws {

// ---- engine to service ----

struct TranslationContext {
  bool is_final = true;
  std::optional<std::string> stream_id;
  std::optional<TranslationDomain> domain;
};

struct TranslateMessage {
  std::string request_id;
  std::string text;
  std::optional<std::string> source_lang;
  std::string target_lang;
  std::uint32_t estimated_tokens = 0;
  std::optional<TranslationContext> context;
  std::optional<Hotwords> hotwords;
  // The collected sample's metadata record, as its compact JSON text.
  std::optional<std::string> collection_metadata;
};

struct CancelMessage {
  std::string request_id;
};

struct PingMessage {
  std::uint64_t timestamp = 0;
};

struct UsageQueryMessage {};

using ClientMessage = std::variant<TranslateMessage, CancelMessage, PingMessage, UsageQueryMessage>;

// The compact JSON text of `message`, keys in their fixed order; an absent
// optional key is left out. Fails with the writer's message.
std::expected<std::string, std::string> to_json(const ClientMessage& message);

// ---- service to engine ----

// The session-init message's "verification" and "features" records.
using WSVerificationInfo = records::WSVerificationInfo;
using SessionFeatures = records::SessionFeatures;

struct SessionInitMessage {
  std::string session_id;
  std::string tier;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t tokens_limit = 0;
  std::uint64_t max_text_length = 0;
  std::uint64_t server_time = 0;
  SessionFeatures features;
  std::optional<WSVerificationInfo> verification;
};

struct TranslationMessage {
  std::string request_id;
  std::string translation;
  std::uint32_t tokens_used = 0;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> source_lang_detected;
  std::optional<float> confidence;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
};

struct CancelledMessage {
  std::string request_id;
  std::string reason;
};

struct NotificationMessage {
  std::string notification_id;
  std::string level;
  std::string title;
  std::string message;
  bool dismissible = false;
  std::optional<std::string> expires_at;
};

struct UsageUpdateMessage {
  std::uint64_t tokens_used = 0;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t tokens_limit = 0;
  float usage_percent = 0;
  bool warning = false;
  std::optional<std::string> reset_at;
};

struct UsageWarningMessage {
  std::string warning_level;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t tokens_limit = 0;
  float usage_percent = 0;
  std::string message;
};

struct QuotaExceededMessage {
  std::string tier;
  std::uint64_t tokens_used = 0;
  std::uint64_t tokens_limit = 0;
  std::string reset_at;
};

struct PongMessage {
  std::uint64_t timestamp = 0;
  std::uint64_t server_time = 0;
};

struct ErrorMessage {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  // Any JSON value, as its compact text.
  std::optional<std::string> details;
};

using ServerMessage = std::variant<SessionInitMessage, TranslationMessage, CancelledMessage, NotificationMessage,
                                   UsageUpdateMessage, UsageWarningMessage, QuotaExceededMessage, PongMessage,
                                   ErrorMessage>;

// Reads one text frame. "type" may stand anywhere, unlisted keys are ignored;
// a repeated key, a missing required key, a value of the wrong type or an
// unknown "type" fails with the reader's message. White space may follow the
// object, nothing else.
std::expected<ServerMessage, std::string> parse_server_message(std::string_view text);

// The error a waiting request receives for an "error" message.
WebSocketError error_for_code(const ErrorMessage& message);

// ---- host event payloads (objects, keys in byte order) ----

// The session as the engine keeps it after "session_init".
struct SessionInfo {
  std::string session_id;
  std::string tier;
  std::optional<WSVerificationInfo> verification;
  std::uint64_t tokens_remaining = 0;
  std::uint64_t tokens_limit = 0;
  std::uint64_t max_text_length = 0;
  SessionFeatures features;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

SessionInfo session_info_of(const SessionInitMessage& message);

// "websocket-session"
json::Value session_event(const SessionInfo& session);
// "server-notification"
json::Value notification_event(const NotificationMessage& message);
// "usage-warning" from a usage warning, and from a usage update whose "warning" is set.
json::Value usage_warning_event(const UsageWarningMessage& message);
json::Value usage_update_warning_event(const UsageUpdateMessage& message);
// "quota-exceeded"
json::Value quota_exceeded_event(const QuotaExceededMessage& message);

}  // namespace kavrel::mt::ws
