/*
 * Plays the server side of the speech protocols, either with fixed rules or under a test's script.
 * The parsers and message writers are free functions without state, and default_answer chooses a
 * reply from the message and the route's model alone. AsrGateway adds a State shared by its
 * handlers: admit takes the next script, on_open ties it to the connection, on_message logs the
 * message and answers by that script, and on_close drops it. The handlers share ownership of
 * State, so they keep working after the AsrGateway object is gone. One mutex guards State, and
 * on_message releases it before answering.
 */
#include "devcloud/asr_gateway.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::asr_gateway {

namespace {

using Ordered = nlohmann::ordered_json;

// The fixed part ends with the two-byte language count at offset 40; the languages follow from
// offset 42.
constexpr std::size_t kRequestHeaderBytes = 42;
// The last header field is the four-byte first_sample at offset 24; samples start at 28.
constexpr std::size_t kAudioHeaderBytes = 28;
// Sent in pongs instead of a real time, so that answers are the same on each run.
constexpr std::uint64_t kNodeClock = 1'700'000'000'000;

// ordered_json writes keys in the order they were added, so "t" comes first.
Ordered tagged(const char* t) {
  Ordered out = Ordered::object();
  out["t"] = t;
  return out;
}

// Reads a little-endian number byte by byte, whatever the host's byte order or the alignment:
// bytes 2C 01 give 0x2C | 0x01 << 8 = 300. It checks no bounds, so callers must first make sure
// that at + sizeof(T) bytes exist.
template <class T>
T read_le(std::string_view bytes, std::size_t at) {
  T v{};
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>(v | (static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i)));
  return v;
}

// require_bearer returns the refusal, so an empty result means that the request may proceed.
bool signed_in(const Request& r) { return !tts_gateway::require_bearer(r).has_value(); }

std::optional<std::string> model_of_path(std::string_view path) {
  if (path.ends_with("-17b")) return std::string(kLargeModel);
  return std::nullopt;
}

// The answer to one recognition frame with a scripted (or derived) transcript (its delay is
// held by the caller, on the connection).
std::vector<Reply> answer_request(const RecognitionFrame& request, const std::optional<Transcript>& scripted) {
  // A drop reason wins over the text and verdict of the same transcript.
  if (scripted && scripted->drop_reason) return {Reply::message(dropped(request.req_id, *scripted->drop_reason))};
  ResultFields r;
  r.req_id = request.req_id;
  r.stream_id = request.stream_id;
  r.seq_no = request.seq_no;
  r.is_final = request.final();
  // A scripted text is sent even when empty; only a request without a transcript gets the derived
  // text.
  r.text = scripted ? scripted->text : stand_in_transcript(request);
  if (scripted) r.verdict = scripted->verdict;
  return {Reply::message(result(r))};
}

std::vector<Reply> answer_text(const std::string& text, const std::optional<std::string>& model, bool greet) {
  // With exceptions turned off, invalid JSON yields a discarded value, which is not an object and
  // so ends in bad_request.
  const Ordered m = Ordered::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("t") || !m["t"].is_string())
    return {Reply::message(error("bad_request", "not a kasr/1 message"))};
  const std::string t = m["t"].get<std::string>();
  if (t == "hello") {
    // Only the greeting is suppressed; other messages are still answered.
    if (!greet) return {};
    return {Reply::message(ready("devcloud-asr-1", model))};
  }
  // A ping whose "ts" is missing, negative or not an integer falls through to the error at the
  // end.
  if (t == "ping" && m.contains("ts") && m["ts"].is_number_unsigned())
    return {Reply::message(pong(m["ts"].get<std::uint64_t>(), kNodeClock))};
  if (t == "cancel" || t == "biasing_set") return {};
  return {Reply::message(error("bad_request", "unreadable " + t))};
}

}  // namespace

// ---- server messages ----

