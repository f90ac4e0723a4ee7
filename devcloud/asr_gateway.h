// The speech gateway: "/v1/stream" and "/v1/stream-17b" speaking the sub-protocol "kasr/1"
// (recognition frames carry encoder output), "/v1/audio" and "/v1/audio-17b" speaking
// "kasr-audio/1" (audio uploaded in "KAPC" frames ahead of each recognition frame).
//
// The stand-in recognises nothing. By default an upgrade without "Authorization: Bearer <token>"
// is refused with 401; an accepted connection answers "hello" with "ready" (node
// "devcloud-asr-1"; "model" "qwen3-asr-1.7b" on the "-17b" routes, no model elsewhere), every
// "KASR" recognition frame with a "result" whose text is derived from the audio's length
// ("stand-in: N audio tokens", or "stand-in: N ms of audio" for uploaded audio), "ping" with
// "pong", and keeps quiet on "cancel", "biasing_set" and "KAPC" frames.
//
// Tests script it: each request takes the next queued transcript (its text, verdict and a delay
// before the answer); each upgrade takes the next queued ConnectionScript, which may refuse the
// upgrade with any HTTP answer, never greet, or answer each message its own way (messages, a
// close, a cut connection, nothing at all). Every message received is logged, binary frames
// included, so a test sees exactly what reached the cloud.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/server.h"
#include "devcloud/tts_gateway.h"

namespace kavrel::devcloud::asr_gateway {

inline constexpr const char* kStreamPath = "/v1/stream";
inline constexpr const char* kStreamLargePath = "/v1/stream-17b";
inline constexpr const char* kAudioPath = "/v1/audio";
inline constexpr const char* kAudioLargePath = "/v1/audio-17b";
inline constexpr const char* kStreamProtocol = "kasr/1";
inline constexpr const char* kAudioProtocol = "kasr-audio/1";
inline constexpr const char* kLargeModel = "qwen3-asr-1.7b";

using tts_gateway::Reply;

// ---- server messages as JSON text ----

std::string ready(const std::string& node = "devcloud-asr-1", std::optional<std::string> model = std::nullopt);
struct ResultFields {
  std::uint64_t req_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t seq_no = 0;
  bool is_final = true;
  std::string text;
  std::optional<std::string> verdict;
  std::optional<float> conf;
  std::uint32_t total_ms = 1;
};
std::string result(const ResultFields& r);
std::string dropped(std::uint64_t req_id, const std::string& reason);
// "drain", "error" and "pong" are the synthesis gateway's own messages.
using tts_gateway::drain;
using tts_gateway::error;
using tts_gateway::pong;

// ---- binary frames ----

// A "KASR" recognition frame's header.
struct RecognitionFrame {
  std::uint8_t flags = 0;
  std::uint16_t rows = 0;
  std::uint64_t req_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t seq_no = 0;
  std::uint64_t biasing_hash = 0;
  std::vector<std::uint16_t> languages;
  // Uploaded audio (flag 8): the segment and how many of its samples the request covers.
  bool audio = false;
  std::uint64_t audio_id = 0;
  std::uint32_t sample_count = 0;
  bool final() const { return (flags & 1) != 0; }
};
std::optional<RecognitionFrame> parse_request(std::string_view bytes);

// A "KAPC" audio frame's header.
struct AudioFrame {
  std::uint64_t stream = 0;
  std::uint64_t segment = 0;
  std::uint32_t first_sample = 0;
  std::size_t samples = 0;
};
std::optional<AudioFrame> parse_upload(std::string_view bytes);

// The text the stand-in "recognises" for a request.
std::string stand_in_transcript(const RecognitionFrame& request);

// The default answer on a route serving `model` (none: the 0.6B model).
std::vector<Reply> default_answer(const WsMessage& message, const std::optional<std::string>& model);

// ---- scripting ----

struct Transcript {
  std::string text;
  std::optional<std::string> verdict;
  // Held back this long before the answer goes out.
  std::chrono::milliseconds delay{0};
  // Answer "dropped" with this reason instead of a result.
  std::optional<std::string> drop_reason;
};

// Answers one message (text or binary); an empty answer sends nothing.
using Answer = std::function<std::vector<Reply>(const WsMessage& message)>;

struct ConnectionScript {
  // Refuses the upgrade with this answer instead of accepting it.
  std::optional<Response> refusal;
  // Answers every message; default: the gateway's own answers (greeting unless `greet` is false).
  Answer answer;
  bool greet = true;
  // The model the ready names in place of the route's ("" leaves the key out).
  std::optional<std::string> ready_model;
};

class AsrGateway {
 public:
  AsrGateway();

  void push(ConnectionScript script);
  void push_transcript(Transcript transcript);

  // Sends to, closes (with a reason) or cuts the connection that opened last.
  void send(std::string text);
  void close(std::uint16_t code = 1000, std::string reason = {});
  void drop();

  std::size_t connections() const;
  std::size_t refusals() const;
  std::size_t closed() const;
  struct Received {
    std::size_t connection;  // 1 for the first accepted one
    bool binary = false;
    std::string data;
  };
  std::vector<Received> received() const;
  // The recognition frames received, in arrival order.
  std::vector<RecognitionFrame> requests() const;
  // The audio frames received, in arrival order.
  std::vector<AudioFrame> uploads() const;
  // The text messages of one kind ("hello", "ping", "cancel", ...), in arrival order.
  std::vector<std::string> texts(std::string_view tag) const;

  // The route's handler; `model` is the model the route serves.
  WsHandler handler(std::string subprotocol, std::optional<std::string> model);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The unscripted routes that Server::start installs, by path.
WsHandler default_handler(std::string_view path);

// Replaces the four routes with scripted ones sharing one gateway.
std::shared_ptr<AsrGateway> install(Server& server);

}  // namespace kavrel::devcloud::asr_gateway
