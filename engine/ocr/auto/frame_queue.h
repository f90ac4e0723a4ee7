#pragma once
// The frames of a run that wait to be read: at most 96 MiB of pixels and 64
// frames (1 when the results go to the popup). A push beyond the limits thins
// the queue: the frame whose loss leaves the smallest gap in time goes, the
// newest frame never. Touched only from the run's task.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/auto/observation.h"

namespace kavrel::auto_ocr {

struct QueuedFrame {
  CapturedFrame frame;
  FrameRecord record;
  RunClock::time_point captured;  // when its capture started
  std::uint64_t bytes = 0;        // its pixel byte count
};

class FrameQueue {
 public:
  static constexpr std::uint64_t kMaxBytes = 100'663'296;
  static constexpr std::size_t kMaxAppFrames = 64;
  static constexpr std::chrono::seconds kThinningLogGap{30};

  explicit FrameQueue(ops::AutoOcrOutput output);

  // Appends a frame and thins the queue when it is over a limit; returns the thinned frames in
  // removal order, to be finished by the caller. A frame alone is never thinned. With app output
  // the thinning is logged at most every 30 s ("[Auto OCR] reading falls behind the screen;
  // waiting frames thinned").
  std::vector<QueuedFrame> push(QueuedFrame frame, std::string_view session_id, RunClock::time_point now);
  // The oldest frame.
  std::optional<QueuedFrame> pop();
  // Every waiting frame, oldest first; the queue is empty afterwards.
  std::vector<QueuedFrame> drain();

  std::size_t size() const { return frames_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t thinned_total() const { return thinned_total_; }

 private:
  std::size_t thinning_index() const;

  std::deque<QueuedFrame> frames_;
  std::uint64_t bytes_ = 0;
  std::size_t max_frames_;
  bool app_output_;
  std::uint64_t thinned_total_ = 0;
  std::uint64_t thinned_since_log_ = 0;
  std::optional<RunClock::time_point> last_log_;
};

// Ends a frame's life: the run's backend goes into its record, which is reported to the host; then
// the run's pending OCR sample, if any, goes to the host frame source ("ocr_host.sample"), or is
// dropped when the run has none.
void finish_frame(host::OcrHost& host, RunState& state, FrameRecord record);

}  // namespace kavrel::auto_ocr
