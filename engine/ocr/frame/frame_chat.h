#pragma once
// What becomes of the lines of one frame that the automatic screen OCR read:
// timings and the slow-read notice, the lines dropped before translation and
// why (the line fates), chat lines or one block of text, what was shown
// already, lines still being typed, and the new text handed to the loop's
// publication. Runs on the loop's task once per finished read.
//
// The loop itself lives elsewhere: it owns the run state below, fills the
// frame observation for the host and supplies the publication through
// FramePublisher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/contract/line_fates.h"
#include "core/ocr/ocr_line.h"
#include "core/runtime/cancellation.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/chat/chat_line.h"
#include "engine/ocr/chat/chat_profiles.h"
#include "engine/ocr/chat/chat_track.h"
#include "engine/ocr/frame/foreground.h"
#include "engine/ocr/measure/incremental.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/chat/line_delta.h"
#include "engine/ocr/measure/line_pixels.h"
#include "engine/ocr/state/pipeline_result.h"
#include "engine/ocr/frame/screen_preset.h"
#include "engine/ocr/chat/slow_read.h"
#include "engine/ocr/chat/typing_hold.h"

namespace kavrel::auto_ocr {

using Clock = std::chrono::steady_clock;

// A line shown or published in a frame: its box and, when measured, its pixels.
struct KeptLine {
  std::optional<ocr::Quad> box;
  std::optional<ocr::LinePixels> pixels;
};

// What this step writes of the loop's report of a frame. Counters are added to, never reset.
struct FrameReading {
  std::vector<float> confidences;  // of every recognised line ("lines_detected" is its length)
  std::vector<KeptLine> kept_lines;
  std::string engine;
  std::string model_version;
  std::uint64_t capture_ms = 0;
  std::uint64_t ocr_ms = 0;
  std::uint32_t low_confidence = 0;
  std::uint32_t native_mixed = 0;
  std::uint32_t target_language = 0;
  std::uint32_t outside_candidates = 0;
  std::uint32_t chat_layout = 0;
  std::uint32_t duplicate = 0;
  std::uint32_t messages = 0;
  std::uint32_t translation_requests = 0;
};

// The frame record offered to the host as a sample; passed on untouched.
struct OfferedFrame;

// The loop's record of one read.
struct OcrReadRecord {
  std::shared_ptr<const OfferedFrame> offered;
  std::uint64_t capture_ms = 0;
  std::uint32_t value = 0;  // passed on to the frame report
  bool frame_offered = false;
  bool clip_capture_offered = false;
};

// What this step reads and changes of one read's outcome: the recognition result's lines, text,
// mean confidence and language (changed in place), its engine and model names, the measures of
// its lines and the read's figures.
struct FrameRead {
  std::vector<ocr::OcrLine>& lines;
  std::string& text;
  float& avg_confidence;
  std::optional<std::string>& language;
  std::string_view engine;
  std::string_view model_version;
  std::function<std::optional<ocr::LinePixels>(const ocr::Quad&)> pixels_of;
  ocr::InkLookup ink_of;
  std::uint64_t elapsed_ms = 0;  // recognition time
  std::uint64_t deferred = 0;    // text regions left for a later read
  float image_width = 0.0F;
  bool warm_up = false;
};

// What the frame report keeps for the frame still waiting for its sample.
struct PendingFrame {
  std::optional<std::vector<ocr::fates::TrackedLine>> fates;
  std::shared_ptr<const OfferedFrame> offered;
  std::uint32_t value = 0;
};

// The state of the automatic OCR shared by the loop and the operations, one per engine.
struct FrameShared {
  std::shared_ptr<AutoOcrState> state;  // the status record and the event sink
  std::mutex chat_m;                    // the chat-tracking lock
  ocr::ChatLineStore line_store;
  std::mutex slow_m;  // the slow-read lock
  std::optional<std::string> slow_key;
  std::optional<ocr::SlowReadDetector> slow_read;
  std::mutex language_m;  // the language-check lock
  std::optional<std::string> language_key;  // the run the language-mismatch watch is armed for
  std::optional<ocr::LangMismatchTracker> language_check;
  std::shared_ptr<ocr::ChatProfiles> profiles;
  std::shared_ptr<ocr::ScreenPresets> presets;
  std::mutex foreground_m;  // guards `foreground`
  ocr::ForegroundMemory foreground;
  // The known game whose process an executable name is; unset or none: the name alone decides.
  std::function<std::optional<std::string>(std::string_view exe)> game_of_app;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct FrameRun;

// The loop's publication: translates and shows new text, and reports frames to the host.
class FramePublisher {
 public:
  virtual ~FramePublisher() = default;
  // Translates and publishes the new text of a chat line; false when the run must end.
  virtual bool publish_frame_result(FrameRun& run, FrameReading& observation, const ocr::ChatLine& line,
                                    const std::optional<std::string>& sender, const std::string& delta,
                                    std::string_view engine, std::string_view model_version,
                                    std::uint64_t elapsed_ms) = 0;
  // The popup result of a frame.
  virtual PipelineResult popup_result(const FrameRead& read, std::string_view target_language,
                                      std::uint64_t elapsed_ms) = 0;
  // Starts the translation of a changed popup text; not awaited, cancelled through `token`.
  virtual void start_popup_translation(FrameRun& run, PipelineResult result, runtime::CancellationToken token) = 0;
  // The frame report: flags bit 0 frame offered, bit 8 clip capture offered.
  virtual void attach_frame_extras(FrameRun& run, FrameReading& observation, std::uint16_t flags,
                                   std::optional<std::vector<ocr::fates::TrackedLine>> fates,
                                   std::shared_ptr<const OfferedFrame> offered, bool had_lines,
                                   std::uint32_t value) = 0;
};

// The run state this step reads and writes; the loop owns it, one per run.
struct FrameRun {
  std::shared_ptr<FrameShared> shared;
  FramePublisher* publisher = nullptr;
  std::string session_key;
  // The run the session belongs to: a session that continues its run (after a new area was
  // selected) keeps the run's identifier, and the chat line store with it.
  std::string run_key;
  runtime::CancellationToken token;
  ops::AutoOcrConfig config;
  std::optional<std::string> chat_profile;  // the game whose chat profile the run reads with
  ocr::SharedScreenPreset preset;           // the current game's screen preset
  ocr::SharedChatGrammar grammar_override;  // the preset's chat grammar, in "chat" mode
  ocr::ChatHistory history;
  ocr::TypingHold typing_hold;
  std::optional<std::string> last_popup_text;
  std::optional<runtime::CancellationToken> popup_token;
  std::uint64_t deferred = 0;
  ocr::FrameGate gate;
  bool frame_read = false;
  std::optional<PendingFrame> pending_frame;
  std::optional<float> sample_ms;  // cycle-time average
  std::optional<float> read_ms;    // read-time average
  std::uint32_t unchanged_frames = 0;
};

// Starts a run's frame processing: a fresh run state (empty history, typing hold and popup
// text), the engine's chat line store scoped to the state's run identifier (lines of earlier
// runs are news again; lines an earlier session of the same run showed are not), and the slow-read detector of the run with the share of the display its area covers.
FrameRun start_frame_run(std::shared_ptr<FrameShared> shared, FramePublisher* publisher, std::string session_key,
                         runtime::CancellationToken token, ops::AutoOcrConfig config, double area_share);

// The run now reads `game`: its screen preset is loaded; in "chat" mode the preset's chat grammar,
// when it has one, is the run's grammar, otherwise the game's chat profile is refreshed on `rt`.
// Nothing changes while the game stays the same, except that the profile is refreshed again.
void use_game(FrameRun& run, std::string_view game, runtime::Runtime* rt,
              std::shared_ptr<resources::ResourceManager> resources);

struct FrameStep {
  bool stop = false;  // the run must end
};

// The step for one finished read.
FrameStep handle_frame_read(FrameRun& run, FrameReading& observation, OcrReadRecord record, FrameRead read);

// Publishes recognised lines as one text without a sender; true at once for none.
bool handle_frame_text(FrameRun& run, FrameReading& observation, const std::vector<ocr::OcrLine>& lines,
                       std::string_view engine, std::string_view model_version, std::uint64_t elapsed_ms);

// Publishes the lines the typing hold released, with the read figures of the first; true for none.
bool publish_released_lines(FrameRun& run, FrameReading& observation,
                            const std::vector<ocr::ReleasedLine>& lines);

// The text split at white space and joined with single spaces.
std::string collapse_spaces(std::string_view text);

// The "system-notification" payload of the slow-read notice at `timestamp_ms`.
json::Value slow_read_notification(std::uint64_t timestamp_ms);

}  // namespace kavrel::auto_ocr
