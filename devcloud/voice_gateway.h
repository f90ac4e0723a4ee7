// The cloud voice, "/v1/voice" beside the speech gateway's "/v1/stream", speaking
// the sub-protocol "kvoice/1".
//
// An upgrade without "Authorization: Bearer <token>" is refused with 401; an
// accepted connection answers "hello" with "ready" (node "devcloud-voice-1", the
// voices and languages below, 16-bit PCM at 24 kHz), "say" with "start", the
// sentence's audio as binary frames and "end", "ping" with "pong", "cancel" and
// "flush" with nothing, and anything unreadable with an "error". A "say" in an
// unknown voice or language, or longer than "max_text_chars", ends "refused".
//
// The audio is a stand-in: a sine tone whose pitch is tone_hz(text), 10 ms per
// code point of the text by default (the voice's pace; at least one code point's
// worth), so a test can tell which sentence was spoken. A slower pace
// (ServerOptions::voice_ms_per_point, "--voice-pace") gives a test that acts while
// a sentence plays more time to do it. Scripting works as for the synthesis
// gateway (tts_gateway.h).
//
// Started with a voice model (ServerOptions::voice_model, "--voice-model"), the
// route speaks each sentence with it instead (sherpa_voice.h): the same rate,
// format and framing, so a client cannot tell the two apart but by ear. A sentence
// the model fails on ends "error" with the code "synthesis_failed".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"
#include "devcloud/sherpa_voice.h"
#include "devcloud/tts_gateway.h"

namespace kavrel::devcloud::voice_gateway {

inline constexpr const char* kPath = "/v1/voice";
inline constexpr const char* kProtocol = "kvoice/1";
inline constexpr std::uint32_t kRate = 24000;
inline constexpr std::uint32_t kFrameSamples = 480;
inline constexpr std::uint64_t kMaxTextChars = 400;
// The voice's pace: milliseconds of audio per code point of a text, by default and at most.
inline constexpr std::uint32_t kMsPerPoint = 10;
inline constexpr std::uint32_t kMaxMsPerPoint = 200;

std::vector<std::string> voices();  // "devcloud-alto", "devcloud-tenor"
std::vector<std::string> langs();   // "en", "de", "ja"

// ---- server messages as JSON text ----

std::string ready(const std::string& node = "devcloud-voice-1");
std::string start(std::uint64_t id, std::uint32_t queue_ms = 2);
struct EndFields {
  std::string reason = "done";
  std::optional<std::string> code;
  std::uint32_t audio_ms = 0;
  std::uint32_t frames = 0;
  std::optional<std::uint32_t> retry_after_s;
};
std::string end(std::uint64_t id, const EndFields& fields);
std::string drain(const std::string& reason = "maintenance", std::uint32_t retry_after_s = 30);
// "error" and "pong" are the synthesis gateway's.
using tts_gateway::error;
using tts_gateway::pong;

// ---- the audio ----

// One binary frame: version 1, bit 0 of the flags for the last one, seq and id little-endian,
// then the samples as signed 16-bit little-endian.
std::string audio_frame(std::uint64_t id, std::uint32_t seq, bool last, const std::vector<std::int16_t>& samples);
// The tone's pitch for a text: 200 Hz plus 25 Hz times (the text's FNV-1a hash modulo 64).
double tone_hz(const std::string& text);
// The stand-in audio of a text at kRate, `ms_per_point` milliseconds per code point.
std::vector<std::int16_t> tone(const std::string& text, std::uint32_t ms_per_point = kMsPerPoint);

// What speaks a sentence: its audio at kRate, or why there is none.
using Speaker = std::function<std::expected<std::vector<std::int16_t>, std::string>(const std::string& text)>;
// The tone at that pace.
Speaker tone_speaker(std::uint32_t ms_per_point = kMsPerPoint);
// The model's voice, resampled to kRate (at least one frame of it), with one `log` line per
// sentence: its length in characters, the audio's and the synthesis time.
Speaker model_speaker(std::shared_ptr<sherpa_voice::Voice> voice, std::function<void(std::string_view)> log);

// The default answer to one client message, its audio at that pace or from `speak`.
std::vector<tts_gateway::Reply> default_answer(const std::string& client_text, std::uint32_t ms_per_point = kMsPerPoint);
std::vector<tts_gateway::Reply> default_answer(const std::string& client_text, const Speaker& speak);

// The unscripted route that Server::start installs, speaking at that pace or with `speak`.
WsHandler default_handler(std::uint32_t ms_per_point = kMsPerPoint);
WsHandler default_handler(Speaker speak);

// Replaces the route with a scripted one (scripts as tts_gateway::ConnectionScript).
std::shared_ptr<tts_gateway::TtsGateway> install(Server& server);

}  // namespace kavrel::devcloud::voice_gateway
