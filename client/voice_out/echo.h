#pragma once
// The echo guard: while synthesized speech plays, the engine is told to ignore
// its microphone lane (and its desktop lane when the sidetone can reach the
// desktop capture) for the speech still queued plus a tail, and the passthrough
// bed keeps the real microphone out of the virtual microphone for the same
// window. The playback thread owns the windows and calls `after_block` after
// every block it hands to a sink and `on_stop` when playback is stopped.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value_fwd.h"

namespace kavrel::client::voice_out {
class PassthroughBed;
}

namespace kavrel::client::voice_out::echo {

// One request to the engine's "audio.suppress_input": each present field
// replaces that lane's window (milliseconds from now; 0 ends it).
struct Suppress {
  std::optional<std::uint32_t> mic_ms;
  std::optional<std::uint32_t> desktop_device_ms;
  bool empty() const { return !mic_ms && !desktop_device_ms; }
  friend bool operator==(const Suppress&, const Suppress&) = default;
};

// {"desktop_device_ms"?, "mic_ms"?}: absent fields are left out.
json::Value args(const Suppress& suppress);

inline constexpr std::uint64_t kMicTailMs = 250;
inline constexpr std::uint64_t kDesktopTailMs = 600;
inline constexpr std::uint64_t kAnnounceStepMs = 50;
inline constexpr std::uint64_t kMicStopMs = 300;
inline constexpr std::uint64_t kDesktopStopMs = 650;

// The wanted and announced ends of both windows, in ms on the playback
// thread's clock (time since it started). Never reset; windows expire.
struct EchoWindows {
  std::uint64_t mic_end = 0;
  std::uint64_t mic_sent = 0;
  std::uint64_t desktop_end = 0;
  std::uint64_t desktop_sent = 0;

  // A block was handed to the sink at `now_ms` with `queued_ms` of audio still
  // queued. `desktop_active`: the session captures the desktop; `sidetone_named`:
  // the sidetone plays on a named device (the desktop capture cannot hear it).
  // Raises the bed's gate to the microphone window (`wall_now_ms`: ms since the
  // Unix epoch). Answers what to announce, if anything.
  std::optional<Suppress> after_block(std::uint64_t now_ms, std::uint64_t queued_ms, bool desktop_active,
                                      bool sidetone_named, PassthroughBed& bed, std::uint64_t wall_now_ms);
  // Playback was stopped at `now_ms`: windows that reach far ahead are cut back
  // to the tails. The bed's gate stays. Answers what to announce, if anything.
  std::optional<Suppress> on_stop(std::uint64_t now_ms);
};

// Wall-clock milliseconds since the Unix epoch (the bed's gate clock).
std::uint64_t wall_clock_ms();

// Hands one request's arguments to the engine; installed by the controller.
using SuppressHook = std::function<void(const json::Value& args)>;

// Runs "audio.suppress_input" with the arguments, waiting for the reply.
using SuppressInvoke = std::function<std::expected<json::Value, std::string>(const json::Value& args)>;

// The hook over `invoke`: an empty invoke (no engine client) drops the
// request; a failed call is logged at debug and not retried.
SuppressHook make_suppress_hook(SuppressInvoke invoke);

// Sends `suppress` through `hook` unless it is empty or missing.
void announce(const SuppressHook& hook, const std::optional<Suppress>& suppress);

}  // namespace kavrel::client::voice_out::echo
