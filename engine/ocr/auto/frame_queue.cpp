/*
 * Buffers captured frames between capture and reading, and closes the records of frames that are
 * done. push adds at the back and thins, pop takes from the front, and each removal lowers bytes_
 * by the frame's own count so the byte limit stays exact. Thinned frames are handed back to the
 * caller rather than finished here.
 */
#include "engine/ocr/auto/frame_queue.h"

#include <utility>

#include "core/log/log.h"
#include "engine/host/frame_source.h"

namespace kavrel::auto_ocr {

FrameQueue::FrameQueue(ops::AutoOcrOutput output)
    : max_frames_(output == ops::AutoOcrOutput::App ? kMaxAppFrames : 1), app_output_(output == ops::AutoOcrOutput::App) {}

// Needs at least two frames. With three or more, both ends stay: captures at 0, 100, 150 and 400
// ms would leave gaps of 150 or 300 ms, so index 1 goes. Equal gaps remove the older frame.
std::size_t FrameQueue::thinning_index() const {
  if (frames_.size() == 2) return 0;
  std::size_t best = 1;
  RunClock::duration best_gap = RunClock::duration::max();
  for (std::size_t i = 1; i + 1 < frames_.size(); ++i) {
    const RunClock::duration gap =
        std::max(frames_[i + 1].captured - frames_[i - 1].captured, RunClock::duration::zero());
    if (gap < best_gap) {
      best_gap = gap;
      best = i;
    }
  }
  return best;
}

std::vector<QueuedFrame> FrameQueue::push(QueuedFrame frame, std::string_view session_id, RunClock::time_point now) {
  const std::size_t before = frames_.size();
  bytes_ += frame.bytes;
  frames_.push_back(std::move(frame));
  std::vector<QueuedFrame> thinned;
  if (before == 0) return thinned;
  // At most as many frames go as were waiting before, so the new one survives even when it alone
  // exceeds kMaxBytes. With a limit of one frame, each push replaces the waiting frame.
  while ((bytes_ > kMaxBytes || frames_.size() > max_frames_) && thinned.size() < before) {
    const std::size_t at = thinning_index();
    bytes_ -= frames_[at].bytes;
    thinned.push_back(std::move(frames_[at]));
    frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  thinned_total_ += thinned.size();
  if (!thinned.empty() && app_output_) {
    thinned_since_log_ += thinned.size();
    if (!last_log_ || now - *last_log_ >= kThinningLogGap) {
      KLOG_INFO(
          "[Auto OCR] reading falls behind the screen; waiting frames thinned (session_id={}, thinned={}, total={}, "
          "waiting={}, waiting_mb={})",
          session_id, thinned_since_log_, thinned_total_, frames_.size(), bytes_ >> 20);
      // The count restarts only after a log line, so thinning during the quiet period is included
      // in the next one.
      thinned_since_log_ = 0;
      last_log_ = now;
    }
  }
  return thinned;
}

std::optional<QueuedFrame> FrameQueue::pop() {
  if (frames_.empty()) return std::nullopt;
  QueuedFrame front = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= front.bytes;
  return front;
}

std::vector<QueuedFrame> FrameQueue::drain() {
  std::vector<QueuedFrame> all(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
  frames_.clear();
  bytes_ = 0;
  return all;
}

void finish_frame(host::OcrHost& host, RunState& state, FrameRecord record) {
  record.backend = state.backend;
  report_frame(host, record);
  // The exchange empties the pending sample, so it cannot be sent again with a later frame.
  std::optional<ops::OcrSample> sample = std::exchange(state.pending_sample, std::nullopt);
  if (sample && state.frame_source) state.frame_source->sample(*sample);
}

}  // namespace kavrel::auto_ocr
