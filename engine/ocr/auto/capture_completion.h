#pragma once
// What a finished capture means for its run: a stop reason (the display is
// gone, the host keeps failing, the capture task failed), an immediate retry,
// an unchanged screen, a dropped capture, or a new frame handed to the frame
// queue. Keeps the run's capture statistics and the game in front.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/ocr/auto/host_capture.h"
#include "engine/ocr/auto/observation.h"
#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/recognition/image.h"

namespace kavrel::auto_ocr {

// A new frame on its way to the readers.
struct CapturedFrame {
  std::shared_ptr<const AreaImage> image;
  std::optional<ocr::RgbBitmap> thumbnail;
  RunClock::time_point started;
  std::uint64_t capture_ms = 0;
  std::uint32_t tick = 0;
  bool frame = false;  // frame interest: the host wants the frame, its thumbnail, line pixels
  bool thumbnail_wanted = false;
  bool line_pixels = false;
  float scale = 1.0F;
  bool companion = false;
};

// Takes a new frame (and its record) into the frame queue; a text is the stop reason of a run
// that cannot read it.
using FrameQueueSink = std::function<std::optional<std::string>(RunState&, FrameRecord, CapturedFrame)>;
// Reports a finished frame that goes no further.
using FrameFinisher = std::function<void(RunState&, FrameRecord)>;

inline constexpr std::uint32_t kFailuresInARow = 10;
inline constexpr std::uint32_t kRetriesInARow = 3;
inline constexpr std::uint32_t kForegroundEvery = 15;

// The completion of the run's in-flight capture (its start instant and tick in the run state).
std::optional<std::string> on_capture_finished(RunState& state, FrameShared& shared, FrameRecord record,
                                               std::expected<HostCapture, std::string> done,
                                               const FrameQueueSink& enqueue, const FrameFinisher& finish);

// The run's completion over a frame queue and a finisher.
CaptureCompletion capture_completion(std::shared_ptr<FrameShared> shared, FrameQueueSink enqueue,
                                     FrameFinisher finish);

// The moving average of capture and read times: the first sample, then 0.3 of each difference.
void fold_ms(std::optional<float>& average, RunClock::duration sample);

}  // namespace kavrel::auto_ocr
