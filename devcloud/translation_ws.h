// The service's translation WebSocket, "/api/v1/translate/ws?token=...".
//
// By default every connection that carries a token is greeted with
// "session_init"; "translate" is answered with a "translation" whose text is
// "[" + target_lang + "] " + the text with ASCII letters upper-cased (so a
// translation is recognisable at a glance), "cancel" with "cancelled",
// "usage_query" with "usage_update" and "ping" with "pong". A connection
// without a token gets an "error" with code "token_invalid" and a close.
//
// With a translator (see t5_translator.h), "translate" is answered with its translation; a pair
// it does not translate keeps the default text.
//
// Tests script the connections: each connection takes the next queued
// ConnectionScript (the default when none is queued), and may push further
// frames, a close or a dropped connection to the live connection at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::t5 {
class Translator;
}

namespace kavrel::devcloud::translation_ws {

inline constexpr const char* kPath = "/api/v1/translate/ws";

// ---- server messages as JSON text ----

struct SessionInit {
  std::string session_id = "ws-session-1";
  std::string tier = "free";
  std::uint64_t tokens_remaining = 9000;
  std::uint64_t tokens_limit = 10000;
  std::uint64_t max_text_length = 5000;
  // Compact JSON of "verification", left out when empty.
  std::optional<std::string> verification_json;
  // Compact JSON of "features", left out when empty.
  std::optional<std::string> features_json;
};
std::string session_init(const SessionInit& init = {});
std::string translation(const std::string& request_id, const std::string& text, std::uint64_t tokens_remaining = 8990);
std::string cancelled(const std::string& request_id, const std::string& reason);
std::string notification(const std::string& id, const std::string& level, const std::string& title,
                         const std::string& message, std::optional<bool> dismissible = std::nullopt,
                         std::optional<std::string> expires_at = std::nullopt);
std::string usage_update(std::uint64_t used, std::uint64_t remaining, std::uint64_t limit, double percent, bool warning);
std::string usage_warning(const std::string& level, std::uint64_t remaining, std::uint64_t limit, double percent,
                          const std::string& message);
std::string quota_exceeded(const std::string& tier, std::uint64_t used, std::uint64_t limit, const std::string& reset_at);
std::string pong(std::uint64_t timestamp, std::uint64_t server_time);
// `details_json`: compact JSON of "details", left out when empty.
std::string error(const std::string& code, const std::string& message,
                  std::optional<std::string> request_id = std::nullopt,
                  std::optional<std::string> details_json = std::nullopt);

// The default answer to one client message (empty for an unreadable one), translated by
// `translator` when given. Without `echo`, a text no model translated is answered with the
// error "unsupported_language_pair" (or "translation_failed" for a failed run) instead of
// the stand-in's translation.
std::vector<WsMessage> default_answer(const std::string& client_text,
                                      const std::shared_ptr<const t5::Translator>& translator = nullptr,
                                      bool echo = true);
// "[" + target + "] " + text with ASCII letters upper-cased.
std::string stand_in_translation(const std::string& target, const std::string& text);

// ---- scripting ----

struct ConnectionScript {
  // Sent right after the handshake, in order. Default: one session_init.
  std::vector<WsMessage> greeting{WsMessage{false, session_init()}};
  // Then closes with this code and reason (a close right after the handshake).
  std::optional<std::pair<std::uint16_t, std::string>> close_after_greeting;
  // Then cuts the connection without a close frame.
  bool drop_after_greeting = false;
  // Answers one client text message; default: default_answer. Return nothing to stay silent.
  std::function<std::vector<WsMessage>(const std::string& client_text)> answer;
};

class TranslationWs {
 public:
  // The script of the next connection that opens.
  void push(ConnectionScript script);

  // Sends to, closes or drops the connection that opened last.
  void send(std::string text);
  void send_binary(std::string data);
  void close(std::uint16_t code = 1000, std::string reason = {});
  void drop();

  std::size_t connections() const;
  // Ping frames the last connection received.
  std::size_t pings_received() const;
  // Text messages received, over all connections, oldest first.
  std::vector<std::string> received() const;
  // Close codes of the connections that ended, in order.
  std::vector<std::uint16_t> close_codes() const;

  WsHandler handler();

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// The unscripted route that Server::start installs.
WsHandler default_handler(std::shared_ptr<const t5::Translator> translator = nullptr, bool echo = true);

// Replaces the route with a scripted one.
std::shared_ptr<TranslationWs> install(Server& server);

}  // namespace kavrel::devcloud::translation_ws
