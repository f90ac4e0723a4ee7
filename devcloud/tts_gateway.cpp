/*
 * Turns each client text message into a list of Reply values and then carries them out on the
 * connection, so an answer is decided before anything is sent. A scripted gateway and its handler
 * callbacks share one State: admission takes a queued script and parks it, opening moves it into
 * the live map under the connection's address, a message looks up its answer there, and closing
 * erases the entry. The State mutex guards all of this, and is released before an answer function
 * runs.
 */
#include "devcloud/tts_gateway.h"

#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::tts_gateway {

namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::int64_t kCodebook = 6561;
// A text of 20 code points goes out as messages of 8, 8 and 4 tokens.
constexpr std::size_t kTokensPerMessage = 8;

// The ordered JSON type dumps keys in insertion order, so "t" comes first in every message built
// on this.
Ordered tagged(const char* t) {
  Ordered out = Ordered::object();
  out["t"] = t;
  return out;
}

// The code points of UTF-8 text; a byte that starts no sequence counts as itself.
std::vector<std::uint32_t> code_points(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 0x6, so it
    // starts a two-byte sequence.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is not read past it; its lead byte counts as
    // itself.
    if (i + len > text.size()) len = 1;
    // The mask keeps the lead byte's payload bits. For C3 A9, 0x7F >> 2 is 0x1F, which leaves 3;
    // the next byte adds 0x29, giving 0xE9.
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// "Bearer " and a non-empty token.
bool signed_in(const Request& r) {
  const auto auth = r.header("Authorization");
  // The prefix is seven characters long, so a size above 7 means that at least one character
  // follows it.
  return auth && auth->size() > 7 && auth->starts_with("Bearer ");
}

Response unauthorized() {
  return json_response(401, R"({"error":"unauthorized"})");
}

}  // namespace

std::string ready(const std::string& node, std::vector<std::string> features) {
  Ordered out = tagged("ready");
  out["node"] = node;
  out["region"] = "local";
  out["lease_exp"] = 1'900'000'000;
  out["max_text_chars"] = 400;
  out["features"] = std::move(features);
  return out.dump();
}

std::string tokens(std::uint64_t id, const std::vector<std::int64_t>& values) {
  Ordered out = tagged("tokens");
  out["id"] = id;
  out["tokens"] = values;
  return out.dump();
}

// The timings derive from queue_ms: 3 gives first 4 and total 5. An unset `anchored` leaves the
// key out, which differs from sending false.
std::string done(std::uint64_t id, std::uint64_t n, std::uint64_t text_tokens, std::uint32_t queue_ms,
                 std::optional<bool> anchored) {
  Ordered out = tagged("done");
  out["id"] = id;
  out["n"] = n;
  out["text_tokens"] = text_tokens;
  Ordered ms = Ordered::object();
  ms["queue"] = queue_ms;
  ms["first"] = queue_ms + 1;
  ms["total"] = queue_ms + 2;
  out["ms"] = std::move(ms);
  if (anchored) out["anchored"] = *anchored;
  return out.dump();
}

std::string dropped(std::uint64_t id, const std::string& reason) {
  Ordered out = tagged("dropped");
  out["id"] = id;
  out["reason"] = reason;
  return out.dump();
}

std::string drain(const std::string& reason, std::uint64_t reconnect_after_ms) {
  Ordered out = tagged("drain");
  out["reason"] = reason;
  out["reconnect_after_ms"] = reconnect_after_ms;
  return out.dump();
}

std::string error(const std::string& code, const std::string& message) {
  Ordered out = tagged("error");
  out["code"] = code;
  out["message"] = message;
  return out.dump();
}

std::string pong(std::uint64_t ts, std::uint64_t node_ts) {
  Ordered out = tagged("pong");
  out["ts"] = ts;
  out["node_ts"] = node_ts;
  return out.dump();
}

// "A" (65) stays 65, while U+4E2D (20013) wraps to 330.
std::vector<std::int64_t> stand_in_tokens(const std::string& text) {
  std::vector<std::int64_t> out;
  for (std::uint32_t cp : code_points(text)) out.push_back(static_cast<std::int64_t>(cp) % kCodebook);
  return out;
}

std::vector<Reply> default_answer(const std::string& client_text) {
  const Ordered m = Ordered::parse(client_text, nullptr, false);
  // Unparsable text comes back as a discarded value instead of an exception, and fails the object
  // test here. Each key is tested with contains first because indexing a const object with a
  // missing key is undefined.
  if (!m.is_object() || !m.contains("t") || !m["t"].is_string())
    return {Reply::message(error("bad_request", "not a ktts/1 message"))};
  const std::string t = m["t"].get<std::string>();
  if (t == "hello") return {Reply::message(ready())};
  // A ping whose "ts" is missing or negative falls through to the "unreadable ping" error below.
  if (t == "ping" && m.contains("ts") && m["ts"].is_number_unsigned())
    return {Reply::message(pong(m["ts"].get<std::uint64_t>(), 1'700'000'000'000))};
  // A "say" is answered in full by its own call, so a cancel finds nothing pending and gets no
  // reply.
  if (t == "cancel") return {};
  if (t != "say" || !m.contains("id") || !m["id"].is_number_unsigned() || !m.contains("text") ||
      !m["text"].is_string())
    return {Reply::message(error("bad_request", "unreadable " + t))};
  const auto id = m["id"].get<std::uint64_t>();
  const auto values = stand_in_tokens(m["text"].get<std::string>());
  std::vector<Reply> out;
  // An empty text skips this loop, so its only reply is a "done" with n 0.
  for (std::size_t at = 0; at < values.size(); at += kTokensPerMessage) {
    const std::size_t end = std::min(values.size(), at + kTokensPerMessage);
    out.push_back(Reply::message(tokens(id, std::vector<std::int64_t>(values.begin() + static_cast<std::ptrdiff_t>(at),
                                                                      values.begin() + static_cast<std::ptrdiff_t>(end)))));
  }
  std::optional<bool> anchored;
  // Only the presence of "lang" counts; its value and type are not looked at.
  if (m.contains("lang")) anchored = true;
  out.push_back(Reply::message(done(id, values.size(), values.size(), 3, anchored)));
  return out;
}