std::string ready(const std::string& node, std::optional<std::string> model) {
  Ordered out = tagged("ready");
  out["node"] = node;
  out["region"] = "local";
  out["lease_exp"] = 1'900'000'000;
  // An empty name leaves the key out, just as no model does; scripts use this through ready_model.
  if (model && !model->empty()) out["model"] = *model;
  return out.dump();
}

std::string result(const ResultFields& r) {
  Ordered out = tagged("result");
  out["req_id"] = r.req_id;
  out["stream_id"] = r.stream_id;
  out["seq_no"] = r.seq_no;
  out["is_final"] = r.is_final;
  out["text"] = r.text;
  // Unset optional values leave their key out instead of writing null.
  if (r.verdict) out["verdict"] = *r.verdict;
  if (r.conf) out["conf"] = *r.conf;
  // Counts bytes of the text, not tokens: "abc" gives 3.
  out["n_tokens"] = r.text.size();
  out["passes"] = 1;
  Ordered ms = Ordered::object();
  ms["wait"] = 0;
  ms["prefill"] = 0;
  ms["gen"] = r.total_ms;
  ms["total"] = r.total_ms;
  out["ms"] = std::move(ms);
  return out.dump();
}

std::string dropped(std::uint64_t req_id, const std::string& reason) {
  Ordered out = tagged("dropped");
  out["req_id"] = req_id;
  out["reason"] = reason;
  return out.dump();
}




// ---- binary frames ----

std::optional<RecognitionFrame> parse_request(std::string_view bytes) {
  // The length is tested first because the reads below rely on it.
  if (bytes.size() < kRequestHeaderBytes || bytes.substr(0, 4) != "KASR" || bytes[4] != 1) return std::nullopt;
  RecognitionFrame r;
  r.flags = static_cast<std::uint8_t>(bytes[5]);
  r.rows = read_le<std::uint16_t>(bytes, 6);
  r.req_id = read_le<std::uint64_t>(bytes, 8);
  r.stream_id = read_le<std::uint64_t>(bytes, 16);
  r.seq_no = read_le<std::uint64_t>(bytes, 24);
  r.biasing_hash = read_le<std::uint64_t>(bytes, 32);
  const std::size_t n = read_le<std::uint16_t>(bytes, 40);
  std::size_t at = kRequestHeaderBytes;
  // With n = 2 the languages fill offsets 42 to 45, so the frame needs 46 bytes, or 58 when the
  // audio part follows. n is at most 65535, so the sum cannot overflow.
  if (bytes.size() < at + 2 * n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) r.languages.push_back(read_le<std::uint16_t>(bytes, at + 2 * i));
  at += 2 * n;
  // The audio part is an eight-byte id and a four-byte sample count. Bytes after it are neither
  // read nor checked against rows.
  if (r.flags & 8) {
    if (bytes.size() < at + 12) return std::nullopt;
    r.audio = true;
    r.audio_id = read_le<std::uint64_t>(bytes, at);
    r.sample_count = read_le<std::uint32_t>(bytes, at + 8);
  }
  return r;
}

std::optional<AudioFrame> parse_upload(std::string_view bytes) {
  // Samples are two bytes each, so an odd remainder is refused. A frame of 668 bytes holds (668 -
  // 28) / 2 = 320 samples; a bare header is valid and holds none.
  if (bytes.size() < kAudioHeaderBytes || bytes.substr(0, 4) != "KAPC" || (bytes.size() - kAudioHeaderBytes) % 2)
    return std::nullopt;
  AudioFrame u;
  u.stream = read_le<std::uint64_t>(bytes, 8);
  u.segment = read_le<std::uint64_t>(bytes, 16);
  u.first_sample = read_le<std::uint32_t>(bytes, 24);
  u.samples = (bytes.size() - kAudioHeaderBytes) / 2;
  return u;
}

std::string stand_in_transcript(const RecognitionFrame& request) {
  // Counts 16 samples to the millisecond and rounds down: 16000 samples give 1000 ms, 15 give 0.
  if (request.audio) return "stand-in: " + std::to_string(request.sample_count / 16) + " ms of audio";
  return "stand-in: " + std::to_string(request.rows) + " audio tokens";
}

