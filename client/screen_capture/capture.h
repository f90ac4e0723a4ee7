#pragma once
// The application's answer to the engine's frame host call "ocr_host.capture":
// a "frozen" request is cut from the open selection's image (or the confirmed
// cut of that selection while it is at most 30 s old); a "live" request is
// read from the screen through the run's capture session, the application's
// own windows blacked out, "unchanged" when the engine allows it and the
// pixels did not change. Exactly one reply per request.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/screen_capture/protocol.h"
#include "client/screen_capture/registry.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::screen_capture {

// What the answer needs beside the registry.
struct CaptureContext {
  // The application's own windows (none before the application handle is attached).
  std::function<std::vector<ScreenRect>()> exclusions;
  // Whether the run still wants a sample of a game window's frame: none for
  // nothing, false for a window thumbnail only, true for a region sample
  // (then the pixels are kept too).
  std::function<std::optional<bool>(const std::string& session_id)> wants_sample;
};

// Sends the reply: the JSON value and the pixel bytes (empty for every status
// but "ok"); the bytes live only for the call.
using SendReply = std::function<bool(const json::Value& reply, std::span<const std::uint8_t> bytes)>;

// Answers one request (`args`, the host call's JSON arguments) through `send`, once.
void capture_for_engine(ScreenCapture& registry, const CaptureContext& context, const json::Value& args,
                        const SendReply& send);

// The 64-bit hash of a frame's pixels used to tell an unchanged frame.
std::uint64_t frame_hash(std::span<const std::uint8_t> pixels) noexcept;

}  // namespace kavrel::client::screen_capture
