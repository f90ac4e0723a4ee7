#pragma once
// What one automatic screen-OCR session did, counted while it runs and turned
// into its OcrSessionSummary when it ends.
//
// A plain value without a lock: the OCR host keeps one per running session in
// its session table and calls it only under that table's lock (new before the
// recorder goes in, finish after it was taken out).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/telemetry/ocr_session_summary.h"
#include "core/contract/ocr_records.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::client::telemetry {

// The facts known when a session starts.
struct OcrSessionStart {
  std::string session_id;
  std::string run_id;
  std::string client_version;
  std::optional<std::string> desktop_format;  // filled by the first frame that names one
  std::optional<std::uint32_t> refresh_hz;
  double scale_factor = 1.0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::uint32_t rotation = 0;
  std::uint32_t monitor_count = 0;
  bool all_displays = false;
  std::optional<bool> hdr;
  std::string mode;             // "chat" or "screen"
  std::string output;           // "app" or "popup"
  std::string capture_backend;  // "x11" here; "dxgi" or "gdi" on the other platform
  records::ScreenRect monitor;  // the captured display, in screen pixels
  records::ScreenRect region;   // the captured region, in screen pixels
  std::uint64_t interval_ms = 0;
  float min_confidence = 0.0F;
  std::uint32_t candidate_language_count = 0;
  bool resumed_from_selection = false;
  bool whole_monitor = false;  // the region is the whole display, not a drawn area
};

// The window in front at a foreground probe; `exe_name` none when the probe named no program.
struct ProbedWindow {
  std::optional<std::string> exe_name;
  std::string mode;  // "exclusive", "borderless" or "windowed"
  records::ScreenRect client;
  std::optional<std::string> game_id;
};

using ops::CaptureOutcome;

// One "sdk-ocr-frame" report, the record both sides share.
using ops::records::FrameObservation;

class OcrSessionRecorder {
 public:
  static constexpr std::size_t kMaxTimingSamples = 10'000;
  static constexpr std::size_t kHeatCols = 12;
  static constexpr std::size_t kHeatRows = 12;
  using Heat = std::array<std::uint32_t, kHeatCols * kHeatRows>;

  // Starts the clocks now.
  explicit OcrSessionRecorder(OcrSessionStart start);

  void observe(const FrameObservation& observation);
  void foreground(const ProbedWindow& window);
  void frame(std::uint64_t capture_ms, std::uint64_t ocr_ms, const std::string& engine,
             const std::string& model_version);
  void kept_line(const std::optional<ops::records::Quad>& quad, const std::optional<ops::records::LinePixels>& pixels);

  // The display facts a "display" observation overwrites.
  void set_refresh_hz(std::optional<std::uint32_t> hz) { start_.refresh_hz = hz; }
  void set_rotation(std::uint32_t rotation) { start_.rotation = rotation; }
  void set_hdr(std::optional<bool> hdr) { start_.hdr = hdr; }

  const OcrSessionStart& start() const noexcept { return start_; }
  const OcrStats& stats() const noexcept { return stats_; }

  // The session's summary, already clamped to the service's limits.
  OcrSessionSummary finish(std::string end_reason) &&;

 private:
  struct ProbeTally {
    std::uint32_t count = 0;
    std::optional<records::ScreenRect> client;
    std::string mode;
    std::optional<std::string> game_id;
  };

  OcrSessionStart start_;
  OcrCaptureInfo capture_;
  OcrStats stats_;
  std::vector<std::uint32_t> capture_samples_;
  std::vector<std::uint32_t> ocr_samples_;
  std::string model_version_;
  Heat monitor_heat_{};
  ProbedWindow last_probe_;
  std::map<std::string, ProbeTally> tallies_;
  std::map<std::string, Heat> window_heat_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point started_wall_;
  std::uint32_t primary_runs_ = 0;
  std::uint32_t probes_ = 0;
};

}  // namespace kavrel::client::telemetry
