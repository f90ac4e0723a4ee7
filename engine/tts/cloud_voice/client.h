#pragma once
// The cloud voice client: speaks one sentence with the cloud voice service over
// "kvoice/1" and hands back its audio, or the reason it was not spoken and how
// long the caller should leave the service alone.
//
// One connection per synthesis worker, kept in its CloudVoiceState and reused
// sentence after sentence: it is opened by the first sentence that needs it,
// replaced when it has been idle for more than 45 s or the node said it is
// draining, and dropped after any failure that spoils it. There is no reconnect
// loop of its own: the rests that come back with each failure space the tries.
//
// speak_sentence blocks the calling thread while the exchange runs as one task
// of the engine's runtime; never call it from a thread of that runtime. The
// caller's cancellation check is called on the calling thread.
//
// Logs lines prefixed "[TTS] cloud voice:"; never the sentence's text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/host/time_source.h"
#include "engine/tts/cloud_voice/protocol.h"
#include "engine/tts/gateway/client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::tts::cloud_voice {

// ---- one message at a time ----

// One client message as one JSON text frame within 5 s: "send timed out", or "send: " and the
// failure (a message the writer refuses is not sent at all).
boost::asio::awaitable<std::expected<void, std::string>> send_message(gateway::Socket& socket,
                                                                      const VoiceClientMsg& message,
                                                                      runtime::Runtime& runtime,
                                                                      std::shared_ptr<host::TimeSource> time);

// The bytes of a binary frame (decode them with wire::decode_voice_frame).
struct AudioBytes {
  std::string bytes;
};
// What the node sent next: a message, a binary frame, the end of the connection (close frame or
// end of stream), a failure ("read: ..." or "bad frame: ..."), or, only when `until` is given and
// ends first, nothing yet (the socket stays usable).
using Incoming = std::variant<VoiceServerMsg, AudioBytes, gateway::Closed, gateway::ReadFailure, gateway::ReadTimedOut>;
boost::asio::awaitable<Incoming> next_message(gateway::Socket& socket,
                                              std::optional<runtime::CancellationToken> until = std::nullopt);

// ---- the client ----

using Instant = host::TimeSource::Duration;  // a monotonic reading of the state's time source

// Created once by the synthesis worker and passed to every attempt; dropping it drops the
// connection.
struct CloudVoiceState {
  std::unique_ptr<gateway::Socket> connection;
  // What "ready" announced, kept with the connection.
  std::string node;
  std::vector<std::string> langs;
  std::vector<std::string> voices;
  std::uint32_t rate = 0;
  Instant last_used{0};  // connection opened, or a sentence attempt on it finished
  bool draining = false;  // a "drain" arrived while a sentence ran
  std::optional<std::string> voice_url;  // computed on first use, then kept
  std::optional<Instant> rest_until;     // the caller leaves the cloud alone until then
  std::string ahead_failure;             // why the last open_ahead failed ("" after one that did not)
  std::optional<Instant> ahead_held_until;  // a nudge to open ahead tries nothing until then
  bool ahead_asked = false;                 // an opening ahead was asked for (not only nudged)
  std::uint64_t next_id = 1;

  // Where the exchange runs (host::global() when null) and the clock of every wait and reading.
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<host::TimeSource> time = host::system_time();
};

struct Spoken {
  std::vector<float> samples;  // mono, each 16-bit sample / 32768
  std::uint32_t rate = 0;
  std::uint64_t first_audio_ms = 0;  // from just before "say" to the first frame
  std::uint64_t total_ms = 0;        // from the same moment to "end"
  std::uint32_t synth_ms = 0;
  std::uint32_t queue_ms = 0;
};
struct NotSpoken {
  std::string reason;
  std::chrono::seconds rest{0};
};
struct Cancelled {};
using CloudVoiceOutcome = std::variant<Spoken, NotSpoken, Cancelled>;

// Answers true once the sentence is no longer wanted.
using CancelCheck = std::function<bool()>;

// The application's default preset: spoken by the node's first voice when the node has none of that name.
inline constexpr std::string_view kStartingPreset = "serena";

// The device's limit on a sentence's text, in Unicode scalar values.
inline constexpr std::size_t kMaxSentenceChars = 400;

// The exchange for one sentence (it never fails to its caller: every failure is a NotSpoken).
CloudVoiceOutcome speak(CloudVoiceState& state, std::string_view text, std::string_view lang,
                        std::string_view preset, std::uint32_t seed, const CancelCheck& cancelled);
// speak, then for a NotSpoken the info log line with its reason and rest, and a rest that is not
// zero moves rest_until to now plus the rest.
CloudVoiceOutcome speak_sentence(CloudVoiceState& state, std::string_view text, std::string_view lang,
                                 std::string_view preset, std::uint32_t seed, const CancelCheck& cancelled);

// Opens the state's connection ahead of its first sentence (connect, "hello", "ready"), so that the
// sentence does not wait for it: nothing when the connection is open and fresh, when a rest runs
// or when the endpoint set gives no voice URL. The reason the connection could not be opened, or
// none. A failure is logged (once while the reason stays the same) and sets no rest: the first
// sentence tries the cloud as it would have. A nudge (Ahead::nudge: the player's speech onset,
// which comes at every utterance) opens nothing unless an opening was asked for or a sentence
// reached the node before, and waits out the rest the last failure gave; an opening asked for (a
// session's start, a voice chosen) tries at once. Blocks like speak_sentence.
enum class Ahead { asked, nudge };
std::optional<std::string> open_ahead(CloudVoiceState& state, Ahead why = Ahead::asked);

// Whether the engine run may try the cloud for a sentence now: the current endpoint set gives a
// voice URL and no rest is running (rest_until absent or reached on the state's clock).
bool may_try(const CloudVoiceState& state);

// How long a sentence may wait for its first audio: 2 × (1 + 0.06 × characters) seconds, at
// least 4 s and at most 10 s.
std::chrono::milliseconds sentence_deadline(std::string_view text);

// A preset name: 1 to 32 bytes of a-z, 0-9, "_" and "-".
bool is_preset_name(std::string_view name);

}  // namespace kavrel::tts::cloud_voice
