// The cloud synthesis gateway, "/v1/tts" beside the speech gateway's "/v1/stream",
// speaking the sub-protocol "ktts/1".
//
// By default an upgrade without "Authorization: Bearer <token>" is refused with
// 401; an accepted connection answers "hello" with "ready" (node "devcloud-tts-1",
// the feature "anchor"), "say" with the sentence's stand-in speech tokens (one per
// character of the text, the character's code point modulo 6561, at most eight
// per "tokens" message) and then "done" (its "anchored" true when the "say" had
// "lang"), "ping" with "pong", and anything unreadable with an "error".
//
// Tests script the connections: each upgrade takes the next queued
// ConnectionScript (the default when none is queued); a script may refuse the
// upgrade with any HTTP answer, and answers each client message with messages,
// a close or a cut connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::tts_gateway {

inline constexpr const char* kPath = "/v1/tts";
inline constexpr const char* kProtocol = "ktts/1";

// ---- server messages as JSON text ----

std::string ready(const std::string& node = "devcloud-tts-1", std::vector<std::string> features = {"anchor"});
std::string tokens(std::uint64_t id, const std::vector<std::int64_t>& values);
std::string done(std::uint64_t id, std::uint64_t n, std::uint64_t text_tokens, std::uint32_t queue_ms = 3,
                 std::optional<bool> anchored = std::nullopt);
std::string dropped(std::uint64_t id, const std::string& reason);
std::string drain(const std::string& reason = "maintenance", std::uint64_t reconnect_after_ms = 1000);
std::string error(const std::string& code, const std::string& message);
std::string pong(std::uint64_t ts, std::uint64_t node_ts);

// The stand-in speech tokens of a text: one per code point, modulo 6561.
std::vector<std::int64_t> stand_in_tokens(const std::string& text);

// What the gateway does in answer to one client message.
struct Reply {
  enum class Kind { Text, Binary, Close, Drop };
  Kind kind = Kind::Text;
  std::string text;         // Text: the message; Binary: the frame's bytes
  std::uint16_t code = 1000;  // Close: the close code
  static Reply message(std::string text) { return Reply{Kind::Text, std::move(text), 1000}; }
  static Reply binary(std::string bytes) { return Reply{Kind::Binary, std::move(bytes), 1000}; }
  static Reply close(std::uint16_t code = 1000) { return Reply{Kind::Close, {}, code}; }
  static Reply drop() { return Reply{Kind::Drop, {}, 1000}; }
};

// The default answer to one client message.
std::vector<Reply> default_answer(const std::string& client_text);

// ---- scripting ----

using Answer = std::function<std::vector<Reply>(const std::string& client_text)>;

struct ConnectionScript {
  // Refuses the upgrade with this answer instead of accepting it.
  std::optional<Response> refusal;
  // Answers one client text message; default: default_answer.
  Answer answer;
};

// A scripted gateway route; the cloud voice (voice_gateway.h) runs on it too, with its own
// sub-protocol and default answer.
class TtsGateway {
 public:
  TtsGateway();
  TtsGateway(std::string subprotocol, Answer fallback);

  // The script of the next upgrade.
  void push(ConnectionScript script);

  // Sends to, closes or cuts the connection that opened last.
  void send(std::string text);
  void close(std::uint16_t code = 1000);
  void drop();

  // Upgrades accepted so far.
  std::size_t connections() const;
  // Upgrades refused so far (scripted refusals and missing tokens).
  std::size_t refusals() const;
  // Text messages received, over all connections, oldest first, each with the number of its
  // connection (1 for the first accepted one).
  struct Received {
    std::size_t connection;
    std::string text;
  };
  std::vector<Received> received() const;
  // Connections that have ended.
  std::size_t closed() const;

  WsHandler handler();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The admission of an unscripted route: 401 unless "Authorization" is "Bearer " and a token.
std::optional<Response> require_bearer(const Request& r);

// Carries out one answer on a connection.
void perform(const std::shared_ptr<WsConnection>& c, std::vector<Reply> replies);

// The unscripted route that Server::start installs.
WsHandler default_handler();

// Replaces the route with a scripted one.
std::shared_ptr<TtsGateway> install(Server& server);

}  // namespace kavrel::devcloud::tts_gateway
