/*
 * Picks the wait before a run's next tick: a backoff that grows with unchanged frames, replaced
 * outright by a pace worked out from the measured capture and read times when no input forbids it,
 * with the last dense decision carried in the run state.
 */
#include "engine/ocr/auto/pacing.h"

#include <algorithm>

#include "core/log/log.h"
#include "engine/ocr/measure/incremental.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::chrono::seconds kPaceLogGap{30};

std::uint64_t whole_ms(const std::optional<float>& ms) {
  return ms && *ms > 0 ? static_cast<std::uint64_t>(*ms) : 0;
}

}  // namespace

RunClock::duration sampling_pace(RunState& state, RunClock::duration interval, const PaceInputs& inputs,
                                 RunClock::time_point now) {
  if (inputs.typing_hold) return interval;
  // Integer division steps the factor every three unchanged frames: 0 to 2 give 1, 3 to 5 give 2,
  // 6 and more stay at 3.
  const std::uint32_t backoff = std::min<std::uint32_t>(state.unchanged_frames / 3 + 1, 3);
  RunClock::duration pace = interval * backoff;
  const bool adaptive =
      state.first_frame_read && inputs.queued == 0 && !inputs.cpu_preferred && !inputs.detection_on_cpu;
  if (adaptive) {
    pace = ocr::pacing::next_interval(
        ocr::pacing::Inputs{state.capture_ms, state.read_ms, state.unchanged_frames}, interval);
  }
  const bool dense = pace < interval;
  if (state.dense != dense) {
    const bool quiet_long_enough = !state.last_pace_log || now - *state.last_pace_log >= kPaceLogGap;
    if (quiet_long_enough && (state.dense.has_value() || dense)) {
      state.last_pace_log = now;
      KLOG_INFO("[Auto OCR] sampling pace changed (session_id={}, dense={}, interval_ms={}, sample_ms={}, read_ms={})",
                state.session_id, dense, std::chrono::duration_cast<std::chrono::milliseconds>(pace).count(),
                whole_ms(state.capture_ms), whole_ms(state.read_ms));
    }
    // Stored even when the log line was held back, so a change inside the gap is not logged later.
    state.dense = dense;
  }
  return pace;
}

}  // namespace kavrel::auto_ocr
