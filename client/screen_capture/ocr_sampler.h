#pragma once
// OCR image samples of an automatic screen-OCR run, the application's side:
// the run's sampling state (how many chat-region samples it took, whether it
// took its one window thumbnail), the decisions of when a frame makes a
// sample, and the jobs that would crop and store one.
//
// Every decision, the daily allowance of 60 samples per UTC day and the
// geometry checks are complete. The jobs paint out what is not the game's
// (outside the window, speaker names, the chat region of a thumbnail),
// encode the image and store it in the sealed OcrSampleBuffer.
//
// An OcrSampler is used by one thread at a time (the host's session-table
// lock); jobs are independent values; OcrSampleBuffer has its own locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/records/ocr_sample_records.h"
#include "client/screen_capture/ocr_sample_buffer.h"
#include "client/screen_capture/frozen.h"
#include "client/screen_capture/registry.h"
#include "core/contract/auto_ocr.h"
#include "core/contract/ocr_records.h"

namespace kavrel::client::screen_capture {

using ops::ForegroundWindow;
using ops::records::TrackedLine;

// Why a frame was sampled.
enum class SampleTrigger { LowConfidence, WindowsFallback, HeavyFiltering, Random, Thumbnail };
std::string_view to_word(SampleTrigger trigger) noexcept;

// The window a sample is checked against: the window in front, or the window
// description of a kept frame.
struct SampleWindow {
  ForegroundWindow window;
  bool game = false;  // a game's window: only those are sampled

  static SampleWindow of(const ForegroundWindow& window);
  static SampleWindow of(const WindowDescription& window);
};

namespace sampler {
// A window with a game id; otherwise not a windowed one, and not one of the
// well-known non-game programs (browsers, chat, office, players, launchers).
bool is_game_window(const ForegroundWindow& window);
}  // namespace sampler

// What a sample says about itself (the start of its record).
struct SampleHeader {
  std::string sample_id;
  std::string ocr_session_id;
  std::string kind;     // "region" or "window_thumb"
  SampleTrigger trigger = SampleTrigger::Random;
  std::string captured_at;
  std::optional<std::string> game_id;
  std::string exe_name;
  std::string window_mode;
  SampleDisplayInfo display;
  std::optional<NormRect> region_in_window;
  NormRect region_in_monitor;
  std::string ocr_engine;
  std::string model_version;
};

// A chat-region sample of one frame; RegionJob::run makes it from the frame's pixels.
struct RegionJob {
  SampleHeader sample;
  std::vector<TrackedLine> lines;
  std::shared_ptr<OcrSampleBuffer> buffer;
  ScreenRect chat_region;
  ScreenRect window;

  // Blacks out what lies outside the game window and keeps the lines inside
  // it, then stores the sample. The reason when it is skipped.
  static std::optional<std::string> run(RegionJob job, RgbImage image);
};

// The run's window thumbnail; `clip` is the screen rectangle it shows.
struct ThumbnailJob {
  SampleHeader sample;
  std::shared_ptr<OcrSampleBuffer> buffer;
  ScreenRect clip;
  ScreenRect chat_region;

  // Blacks out the chat region and stores the thumbnail. The reason when it is skipped.
  static std::optional<std::string> run(ThumbnailJob job, RgbImage image);
};

// The sampling state of one run.
struct OcrSampler {
  static constexpr std::uint32_t kMaxRegionCount = 5;  // another region sample while at most this many

  std::string ocr_session_id;
  ScreenRect display;
  double scale_factor = 1.0;
  ScreenRect chat_region;
  std::shared_ptr<OcrSampleBuffer> buffer;
  std::uint32_t region_count = 0;
  bool thumbnail_taken = false;

  // A run's state when sampling is possible: a buffer that is switched on.
  static std::optional<OcrSampler> start(std::string session_id, const ScreenRect& display, double scale_factor,
                                         const ScreenRect& chat_region, std::shared_ptr<OcrSampleBuffer> buffer);

  bool under_daily_cap() const { return buffer && buffer->under_daily_cap(); }
  // Whether the run may still give a region sample / its thumbnail.
  bool wants_region() const { return region_count <= kMaxRegionCount && under_daily_cap(); }
  bool wants_thumbnail() const { return !thumbnail_taken && under_daily_cap(); }

  // Why the frame's lines make a region sample, or none.
  std::optional<SampleTrigger> region_trigger(std::span<const TrackedLine> lines, bool windows_engine) const;
  // The region job for a frame (takes one place of today's allowance), or none.
  std::optional<RegionJob> region_job(SampleTrigger trigger, std::vector<TrackedLine> lines,
                                      const std::optional<SampleWindow>& window, std::string_view engine,
                                      std::string_view model_version);
  // The run's thumbnail job (takes the run's thumbnail and a place of today's allowance), or none.
  std::optional<ThumbnailJob> thumbnail_job(bool permission, const std::optional<SampleWindow>& window,
                                            std::string_view engine, std::string_view model_version);

  // The random source of the 1-in-40 draw; tests set it (returns 0..39).
  std::function<std::uint32_t()> draw;

 private:
  SampleHeader new_sample(std::string kind, SampleTrigger trigger, const SampleWindow& window,
                          std::string_view engine, std::string_view model_version) const;
};

}  // namespace kavrel::client::screen_capture