std::vector<Reply> default_answer(const WsMessage& message, const std::optional<std::string>& model) {
  if (!message.binary) return answer_text(message.data, model, true);
  if (auto request = parse_request(message.data)) return answer_request(*request, std::nullopt);
  // An upload is accepted silently; the reply comes with the recognition frame that refers to it.
  if (parse_upload(message.data)) return {};
  return {Reply::message(error("bad_frame", "unreadable binary frame"))};
}


WsHandler default_handler(std::string_view path) {
  WsHandler h;
  h.admit = tts_gateway::require_bearer;
  // The prefix test also covers the "-17b" audio route.
  h.subprotocol = std::string_view(path).starts_with(kAudioPath) ? kAudioProtocol : kStreamProtocol;
  // The model is worked out now and captured by value, so the handler does not depend on the
  // storage behind `path`.
  h.on_message = [model = model_of_path(path)](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    tts_gateway::perform(c, default_answer(m, model));
  };
  return h;
}

// ---- the scripted gateway ----

struct AsrGateway::State {
  mutable std::mutex m;
  std::deque<ConnectionScript> queued;
  std::deque<Transcript> transcripts;
  // Carries the script from admit to on_open, because admit sees only the request and has no
  // connection to file it under.
  std::optional<ConnectionScript> admitted;
  // Not cleared by on_close, so send, close and drop go on addressing this connection until
  // another opens.
  std::shared_ptr<WsConnection> last;
  // The pointer serves only as a key; the pair is the connection's number, from 1, and its script.
  std::map<const WsConnection*, std::pair<std::size_t, ConnectionScript>> live;
  std::size_t connections = 0;
  std::size_t refusals = 0;
  std::size_t closed = 0;
  std::vector<Received> received;
};

AsrGateway::AsrGateway() : state_(std::make_shared<State>()) {}

void AsrGateway::push(ConnectionScript script) {
  std::lock_guard lock(state_->m);
  state_->queued.push_back(std::move(script));
}

void AsrGateway::push_transcript(Transcript transcript) {
  std::lock_guard lock(state_->m);
  state_->transcripts.push_back(std::move(transcript));
}

void AsrGateway::send(std::string text) {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->send(WsMessage{false, std::move(text)});
}

void AsrGateway::close(std::uint16_t code, std::string reason) {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->close(code, std::move(reason));
}

void AsrGateway::drop() {
  std::lock_guard lock(state_->m);
  if (state_->last) state_->last->drop();
}

std::size_t AsrGateway::connections() const {
  std::lock_guard lock(state_->m);
  return state_->connections;
}

std::size_t AsrGateway::refusals() const {
  std::lock_guard lock(state_->m);
  return state_->refusals;
}

std::size_t AsrGateway::closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

std::vector<AsrGateway::Received> AsrGateway::received() const {
  std::lock_guard lock(state_->m);
  return state_->received;
}

// Works on the copy that received() returns, so parsing happens without the lock. Binary messages
// that are not recognition frames are skipped.
std::vector<RecognitionFrame> AsrGateway::requests() const {
  std::vector<RecognitionFrame> out;
  for (const auto& r : received())
    if (r.binary)
      if (auto q = parse_request(r.data)) out.push_back(std::move(*q));
  return out;
}

std::vector<AudioFrame> AsrGateway::uploads() const {
  std::vector<AudioFrame> out;
  for (const auto& r : received())
    if (r.binary)
      if (auto u = parse_upload(r.data)) out.push_back(*u);
  return out;
}

// Returns the messages exactly as received; text that is not a JSON object with this "t" is left
// out.
std::vector<std::string> AsrGateway::texts(std::string_view tag) const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.binary) continue;
    const Ordered m = Ordered::parse(r.data, nullptr, false);
    if (m.is_object() && m.contains("t") && m["t"] == tag) out.push_back(r.data);
  }
  return out;
}

