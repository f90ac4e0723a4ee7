/*
 * Builds the JSON text of the server's messages on the translation WebSocket and answers clients
 * in two ways. `default_handler` checks the token at the opening and then answers text messages
 * through `default_answer`, keeping nothing between them. `TranslationWs` instead plays queued
 * scripts, one per connection, records what arrives, and lets its owner send on or close the
 * newest connection. Its methods and its handler's callbacks meet in one shared `State`, which
 * they read and change under its lock. A script must be queued before the connection it is meant
 * for opens.
 */
#include "devcloud/translation_ws.h"

#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "devcloud/t5_translator.h"

namespace kavrel::devcloud::translation_ws {

namespace {

using Ordered = nlohmann::ordered_json;

// The ordered JSON type writes members in the order they are set, so "type" comes first in the
// message and the same input gives the same text.
Ordered typed(const char* type) {
  Ordered out = Ordered::object();
  out["type"] = type;
  return out;
}

// The value of "token" in a query, as sent (still percent-encoded).
std::string token_of(const std::string& query) {
  std::size_t at = 0;
  // With `<=` the last piece may be empty, and the loop still ends because `at` then becomes the
  // size plus one. For "a=1&token=xy" the pieces are bytes 0 to 3 and 4 to 12, and the second
  // gives "xy". The first "token=" wins.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    if (pair.starts_with("token=")) return std::string(pair.substr(6));
    at = end + 1;
  }
  return {};
}

}  // namespace

std::string session_init(const SessionInit& init) {
  Ordered out = typed("session_init");
  out["session_id"] = init.session_id;
  out["tier"] = init.tier;
  out["tokens_remaining"] = init.tokens_remaining;
  out["tokens_limit"] = init.tokens_limit;
  out["max_text_length"] = init.max_text_length;
  // A fixed time keeps the message the same from run to run.
  out["server_time"] = 1'700'000'000;
  // Parsed so that it goes in as nested JSON and not as a quoted string; malformed text throws.
  if (init.features_json) out["features"] = Ordered::parse(*init.features_json);
  if (init.verification_json) out["verification"] = Ordered::parse(*init.verification_json);
  return out.dump();
}

std::string translation(const std::string& request_id, const std::string& text, std::uint64_t tokens_remaining) {
  Ordered out = typed("translation");
  out["request_id"] = request_id;
  out["translation"] = text;
  out["tokens_used"] = 10;
  out["tokens_remaining"] = tokens_remaining;
  out["latency_ms"] = 12;
  out["processing_mode"] = "standard";
  return out.dump();
}

std::string cancelled(const std::string& request_id, const std::string& reason) {
  Ordered out = typed("cancelled");
  out["request_id"] = request_id;
  out["reason"] = reason;
  return out.dump();
}

std::string notification(const std::string& id, const std::string& level, const std::string& title,
                         const std::string& message, std::optional<bool> dismissible,
                         std::optional<std::string> expires_at) {
  Ordered out = typed("notification");
  out["notification_id"] = id;
  out["level"] = level;
  out["title"] = title;
  out["message"] = message;
  if (dismissible) out["dismissible"] = *dismissible;
  if (expires_at) out["expires_at"] = *expires_at;
  return out.dump();
}

std::string usage_update(std::uint64_t used, std::uint64_t remaining, std::uint64_t limit, double percent, bool warning) {
  Ordered out = typed("usage_update");
  out["tokens_used"] = used;
  out["tokens_remaining"] = remaining;
  out["tokens_limit"] = limit;
  // Sent as the caller gives it, not worked out from `used` and `limit`.
  out["usage_percent"] = percent;
  out["warning"] = warning;
  return out.dump();
}

std::string usage_warning(const std::string& level, std::uint64_t remaining, std::uint64_t limit, double percent,
                          const std::string& message) {
  Ordered out = typed("usage_warning");
  out["warning_level"] = level;
  out["tokens_remaining"] = remaining;
  out["tokens_limit"] = limit;
  out["usage_percent"] = percent;
  out["message"] = message;
  return out.dump();
}

