/*
 * Tracks until when each capture lane should stay ignored and decides when the engine needs a new
 * request. after_block() extends the ends and on_stop() pulls them in; both return a request that
 * announce() turns into JSON for the hook. Each lane keeps the wanted end apart from the end last
 * announced, so small changes cause no call.
 */
#include "client/voice_out/echo.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/voice_out/forward.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out::echo {

namespace {

std::uint32_t bounded(std::uint64_t ms) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Unsigned subtraction would wrap for an end already past, so that gives 0.
std::uint64_t ahead(std::uint64_t end, std::uint64_t now) { return end > now ? end - now : 0; }

}  // namespace

json::Value args(const Suppress& suppress) {
  json::Value out = json::Value::object();
  if (suppress.desktop_device_ms) out["desktop_device_ms"] = *suppress.desktop_device_ms;
  if (suppress.mic_ms) out["mic_ms"] = *suppress.mic_ms;
  return out;
}

std::optional<Suppress> EchoWindows::after_block(std::uint64_t now_ms, std::uint64_t queued_ms, bool desktop_active,
                                                 bool sidetone_named, PassthroughBed& bed,
                                                 std::uint64_t wall_now_ms) {
  Suppress out;
  mic_end = std::max(mic_end, now_ms + queued_ms + kMicTailMs);
  // Announces when the last window has run out or the end has moved by 50 ms. With 200 ms queued,
  // at 1000 the end is 1450 and 450 is sent; at 1020 the end 1470 is too near, at 1050 the end
  // 1500 is announced.
  if (mic_sent <= now_ms || mic_end >= mic_sent + kAnnounceStepMs) {
    mic_sent = mic_end;
    out.mic_ms = bounded(ahead(mic_end, now_ms));
  }
  if (desktop_active && !sidetone_named) {
    desktop_end = std::max(desktop_end, now_ms + queued_ms + kDesktopTailMs);
    if (desktop_sent <= now_ms || desktop_end >= desktop_sent + kAnnounceStepMs) {
      desktop_sent = desktop_end;
      out.desktop_device_ms = bounded(ahead(desktop_end, now_ms));
    }
  }
  // Raised for each block, announced or not, with the remaining time moved to the wall clock.
  bed.raise_gate(wall_now_ms + ahead(mic_end, now_ms));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Suppress> EchoWindows::on_stop(std::uint64_t now_ms) {
  Suppress out;
  if (mic_sent > now_ms + kMicStopMs) {
    mic_sent = mic_end = now_ms + kMicTailMs;
    out.mic_ms = static_cast<std::uint32_t>(kMicTailMs);
  } else {
    // Does not lengthen the window: at 1000, with 1280 announced and 1320 wanted, the end becomes
    // 1280.
    mic_end = std::min(std::max(now_ms + kMicTailMs, mic_sent), mic_end);
  }
  if (desktop_sent > now_ms + kDesktopStopMs) {
    desktop_sent = desktop_end = now_ms + kDesktopTailMs;
    out.desktop_device_ms = static_cast<std::uint32_t>(kDesktopTailMs);
  } else {
    desktop_end = std::min(std::max(now_ms + kDesktopTailMs, desktop_sent), desktop_end);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::uint64_t wall_clock_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

SuppressHook make_suppress_hook(SuppressInvoke invoke) {
  return [invoke = std::move(invoke)](const json::Value& request) {
    if (!invoke) return;
    auto reply = invoke(request);
    if (!reply) log::debug("[TTS] audio.suppress_input failed: {}", reply.error());
  };
}

void announce(const SuppressHook& hook, const std::optional<Suppress>& suppress) {
  if (!hook || !suppress || suppress->empty()) return;
  hook(args(*suppress));
}

}  // namespace kavrel::client::voice_out::echo
