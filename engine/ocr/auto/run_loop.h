#pragma once
// The run of one automatic OCR session: start-up (the session's languages and
// models, the display and the area asked of the host, the host's display
// report) and the loop that ticks, captures one frame at a time through the
// host on the blocking pool and hands each finished capture on, until the
// session token is cancelled or a stop reason ends the run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"
#include "engine/ocr/auto/host_capture.h"
#include "engine/ocr/auto/observation.h"
#include "engine/ocr/auto/session.h"
#include "engine/ocr/models/catalog.h"
#include "engine/ocr/recognition/image.h"

namespace kavrel::ocr {
class OcrService;
struct OcrReadOutcome;
}
namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::auto_ocr {

using RunClock = std::chrono::steady_clock;

class FrameReaders;  // readers.h
struct CapturedFrame;  // capture_completion.h

// What the run keeps between frames; owned by the run's task.
struct RunState {
  std::string session_id;
  ops::HostDisplay display;
  std::string display_key;
  records::ScreenRect area;          // the area read
  records::ScreenRect capture_area;  // the area asked of the host (widened)
  std::optional<ocr::OcrModelPaths> models;
  std::uint32_t ticks = 0;
  RunClock::time_point next_tick;
  bool first_frame_read = false;
  bool unchanged_ok = false;  // kept by the capture completion: the last capture had a frame
  ops::CaptureBackend backend = ops::CaptureBackend::X11;
  bool host_frames = true;
  // The capture in flight: when it started and its tick.
  RunClock::time_point capture_started;
  std::uint32_t capture_tick = 0;
  // Capture statistics (the capture completion's).
  std::uint32_t consecutive_failures = 0;
  std::uint32_t transient_retries = 0;
  std::uint32_t unchanged_frames = 0;  // saturating
  std::optional<float> capture_ms;  // the smoothed sample (capture) time
  std::optional<float> read_ms;     // the smoothed read time
  // The pace's last dense decision (none: undecided) and when it last logged.
  std::optional<bool> dense;
  std::optional<RunClock::time_point> last_pace_log;
  std::optional<ocr::RgbBitmap> comparison;  // the pixels of the last queued frame
  std::optional<std::string> last_game_id;
  std::optional<std::string> profile_key;
  bool typing_held = false;         // the chat lines hold back a line still being typed
  FrameReaders* readers = nullptr;  // the run's frame queue and readers, while the loop runs
  // The host that feeds the run's frames (null: frames of the engine's own capture) and the OCR
  // sample of the frame being read, which the host gets when that frame is finished.
  std::shared_ptr<host::HostFrameSource> frame_source;
  std::optional<ops::OcrSample> pending_sample;
  // Publishes the lines held back as still being typed into a frame's record; null: none held.
  std::function<void(RunState&, FrameRecord&)> flush_held;
};

// Publishes every line the run still holds back into `record` and leaves none held: at the run's
// end, on an unchanged screen, for a frame given up.
void flush_held_lines(RunState& state, FrameRecord& record);

// What the run does with a frame read well, after its record got the read's figures: publishing;
// a text ends the run.
using ReadHandler =
    std::function<std::optional<std::string>(RunState&, FrameRecord&, const CapturedFrame&, ocr::OcrReadOutcome&)>;

// What the run does with a finished capture (or the capture task's failure text) and the frame's
// record, made when the capture started; a returned text is the stop reason that ends the run
// once nothing is being read.
using CaptureCompletion = std::function<std::optional<std::string>(RunState&, FrameRecord,
                                                                   std::expected<HostCapture, std::string>)>;

// The run's steps after a good read: the read handler, and the flush of the lines it holds back.
struct ReadingStep {
  ReadHandler read;
  std::function<void(RunState&, FrameRecord&)> flush_held;
};

// What a run uses of its engine.
struct RunServices {
  std::shared_ptr<FrameShared> shared;             // never null
  std::shared_ptr<host::HostFrameSource> frames;   // never null (a start refuses an engine without one)
  host::OcrHost* host = nullptr;                   // never null
  runtime::Runtime* runtime = nullptr;             // never null
  std::shared_ptr<ocr::OcrService> ocr;            // the primary reader's service; null: none
  std::shared_ptr<resources::ResourceManager> store;
  std::function<std::optional<std::filesystem::path>()> find_models;  // the machine's model folder
  CaptureCompletion complete;
  // The CPU reader's service, made on the run's first CPU read; null: the run has no CPU reader.
  std::function<std::shared_ptr<ocr::OcrService>()> cpu_ocr;
  // The run's step for a frame read well, made when the run's state is settled; null: a read
  // frame is only reported.
  std::function<ReadingStep(const SessionRun&, const RunState&)> reading_step;
  // Loads the model runtime before the models are prepared (blocking; null: nothing to load). A
  // run may be the first thing on this engine that reads the screen.
  std::function<std::expected<void, std::string>()> prepare_runtime;
};

// The area asked of the host: widened by 12 pixels left and right and 4 above and below, cut to
// the display; an area not wholly inside the display is asked unchanged.
records::ScreenRect widened_area(const records::ScreenRect& area, const records::ScreenRect& display);

// The share of the display the area covers, at most 1; 0 for an empty display.
double area_share(const records::ScreenRect& area, const records::ScreenRect& display);

// Runs one session to its end: nothing when it was stopped, else the failure's text.
boost::asio::awaitable<std::optional<std::string>> auto_ocr_loop(RunServices services, SessionRun& run);

}  // namespace kavrel::auto_ocr