// Handlers made by one gateway share its queues and log, so a queued script goes to the next
// upgrade on whichever route it arrives.
WsHandler AsrGateway::handler(std::string subprotocol, std::optional<std::string> model) {
  WsHandler h;
  h.subprotocol = std::move(subprotocol);
  h.admit = [st = state_](const Request& r) -> std::optional<Response> {
    std::lock_guard lock(st->m);
    ConnectionScript script;
    // Each upgrade attempt uses up a script, even one then refused for its missing token.
    if (!st->queued.empty()) {
      script = std::move(st->queued.front());
      st->queued.pop_front();
    }
    if (script.refusal || !signed_in(r)) {
      ++st->refusals;
      // A scripted refusal takes precedence over the 401. The second dereference is valid because
      // signed_in has just found that require_bearer returns a value.
      return script.refusal ? *script.refusal : *tts_gateway::require_bearer(r);
    }
    st->admitted = std::move(script);
    return std::nullopt;
  };
  h.on_open = [st = state_](const std::shared_ptr<WsConnection>& c) {
    std::lock_guard lock(st->m);
    st->last = c;
    ++st->connections;
    st->live[c.get()] = {st->connections, st->admitted ? std::move(*st->admitted) : ConnectionScript{}};
    st->admitted.reset();
  };
  h.on_message = [st = state_, model](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    Answer answer;
    bool greet = true;
    std::optional<std::string> ready_model = model;
    std::optional<Transcript> transcript;
    const auto request = m.binary ? parse_request(m.data) : std::nullopt;
    {
      // Copies out everything the answer needs, so that the lock is free when it runs. A scripted
      // answer may call push or send on this gateway, and these lock the same non-recursive mutex.
      std::lock_guard lock(st->m);
      auto it = st->live.find(c.get());
      // Connection 0 marks a message whose connection has no entry in `live`.
      st->received.push_back(Received{it != st->live.end() ? it->second.first : 0, m.binary, m.data});
      if (it != st->live.end()) {
        answer = it->second.second.answer;
        greet = it->second.second.greet;
        if (it->second.second.ready_model) ready_model = *it->second.second.ready_model;
      }
      // Transcripts go only to recognition frames the gateway answers itself; a connection with
      // its own answer function leaves the queue untouched.
      if (!answer && request && !st->transcripts.empty()) {
        transcript = std::move(st->transcripts.front());
        st->transcripts.pop_front();
      }
    }
    if (answer) {
      tts_gateway::perform(c, answer(m));
    } else if (request) {
      // Must precede perform, so that the delay falls before the answer.
      if (transcript && transcript->delay.count() > 0) c->hold(transcript->delay);
      tts_gateway::perform(c, answer_request(*request, transcript));
    } else if (m.binary) {
      // Reached by uploads and unreadable frames only, since recognition frames were handled
      // above.
      tts_gateway::perform(c, default_answer(m, ready_model));
    } else {
      tts_gateway::perform(c, answer_text(m.data, ready_model, greet));
    }
  };
  h.on_close = [st = state_](const std::shared_ptr<WsConnection>& c, std::uint16_t) {
    std::lock_guard lock(st->m);
    ++st->closed;
    st->live.erase(c.get());
  };
  return h;
}

std::shared_ptr<AsrGateway> install(Server& server) {
  // The gateway may be released by the caller: the routes hold its State, not the gateway itself.
  auto gw = std::make_shared<AsrGateway>();
  server.websocket(kStreamPath, gw->handler(kStreamProtocol, std::nullopt));
  server.websocket(kStreamLargePath, gw->handler(kStreamProtocol, std::string(kLargeModel)));
  server.websocket(kAudioPath, gw->handler(kAudioProtocol, std::nullopt));
  server.websocket(kAudioLargePath, gw->handler(kAudioProtocol, std::string(kLargeModel)));
  return gw;
}

}  // namespace kavrel::devcloud::asr_gateway
