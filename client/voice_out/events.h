#pragma once
// The front end's voice-out events. In host voice output the engine's speech
// events ("tts-") do not reach the webview as they are: the controller's
// route_event consumes them, updates the playback state and emits the
// application's own "voice-out-" events, with payloads built here. The engine's
// own "voice-out-" events that the application replaces are dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/voice_out/text_cache.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out::events {

// How long a language stays reported as one voice output cannot speak.
inline constexpr std::int64_t kUnavailableQuietSeconds = 600;
// The other voice engine's files, fetched when a language cannot be spoken.
inline constexpr std::string_view kOtherEngineResource = "tts/qwen3-tts-0_6b";

// The payload's key when it holds a text (a boolean); none when it is
// missing, of another type, or the payload is no object.
std::optional<std::string> text_field(const json::Value& payload, std::string_view key);
std::optional<bool> bool_field(const json::Value& payload, std::string_view key);

// {"text", "lang"}: "voice-out-synthesizing".
json::Value synthesizing(std::string_view text, std::string_view lang);
// The text and language to show for a "tts-synthesizing" payload: the payload's
// "text" when it has one, else the cached entry; the language of the cached
// entry, else the output language for a request id ending "-final", else "".
Spoken synthesizing_text(const json::Value& payload, const std::optional<Spoken>& cached,
                         const std::optional<std::string>& output_language);
// {"ready", "progress" (null when not finite), "phase", "active"}: "voice-out-learning".
json::Value learning(const json::Value& payload);
json::Value degraded(std::string_view reason);
json::Value voice_language(std::string_view lang);
// The tag trimmed, cut before its first "_" or "-", ASCII-lowered; none when empty.
std::optional<std::string> primary_language(std::string_view tag);
// The language of a "tts-voice-fallback" whose "reason" is "language".
std::optional<std::string> preset_language(const json::Value& payload);
// The language of a "tts-language-unavailable".
std::optional<std::string> unavailable_language(const json::Value& payload);
// The engine's "voice-out-" events the application emits itself.
bool replaced_engine_event(std::string_view name);
// {"resource_id": "tts/qwen3-tts-0_6b"}
json::Value other_engine_files_request();
// {"text", "lang", "durationMs", "delayMs"}: "voice-out-speaking".
json::Value speaking(std::string_view text, std::string_view lang, std::uint64_t duration_ms, std::uint64_t delay_ms);

// Queues the other voice engine's files ("resource.prefetch"); logs the outcome.
boost::asio::awaitable<void> prefetch_other_engine(std::shared_ptr<engine_client::EngineOps> engine);

}  // namespace kavrel::client::voice_out::events
