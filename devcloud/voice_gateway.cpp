/*
 * Answers the voice protocol's client messages and turns sentences into framed 16-bit audio. A
 * text message is parsed and checked, its sentence goes to a Speaker, and the samples are cut into
 * binary frames between a "start" and an "end". The Speaker is either a computed tone or a voice
 * model, and the framing is the same for both. Nothing is kept between messages, so each answer
 * depends on its message and the Speaker alone.
 */
#include "devcloud/voice_gateway.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::voice_gateway {

namespace {

using Ordered = nlohmann::ordered_json;
using tts_gateway::Reply;

// The ordered JSON type keeps keys in insertion order, so "t" is the first key of every message
// built from this.
Ordered tagged(const char* t) {
  Ordered out = Ordered::object();
  out["t"] = t;
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_string(const Ordered& m, const char* key) { return m.contains(key) && m[key].is_string(); }
bool is_unsigned(const Ordered& m, const char* key) { return m.contains(key) && m[key].is_number_unsigned(); }

}  // namespace

std::vector<std::string> voices() { return {"devcloud-alto", "devcloud-tenor"}; }
std::vector<std::string> langs() { return {"en", "de", "ja"}; }

std::string ready(const std::string& node) {
  Ordered out = tagged("ready");
  out["node"] = node;
  out["region"] = "local";
  out["lease_exp"] = 1'900'000'000;
  out["proto"] = kProtocol;
  out["features"] = Ordered::array();
  out["langs"] = langs();
  out["voices"] = voices();
  out["audio"] = Ordered{{"rate", kRate}, {"format", "pcm_s16le"}, {"frame_samples", kFrameSamples}};
  out["max_text_chars"] = kMaxTextChars;
  out["max_inflight"] = 1;
  out["cap"] = Ordered{{"per_weight", 4.0}, {"base", 80.0}, {"min", 150}, {"max", 900}};
  return out.dump();
}

std::string start(std::uint64_t id, std::uint32_t queue_ms) {
  Ordered out = tagged("start");
  out["id"] = id;
  out["queue_ms"] = queue_ms;
  return out.dump();
}

// "code" and "retry_after_s" are left out when unset, not sent as null. "chunks" repeats the frame
// count and the "ms" timings are fixed figures, not measurements.
std::string end(std::uint64_t id, const EndFields& fields) {
  Ordered out = tagged("end");
  out["id"] = id;
  out["reason"] = fields.reason;
  if (fields.code) out["code"] = *fields.code;
  out["audio_ms"] = fields.audio_ms;
  out["frames"] = fields.frames;
  out["chunks"] = fields.frames;
  out["ms"] = Ordered{{"queue", 2}, {"synth", 5}, {"total", 7}};
  if (fields.retry_after_s) out["retry_after_s"] = *fields.retry_after_s;
  return out.dump();
}

std::string drain(const std::string& reason, std::uint32_t retry_after_s) {
  Ordered out = tagged("drain");
  out["reason"] = reason;
  out["retry_after_s"] = retry_after_s;
  return out.dump();
}

// The header is 16 bytes: version, flags, two zero bytes, 4 of `seq`, 8 of `id`. A full frame of
// 480 samples is thus 16 + 960 = 976 bytes. Shifting byte by byte fixes the byte order whatever
// the machine's own.
std::string audio_frame(std::uint64_t id, std::uint32_t seq, bool last, const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(16 + 2 * samples.size());
  out += static_cast<char>(1);
  out += static_cast<char>(last ? 1 : 0);
  out.append(2, '\0');
  for (int i = 0; i < 4; ++i) out += static_cast<char>((seq >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((id >> (8 * i)) & 0xFF);
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps the sign out of the shift: -2 becomes 0xFFFE and is
    // sent as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

double tone_hz(const std::string& text) {
  std::uint32_t hash = 2166136261U;
  for (char c : text) {
    // Without the cast, a byte above 127 could be sign-extended where char is signed and give
    // another pitch on another platform.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  // The result lies between 200 and 1775 Hz. An empty text keeps the starting hash, whose
  // remainder is 5, and gives 325 Hz. Different texts can share one of the 64 pitches.
  return 200.0 + 25.0 * static_cast<double>(hash % 64);
}

std::vector<std::int16_t> tone(const std::string& text, std::uint32_t ms_per_point) {
  const std::size_t points = std::max<std::size_t>(1, tts_gateway::stand_in_tokens(text).size());
  // Multiplying before dividing keeps short texts exact: two code points at 10 ms are 2 * 10 *
  // 24000 / 1000 = 480 samples, one full frame.
  const std::size_t count = points * ms_per_point * kRate / 1000;
  const double step = 2.0 * std::numbers::pi * tone_hz(text) / kRate;
  std::vector<std::int16_t> out(count);
  // An amplitude of 8192 is a quarter of the 16-bit range, so the rounded value always fits.
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(8192.0 * std::sin(step * static_cast<double>(i))));
  return out;
}

Speaker tone_speaker(std::uint32_t ms_per_point) {
  return [ms_per_point](const std::string& text) -> std::expected<std::vector<std::int16_t>, std::string> {
    return tone(text, ms_per_point);
  };
}

// The returned Speaker shares ownership of the voice. A failure is logged, if there is a log, and
// passed on as the error; the log line gives the text's length, not the text.
Speaker model_speaker(std::shared_ptr<sherpa_voice::Voice> voice, std::function<void(std::string_view)> log) {
  return [voice = std::move(voice), log = std::move(log)](
             const std::string& text) -> std::expected<std::vector<std::int16_t>, std::string> {
    auto spoken = voice->speak(text, kRate);
    const std::size_t points = tts_gateway::stand_in_tokens(text).size();
    if (!spoken) {
      if (log) log("voice: " + std::to_string(points) + " characters: " + spoken.error());
      return std::unexpected(spoken.error());
    }
    // A text with nothing to pronounce still ends with a (silent) last frame.
    if (spoken->samples.size() < kFrameSamples) spoken->samples.resize(kFrameSamples, 0);
    // The padding above guarantees at least 480 samples, so audio_s is at least 0.02 and the
    // division below can't be by zero. Half a second of synthesis for two seconds of audio logs
    // 0.250.
    if (log) {
      const double audio_s = static_cast<double>(spoken->samples.size()) / kRate;
      const double synth_s = static_cast<double>(spoken->synth.count()) / 1000.0;
      char rtf[32];
      std::snprintf(rtf, sizeof rtf, "%.3f", synth_s / audio_s);
      log("voice: " + std::to_string(points) + " characters, " + std::to_string(spoken->samples.size() * 1000 / kRate) +
          " ms of audio in " + std::to_string(spoken->synth.count()) + " ms (real-time factor " + rtf + ")");
    }
    return std::move(spoken->samples);
  };
}

std::vector<Reply> default_answer(const std::string& client_text, std::uint32_t ms_per_point) {
  return default_answer(client_text, tone_speaker(ms_per_point));
}

// `speak` runs to its end before any reply is returned, so the whole sentence is in memory first.
// It should give at least one sample: with none, no frame would carry the last flag.
std::vector<Reply> default_answer(const std::string& client_text, const Speaker& speak) {
  // Malformed text gives a discarded value instead of an exception; that is no object, so the next
  // check answers "bad_request".
  const Ordered m = Ordered::parse(client_text, nullptr, false);
  if (!m.is_object() || !is_string(m, "t"))
    return {Reply::message(tts_gateway::error("bad_request", "not a kvoice/1 message"))};
  const std::string t = m["t"].get<std::string>();
  if (t == "hello") return {Reply::message(ready())};
  // A "ping" without an unsigned "ts" falls through to the "unreadable ping" error below.
  if (t == "ping" && is_unsigned(m, "ts"))
    return {Reply::message(tts_gateway::pong(m["ts"].get<std::uint64_t>(), 1'700'000'000'000))};
  if (t == "cancel" || t == "flush") return {};
  if (t != "say" || !is_unsigned(m, "id") || !is_string(m, "text") || !is_string(m, "lang") || !is_string(m, "voice"))
    return {Reply::message(tts_gateway::error("bad_request", "unreadable " + t))};
  const auto id = m["id"].get<std::uint64_t>();
  const std::string text = m["text"].get<std::string>();
  // A refusal is a lone "end" with no "start" before it, unlike a failed synthesis, which sends
  // both.
  auto refused = [id](const char* code) {
    EndFields fields;
    fields.reason = "refused";
    fields.code = code;
    return std::vector<Reply>{Reply::message(end(id, fields))};
  };
  if (!has(voices(), m["voice"].get<std::string>())) return refused("unknown_voice");
  if (!has(langs(), m["lang"].get<std::string>())) return refused("unknown_lang");
  // The limit counts code points, not bytes, and exactly 400 still passes.
  if (tts_gateway::stand_in_tokens(text).size() > kMaxTextChars) return refused("too_long");

  const auto spoken = speak(text);
  if (!spoken) {
    EndFields fields;
    fields.reason = "error";
    fields.code = "synthesis_failed";
    return {Reply::message(start(id)), Reply::message(end(id, fields))};
  }
  const std::vector<std::int16_t>& samples = *spoken;
  std::vector<Reply> out{Reply::message(start(id))};
  std::uint32_t seq = 0;
  // 1000 samples make frames of 480, 480 and 40 with seq 0, 1 and 2, the third flagged last. The
  // short frame isn't padded. `seq` ends at 3, which is the frame count reported in "end".
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples, ++seq) {
    const std::size_t stop = std::min(samples.size(), at + kFrameSamples);
    out.push_back(Reply::binary(audio_frame(id, seq, stop == samples.size(),
                                            std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                                      samples.begin() + static_cast<std::ptrdiff_t>(stop)))));
  }
  EndFields fields;
  // Whole milliseconds, rounded down: 1000 samples give 41.
  fields.audio_ms = static_cast<std::uint32_t>(samples.size() * 1000 / kRate);
  fields.frames = seq;
  out.push_back(Reply::message(end(id, fields)));
  return out;
}

WsHandler default_handler(std::uint32_t ms_per_point) { return default_handler(tone_speaker(ms_per_point)); }

WsHandler default_handler(Speaker speak) {
  WsHandler h;
  h.admit = tts_gateway::require_bearer;
  h.subprotocol = kProtocol;
  // Binary messages are dropped without an answer.
  h.on_message = [speak = std::move(speak)](const std::shared_ptr<WsConnection>& c, WsMessage m) {
    if (!m.binary) tts_gateway::perform(c, default_answer(m.data, speak));
  };
  return h;
}

std::shared_ptr<tts_gateway::TtsGateway> install(Server& server) {
  // The lambda picks the overload that speaks the tone at the default pace, so an installed
  // gateway uses neither a slower pace nor a voice model.
  auto gw = std::make_shared<tts_gateway::TtsGateway>(kProtocol, [](const std::string& text) { return default_answer(text); });
  server.websocket(kPath, gw->handler());
  return gw;
}

}  // namespace kavrel::devcloud::voice_gateway
