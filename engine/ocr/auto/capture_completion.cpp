/*
 * Decides what becomes of a finished host capture: a new picture is queued, while an unchanged,
 * refused or failed one only updates the run's counters and closes its record. Each path hands the
 * record on exactly once, to either `finish` or `enqueue`. A returned text is a failure to report,
 * and nullopt means there is none. The failure and retry counters, the backend and the comparison
 * picture live in RunState and carry over from one capture to the next.
 */
#include "engine/ocr/auto/capture_completion.h"

#include <limits>
#include <mutex>
#include <utility>

#include "core/text/white_space.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/auto/readers.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/measure/incremental.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::string_view kGone = "OCR display is no longer available; select it again";
constexpr std::string_view kHostFails = "The host repeatedly could not capture the display; reselect the display";
constexpr std::string_view kDxgiFails = "DXGI repeatedly lost the display; switch to borderless mode or reselect the display";

ops::ForegroundMode foreground_mode(ops::HostWindowMode mode) {
  switch (mode) {
    case ops::HostWindowMode::Windowed: return ops::ForegroundMode::Windowed;
    case ops::HostWindowMode::Borderless: return ops::ForegroundMode::Borderless;
    case ops::HostWindowMode::Fullscreen: return ops::ForegroundMode::Exclusive;
  }
  // A value that matches no case counts as windowed.
  return ops::ForegroundMode::Windowed;
}

// An unchanged screen: counted, and once nothing is read or waits, the lines held back are
// published with its record.
void count_unchanged(RunState& state, FrameRecord& record, RunClock::time_point now) {
  record.unchanged = true;
  state.consecutive_failures = 0;
  // Stops at the largest value, since wrapping to 0 would make a long-still screen look freshly
  // changed.
  if (state.unchanged_frames < std::numeric_limits<std::uint32_t>::max()) ++state.unchanged_frames;
  fold_ms(state.capture_ms, now - state.capture_started);
  if (!state.readers || (!state.readers->reading() && state.readers->waiting() == 0)) flush_held_lines(state, record);
}

}  // namespace

// A moving average in which a new sample weighs 0.3; the first sample is taken as it is. An
// average of 10 ms followed by a 20 ms sample becomes 13 ms.
void fold_ms(std::optional<float>& average, RunClock::duration sample) {
  const float ms = static_cast<float>(std::chrono::duration<double, std::milli>(sample).count());
  average = average ? *average + (ms - *average) * 0.3F : ms;
}

std::optional<std::string> on_capture_finished(RunState& state, FrameShared& shared, FrameRecord record,
                                               std::expected<HostCapture, std::string> done,
                                               const FrameQueueSink& enqueue, const FrameFinisher& finish) {
  if (!done) {
    finish(state, std::move(record));
    return std::move(done.error());
  }
  HostCapture& capture = *done;
  record.capture = capture.outcome;
  record.desktop_format = capture.format;
  const std::uint32_t tick = state.capture_tick;
  const auto now = RunClock::now();

  // A host capture always reports its game, with a name or without one.
  {
    if (capture.gone) {
      finish(state, std::move(record));
      return std::string(kGone);
    }
    const std::string name = capture.game.value_or("");
    const std::optional<std::string> game_id = name.empty() ? std::nullopt : game_id_of(shared, name);
    if (capture.window) {
      host::ForegroundWindow window{name, capture.window->client, foreground_mode(capture.window->mode), game_id};
      remember_game_window(shared, name, capture.window->client);
      // Holds on ticks 1, 1 + kForegroundEvery and so on, which requires an interval above 1. The
      // window is remembered on every capture that has one, but the record gets it only on these
      // ticks.
      if (tick % kForegroundEvery == 1) record.foreground = ForegroundProbe{true, std::move(window)};
    }
    // The second test lets a change of game take effect at once instead of at the next probe tick.
    // A capture without a game id leaves the last profile in place.
    if (game_id && (tick % kForegroundEvery == 1 || state.last_game_id != game_id)) {
      // The chat profile follows the game: its key is kept for the frame processing.
      state.last_game_id = game_id;
      state.profile_key = game_id;
    }
  }

  if (capture.unchanged_refused) {
    // Retries at once by making the next tick due now. When the count reaches the limit, the
    // capture is handled like any other below, and further refusals get no immediate retry until a
    // capture without one resets the count.
    if (++state.transient_retries < kRetriesInARow) {
      state.next_tick = now;
      finish(state, std::move(record));
      return std::nullopt;
    }
  } else {
    state.transient_retries = 0;
  }
  state.unchanged_ok = capture.image.has_value() || capture.unchanged;

  if (capture.unchanged) {
    count_unchanged(state, record, now);
    finish(state, std::move(record));
    return std::nullopt;
  }
  switch (capture.outcome) {
    case CaptureOutcome::Occluded: state.consecutive_failures = 0; break;
    case CaptureOutcome::SetupFailed:
    case CaptureOutcome::Lost:
    case CaptureOutcome::Unavailable:
      // Counts failures in a row: an occluded window, an unchanged screen or a new picture sets
      // the count back to 0. Below the limit the capture goes on to the image check.
      if (++state.consecutive_failures >= kFailuresInARow) {
        finish(state, std::move(record));
        return std::string(state.host_frames ? kHostFails : kDxgiFails);
      }
      break;
    case CaptureOutcome::Unsupported:
      // Later captures use GDI, and the next one is due immediately, so the switch costs no
      // waiting interval.
      state.backend = ops::CaptureBackend::Gdi;
      state.consecutive_failures = 0;
      state.next_tick = now;
      finish(state, std::move(record));
      return std::nullopt;
    default: break;
  }
  if (!capture.image) {
    finish(state, std::move(record));
    return std::nullopt;
  }

  state.consecutive_failures = 0;
  const auto capture_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - state.capture_started).count());
  // The host may deliver a picture that equals the last queued one. Until a first frame has been
  // read, such a picture is still queued, so that a still screen gets read at all.
  if (state.first_frame_read && state.comparison && ocr::incremental::same_frame(capture.image->view(), state.comparison->view())) {
    count_unchanged(state, record, now);
    finish(state, std::move(record));
    return std::nullopt;
  }
  CapturedFrame frame;
  frame.started = state.capture_started;
  frame.capture_ms = capture_ms;
  frame.tick = tick;
  // Host-fed frames: the host's keep flag says whether it wants the frame and its line pixels.
  frame.frame = frame.line_pixels = capture.keep;
  // Must come before the image is moved out below. The comparison picture changes only here, so
  // later captures are measured against the last queued frame, not the last one seen.
  ocr::incremental::keep_copy(state.comparison, capture.image->view());
  frame.thumbnail = std::move(capture.thumbnail);
  frame.image = std::make_shared<const AreaImage>(std::move(*capture.image));
  return enqueue(state, std::move(record), std::move(frame));
}

// The callback shares ownership of `shared` and holds its own sinks, so they live as long as it
// does; the run state is passed in by reference on each call.
CaptureCompletion capture_completion(std::shared_ptr<FrameShared> shared, FrameQueueSink enqueue, FrameFinisher finish) {
  return [shared = std::move(shared), enqueue = std::move(enqueue), finish = std::move(finish)](
             RunState& state, FrameRecord record, std::expected<HostCapture, std::string> done) {
    return on_capture_finished(state, *shared, std::move(record), std::move(done), enqueue, finish);
  };
}

}  // namespace kavrel::auto_ocr