std::optional<Response> require_bearer(const Request& r) {
  if (!signed_in(r)) return unauthorized();
  return std::nullopt;
}

// A close or a drop ends the list: after message, close, message, the second message is never
// sent.
void perform(const std::shared_ptr<WsConnection>& c, std::vector<Reply> replies) {
  for (auto& r : replies) {
    switch (r.kind) {
      case Reply::Kind::Text: c->send(WsMessage{false, std::move(r.text)}); break;
      case Reply::Kind::Binary: c->send(WsMessage{true, std::move(r.text)}); break;
      case Reply::Kind::Close: c->close(r.code); return;
      case Reply::Kind::Drop: c->drop(); return;
    }
  }
}

WsHandler default_handler() {
  WsHandler h;
  h.admit = require_bearer;
  h.subprotocol = kProtocol;
  h.on_message = [](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (!m.binary) perform(c, default_answer(m.data));
  };
  return h;
}

// Held by shared_ptr in the gateway and in each handler callback, so the callbacks stay usable
// after the gateway object is gone.
struct TtsGateway::State {
  std::string subprotocol;
  Answer fallback;
  mutable std::mutex m;
  std::deque<ConnectionScript> queued;
  // The script an admitted upgrade took, until its connection opens.
  std::optional<ConnectionScript> admitted;
  // Closing does not reset this, so the connection object stays referenced until another one
  // opens.
  std::shared_ptr<WsConnection> last;
  // The address serves only as a lookup key; the pair holds the connection's number and its
  // script.
  std::map<const WsConnection*, std::pair<std::size_t, ConnectionScript>> live;
  std::size_t connections = 0;
  std::size_t refusals = 0;
  std::size_t closed = 0;
  std::vector<Received> received;
};

TtsGateway::TtsGateway() : TtsGateway(kProtocol, default_answer) {}

// The fallback runs whenever a script has no answer of its own, so it must be callable.
TtsGateway::TtsGateway(std::string subprotocol, Answer fallback) : state_(std::make_shared<State>()) {
  state_->subprotocol = std::move(subprotocol);
  state_->fallback = std::move(fallback);
}

void TtsGateway::push(ConnectionScript script) {
  std::lock_guard lock(state_->m);
  state_->queued.push_back(std::move(script));
}

void TtsGateway::send(std::string text) {
  std::lock_guard lock(state_->m);
  // Before the first connection opens there is no target, and the text is discarded.
  if (state_->last) state_->last->send(WsMessage{false, std::move(text)});
}

void TtsGateway::close(std::uint16_t code) {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->close(code);
}

void TtsGateway::drop() {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->drop();
}

std::size_t TtsGateway::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

std::size_t TtsGateway::refusals() const {
  std::lock_guard lock(state_->m);
  return state_->refusals;
}

std::vector<TtsGateway::Received> TtsGateway::received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

std::size_t TtsGateway::closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

WsHandler TtsGateway::handler() {
  WsHandler h;
  h.subprotocol = state_->subprotocol;
  // Upgrades come one at a time in the tests that script them: the script an upgrade takes
  // here is the one its connection opens with.
  h.admit = [st = state_](const Request& r) -> std::optional<Response> {
    std::lock_guard lock(st->m);
    ConnectionScript script;
    if (!st->queued.empty()) {
      script = std::move(st->queued.front());
      st->queued.pop_front();
    }
    // A scripted refusal takes precedence over the 401. The script has already left the queue, so
    // an upgrade without a token uses one up too.
    if (script.refusal || !signed_in(r)) {
      ++st->refusals;
      return script.refusal ? *script.refusal : unauthorized();
    }
    st->admitted = std::move(script);
    return std::nullopt;
  };
  h.on_open = [st = state_](const std::shared_ptr<WsConnection>& c) {
    std::lock_guard lock(st->m);
    st->last = c;
    ++st->connections;
    // The counter was just raised, so the first connection gets number 1, leaving 0 to mark a
    // message from a connection that is not in the map.
    st->live[c.get()] = {st->connections, st->admitted ? std::move(*st->admitted) : ConnectionScript{}};
    // Moving the script out leaves the optional engaged, so it must be reset or the next opening
    // could take a moved-from script.
    st->admitted.reset();
  };
  h.on_message = [st = state_](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (m.binary) return;
    Answer answer;
    {
      std::lock_guard lock(st->m);
      auto it = st->live.find(c.get());
      st->received.push_back(Received{it != st->live.end() ? it->second.first : 0, m.data});
      // The answer is copied out so that it can run without the lock; a script may then call
      // push() or send(), which take the same non-recursive mutex.
      if (it != st->live.end()) answer = it->second.second.answer;
    }
    perform(c, answer ? answer(m.data) : st->fallback(m.data));
  };
  h.on_close = [st = state_](const std::shared_ptr<WsConnection>& c, std::uint16_t) {
    std::lock_guard lock(st->m);
    ++st->closed;
    st->live.erase(c.get());
  };
  return h;
}

std::shared_ptr<TtsGateway> install(Server& server) {
  auto gw = std::make_shared<TtsGateway>();
  server.websocket(kPath, gw->handler());
  return gw;
}

}  // namespace kavrel::devcloud::tts_gateway