std::string quota_exceeded(const std::string& tier, std::uint64_t used, std::uint64_t limit, const std::string& reset_at) {
  Ordered out = typed("quota_exceeded");
  out["tier"] = tier;
  out["tokens_used"] = used;
  out["tokens_limit"] = limit;
  out["reset_at"] = reset_at;
  return out.dump();
}

std::string pong(std::uint64_t timestamp, std::uint64_t server_time) {
  Ordered out = typed("pong");
  out["timestamp"] = timestamp;
  out["server_time"] = server_time;
  return out.dump();
}

std::string error(const std::string& code, const std::string& message, std::optional<std::string> request_id,
                  std::optional<std::string> details_json) {
  Ordered out = typed("error");
  out["code"] = code;
  out["message"] = message;
  if (request_id) out["request_id"] = *request_id;
  if (details_json) out["details"] = Ordered::parse(*details_json);
  return out.dump();
}

// The parameters are in the opposite order to the function of this name in translate_routes; both
// are strings, so a mix-up compiles.
std::string stand_in_translation(const std::string& target, const std::string& text) {
  std::string upper = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return "[" + target + "] " + upper;
}

std::vector<WsMessage> default_answer(const std::string& client_text,
                                      const std::shared_ptr<const t5::Translator>& translator, bool echo) {
  const auto msg = nlohmann::json::parse(client_text, nullptr, false);
  // A failed parse gives a discarded value, which is not an object, so this test covers it too.
  // The empty list means the client gets no answer at all.
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return {};
  const std::string type = msg["type"].get<std::string>();
  const std::string id = msg.value("request_id", std::string());
  if (type == "translate") {
    const std::string text = msg.value("text", std::string());
    const std::string target = msg.value("target_lang", std::string());
    if (text.empty()) return {WsMessage{false, error("invalid_request", "text is empty", id)}};
    std::optional<std::string> translated;
    const auto source_member = msg.find("source_lang");
    const std::string source =
        source_member != msg.end() && source_member->is_string() ? source_member->get<std::string>() : std::string();
    if (translator) {
      if (auto got = translator->translate_or_log(text, source, target)) translated = std::move(*got);
    }
    if (!translated && !echo) {
      if (translator && translator->translates(source, target))
        return {WsMessage{false, error("translation_failed", "the translation model failed on this text", id)}};
      return {WsMessage{false, error("unsupported_language_pair", "no translation model here translates this pair", id)}};
    }
    return {WsMessage{false, translation(id, translated.value_or(stand_in_translation(target, text)))}};
  }
  // Nothing is looked up: a translation is answered within its own call, so none is pending, and
  // whatever id is sent gets confirmed.
  if (type == "cancel") return {WsMessage{false, cancelled(id, "client request")}};
  if (type == "usage_query") return {WsMessage{false, usage_update(1000, 9000, 10000, 10.0, false)}};
  if (type == "ping") return {WsMessage{false, pong(msg.value("timestamp", std::uint64_t{0}), 1'700'000'000'000)}};
  return {WsMessage{false, error("invalid_request", "unknown message type")}};
}

WsHandler default_handler(std::shared_ptr<const t5::Translator> translator, bool echo) {
  WsHandler h;
  h.on_open = [](const std::shared_ptr<WsConnection>& c) {
    if (token_of(c->request().query).empty()) {
      // The error goes out before the close so that the client can still receive it. 4001 lies in
      // the range WebSocket leaves to applications.
      c->send(WsMessage{false, error("token_invalid", "missing token")});
      c->close(4001, "unauthorized");
      return;
    }
    c->send(WsMessage{false, session_init()});
  };
  h.on_message = [translator, echo](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (m.binary) return;
    for (auto& out : default_answer(m.data, translator, echo)) c->send(std::move(out));
  };
  return h;
}

