#pragma once
// The OCR host's sampling calls: "ocr_host.frame_interest",
// "ocr_host.thumbnail_clip", "ocr_host.thumbnail", "ocr_host.frame" and
// "ocr_host.sample", the capture answer's question whether a frame is kept,
// and the region-sample and window-thumbnail jobs they start.
//
// The calls run on the engine's threads inside the engine's call and never
// answer with an error: whatever they cannot use ends in {} (or no clip, or
// no interest), at most with a log line. Pixel work runs detached on the
// application's blocking pool; nobody waits for it. No pixels, line texts
// or thumbnails reach the log.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/screen_capture/ocr_sampler.h"
#include "core/json/value_fwd.h"

namespace kavrel::platform::screen {
class ScreenHost;
}

namespace kavrel::client::screen_capture {

class ScreenCapture;

namespace ocr_samples {

// The parts of a run's session slot the sampling calls use; valid only inside
// a WithSlot call.
struct SlotView {
  std::optional<OcrSampler>* sampling = nullptr;
  std::optional<ThumbnailJob>* pending_thumbnail = nullptr;
  const std::optional<ops::records::Timing>* last_recognized = nullptr;
  bool telemetry = false;
};

// Calls `fn` with the slot of the session id under the session-table lock,
// or with nullptr when the run has no slot.
using WithSlot = std::function<void(const std::string& session_id, const std::function<void(SlotView*)>& fn)>;

// Where the calls look and where they start their jobs.
struct Context {
  WithSlot with_slot;
  ScreenCapture* registry = nullptr;
  // Starts a job on the application's blocking pool, detached; empty: the job is dropped.
  std::function<void(std::function<void()>)> spawn_blocking;
  // The application's own windows (empty without an application handle).
  std::function<std::vector<ScreenRect>()> exclusions;
  // Where a kept frame's window thumbnail is captured; none: it is not captured.
  std::shared_ptr<platform::screen::ScreenHost> screen;
};

// The five host calls; each answers with its reply document.
json::Value frame_interest(const Context& ctx, const json::Value& args);
json::Value thumbnail_clip(const Context& ctx, const json::Value& args);
json::Value thumbnail(const Context& ctx, const json::Value& args, std::span<const std::uint8_t> bytes);
json::Value frame(const Context& ctx, const json::Value& args, std::span<const std::uint8_t> bytes);
json::Value sample(const Context& ctx, const json::Value& args);

// For the capture answer: none when the run wants nothing more (its sampling
// state is dropped then), true when it still wants a region sample (the
// pixels are kept), false when it wants only its thumbnail.
std::optional<bool> wants_sample(const Context& ctx, const std::string& session_id);

// The frame pixels of "format", "width" and "height" and the call's bytes: an
// "rgb8" image of at least width x height x 3 bytes (copied; extra bytes ride
// along), none otherwise.
std::optional<RgbImage> read_pixels(const json::Value& args, std::span<const std::uint8_t> bytes);

// The jobs, each on the blocking pool with the data it owns.
void region_sample_job(RegionJob job, RgbImage image);
void kept_region_sample_job(RegionJob job, std::vector<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
// Captures the job's clip (the game window on the session's display) with the
// application's own windows blacked out, then runs the job on it.
void thumbnail_sample_job(ThumbnailJob job, ScreenRect display, std::vector<ScreenRect> exclusions,
                          std::shared_ptr<platform::screen::ScreenHost> screen);

}  // namespace ocr_samples
}  // namespace kavrel::client::screen_capture