struct TranslationWs::State {
  mutable std::mutex m;
  std::deque<ConnectionScript> queued;
  // Stays set after that connection closes, until another one opens, so later calls still go to
  // it.
  std::shared_ptr<WsConnection> last;
  std::size_t connections = 0;
  std::vector<std::string> received;
  std::vector<std::uint16_t> close_codes;
};

std::shared_ptr<TranslationWs::State> TranslationWs::make_state() { return std::make_shared<State>(); }

void TranslationWs::push(ConnectionScript script) {
  std::lock_guard lock(state_->m);
  state_->queued.push_back(std::move(script));
}

void TranslationWs::send(std::string text) {
  std::lock_guard lock(state_->m);
  // Before the first connection there is nobody to send to, and the text is dropped without
  // notice.
  if (state_->last) state_->last->send(WsMessage{false, std::move(text)});
}

void TranslationWs::send_binary(std::string data) {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->send(WsMessage{true, std::move(data)});
}

void TranslationWs::close(std::uint16_t code, std::string reason) {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->close(code, std::move(reason));
}

void TranslationWs::drop() {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->drop();
}

std::size_t TranslationWs::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

std::size_t TranslationWs::pings_received() const {
  std::lock_guard lock(state_->m);
  return state_->last ? state_->last->pings_received() : 0;
}

std::vector<std::string> TranslationWs::received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

std::vector<std::uint16_t> TranslationWs::close_codes() const {
  std::lock_guard lock(state_->m);
  return state_->close_codes;
}

// The callbacks capture the state and not `this`, so they stay usable after the object is gone.
// The script map is keyed by address and guarded by the state's lock; `on_close` removes the
// entry, so a later connection at the same address does not find an old script.
WsHandler TranslationWs::handler() {
  // Each connection keeps the script it opened with.
  auto scripts = std::make_shared<std::map<const WsConnection*, ConnectionScript>>();
  WsHandler h;
  h.on_open = [st = state_, scripts](const std::shared_ptr<WsConnection>& c) {
    ConnectionScript script;
    {
      std::lock_guard lock(st->m);
      if (!st->queued.empty()) {
        script = std::move(st->queued.front());
        st->queued.pop_front();
      }
      st->last = c;
      ++st->connections;
    }
    for (const auto& m : script.greeting) c->send(m);
    if (script.close_after_greeting) c->close(script.close_after_greeting->first, script.close_after_greeting->second);
    if (script.drop_after_greeting) c->drop();
    // The script is moved into the map only now because the lines above still read it. They run
    // without the lock, so sending the greeting does not hold up other connections.
    std::lock_guard lock(st->m);
    (*scripts)[c.get()] = std::move(script);
  };
  h.on_message = [st = state_, scripts](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (m.binary) return;
    std::function<std::vector<WsMessage>(const std::string&)> answer;
    {
      std::lock_guard lock(st->m);
      st->received.push_back(m.data);
      auto it = scripts->find(c.get());
      // Copied out so that it runs without the lock: a scripted answer may then itself call `send`
      // or `push`, which take the same non-recursive mutex.
      if (it != scripts->end()) answer = it->second.answer;
    }
    // An empty function covers both a script without an answer and a connection with no stored
    // script; both get the default answer.
    for (auto& out : answer ? answer(m.data) : default_answer(m.data)) c->send(std::move(out));
  };
  h.on_close = [st = state_, scripts](const std::shared_ptr<WsConnection>& c, std::uint16_t code) {
    std::lock_guard lock(st->m);
    st->close_codes.push_back(code);
    scripts->erase(c.get());
  };
  return h;
}

std::shared_ptr<TranslationWs> install(Server& server) {
  auto ws = std::make_shared<TranslationWs>();
  server.websocket(kPath, ws->handler());
  return ws;
}

}  // namespace kavrel::devcloud::translation_ws
