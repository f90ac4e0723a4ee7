/*
 * Accumulates what happens during one OCR session and turns it into a summary at the end. Each
 * observation goes through observe, which passes window probes to foreground, timings to frame and
 * surviving lines to kept_line; these add to shared counters, histograms and heat maps. Within an
 * observation the probe is handled before the lines, because kept_line places lines in the window
 * probed last. finish then picks the dominant window, chooses a heat map, computes percentiles and
 * consumes the recorder. No locking is done here, so calls must not overlap.
 */
#include "client/telemetry/ocr_session_recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/contract/enums.h"
#include "core/json/timestamp.h"

namespace kavrel::client::telemetry {

namespace {

std::string mode_text(ops::ForegroundMode mode) {
  switch (mode) {
    case ops::ForegroundMode::Exclusive: return "exclusive";
    case ops::ForegroundMode::Borderless: return "borderless";
    case ops::ForegroundMode::Windowed: break;
  }
  return "windowed";
}

// Counters stick at the 32-bit maximum: the sum is formed in 64 bits and capped before it is
// narrowed.
void add(std::uint32_t& counter, std::uint64_t n) {
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{counter} + n, UINT32_MAX));
}

// Rounded to 4 decimals, halves away from zero.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// The heat-map cell of a point in `area`, none outside it (or for an empty area).
std::optional<std::size_t> heat_cell(double px, double py, const records::ScreenRect& area) {
  // An empty area would mean dividing by zero below.
  if (area.width == 0 || area.height == 0) return std::nullopt;
  const double u = (px - area.x) / area.width;
  const double v = (py - area.y) / area.height;
  // Written as a negated range test so that NaN, which fails each comparison, is rejected too. The
  // right and bottom edges count as outside.
  if (!(u >= 0.0 && u < 1.0 && v >= 0.0 && v < 1.0)) return std::nullopt;
  const auto col = static_cast<std::size_t>(std::floor(u * OcrSessionRecorder::kHeatCols));
  const auto row = static_cast<std::size_t>(std::floor(v * OcrSessionRecorder::kHeatRows));
  // Cells are stored row by row, so the index is the column plus the row times the column count.
  // The caps are needed because a fraction just below 1 can round up to the full count when
  // multiplied.
  return std::min(col, OcrSessionRecorder::kHeatCols - 1) +
         OcrSessionRecorder::kHeatCols * std::min(row, OcrSessionRecorder::kHeatRows - 1);
}

// Takes the samples by value because it sorts them. A percentile is the sample at the rounded
// position between first and last: with 21 samples the median is index 10 and the 95th percentile
// index 19. No samples gives no result, which also keeps size() - 1 from wrapping.
std::optional<OcrPercentiles> percentiles(std::vector<std::uint32_t> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double last = static_cast<double>(samples.size() - 1);
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(std::round(last * q))]; };
  return OcrPercentiles{static_cast<std::uint32_t>(std::min<std::size_t>(samples.size(), UINT32_MAX)), at(0.5),
                        at(0.95)};
}

// The 64-bit start value makes the whole sum 64 bits wide, so many full cells can't wrap it.
std::uint64_t cells_total(const OcrSessionRecorder::Heat& heat) {
  return std::accumulate(heat.begin(), heat.end(), std::uint64_t{0});
}

// The first `n` characters of `text`.
std::string first_chars(std::string text, std::size_t n) {
  truncate_chars(text, n);
  return text;
}

}  // namespace

// Two clocks are read: the steady one measures the duration and is immune to clock changes, the
// system one supplies the start time shown in the summary.
OcrSessionRecorder::OcrSessionRecorder(OcrSessionStart start)
    : start_(std::move(start)), started_(std::chrono::steady_clock::now()),
      started_wall_(std::chrono::system_clock::now()) {
  capture_.backend_requested = start_.capture_backend;
  capture_.backend_used = start_.capture_backend;
  last_probe_.mode = "windowed";
}

void OcrSessionRecorder::observe(const FrameObservation& o) {
  add(stats_.samples, 1);
  if (o.foreground_probed) {
    // The engine writes null when it did not look: a window without a program or mode.
    ProbedWindow window;
    if (o.foreground)
      window = ProbedWindow{o.foreground->exe_name, mode_text(o.foreground->mode), o.foreground->client,
                            o.foreground->game_id};
    foreground(window);
  }
  // The first format reported stays; later ones are ignored.
  if (o.desktop_format && !start_.desktop_format) start_.desktop_format = o.desktop_format;
  if (o.capture) {
    switch (*o.capture) {
      case CaptureOutcome::NoFrame:
      case CaptureOutcome::Occluded: add(stats_.capture_misses, 1); break;
      case CaptureOutcome::SecureDesktop: add(capture_.secure_desktop_skips, 1); break;
      case CaptureOutcome::SetupFailed:
      case CaptureOutcome::Unavailable: add(capture_.setup_failures, 1); break;
      case CaptureOutcome::Lost: add(capture_.dxgi_lost, 1); break;
      case CaptureOutcome::Unsupported:
        // Nothing sets this back, so one unsupported capture marks the rest of the session as
        // using the fallback.
        capture_.fell_back_to_gdi = true;
        capture_.backend_used = "gdi";
        break;
      case CaptureOutcome::Frame: break;
    }
  }
  if (o.unchanged) add(stats_.unchanged_skips, 1);
  if (o.recognized) {
    frame(o.recognized->capture_ms, o.recognized->ocr_ms, o.recognized->engine, o.recognized->model_version);
    // Ten equal bins over 0 to 1: 0.87 goes to bin 8, and 1.0 would give 10 and is held at bin 9.
    // Values outside the range are clamped first.
    for (const auto& c : o.confidences) {
      std::size_t bin = 0;  // a confidence that is not finite (null) counts as the lowest
      if (c && std::isfinite(*c))
        bin = std::min<std::size_t>(9, static_cast<std::size_t>(std::floor(10.0 * std::clamp(*c, 0.0F, 1.0F))));
      add(stats_.confidence_hist[bin], 1);
    }
    add(stats_.lines_detected, o.confidences.size());
    if (!o.confidences.empty()) add(stats_.frames_with_text, 1);
  }
  // Drops and kept lines are added even when the observation carries no recognition.
  add(stats_.dropped.low_confidence, o.drops.low_confidence);
  add(stats_.dropped.target_language, o.drops.target_language);
  add(stats_.dropped.outside_candidates, o.drops.outside_candidates);
  add(stats_.dropped.native_mixed, o.drops.native_mixed);
  add(stats_.dropped.chat_layout, o.drops.chat_layout);
  add(stats_.dropped.duplicate, o.drops.duplicate);
  for (const auto& line : o.kept) kept_line(line.quad, line.pixels);
  add(stats_.messages_emitted, o.messages);
  add(stats_.translations_requested, o.translation_requests);
}

// Each probe counts, even one without a program, so a window's share in finish is out of all
// probes. A tally keeps the area, mode and game id of its latest probe, not of its first.
void OcrSessionRecorder::foreground(const ProbedWindow& window) {
  add(probes_, 1);
  if (window.exe_name) {
    ProbeTally& tally = tallies_[*window.exe_name];
    add(tally.count, 1);
    tally.client = window.client;
    tally.mode = window.mode;
    tally.game_id = window.game_id;
  }
  // Replaced even when no program was found, so that lines kept afterwards aren't credited to the
  // window seen before.
  last_probe_ = window;
}

void OcrSessionRecorder::frame(std::uint64_t capture_ms, std::uint64_t ocr_ms, const std::string& engine,
                               const std::string& model_version) {
  add(stats_.ocr_runs, 1);
  // The split between fallback and primary runs later decides which engine name the summary
  // carries.
  if (engine == "windows")
    add(stats_.windows_fallback_runs, 1);
  else
    add(primary_runs_, 1);
  if (!model_version.empty() && model_version_.empty()) model_version_ = first_chars(model_version, 48);
  // Over budget means a sum above 600 ms: 200 and 400 pass, 200 and 401 count. The first test must
  // come first, since it keeps 600 - capture_ms from wrapping; the sum itself is never formed, so
  // it can't overflow.
  if (capture_ms > 600 || ocr_ms > 600 - capture_ms) add(stats_.over_budget_frames, 1);
  // Once the limit is reached later timings are left out, so the percentiles describe the earliest
  // frames of a long session. Both lists grow together and stay equally long.
  if (capture_samples_.size() < kMaxTimingSamples) {
    capture_samples_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(capture_ms, UINT32_MAX)));
    ocr_samples_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(ocr_ms, UINT32_MAX)));
  }
}

void OcrSessionRecorder::kept_line(const std::optional<ops::records::Quad>& quad,
                                   const std::optional<ops::records::LinePixels>& pixels) {
  add(stats_.lines_kept, 1);
  if (pixels) {
    const float h = pixels->height_px;
    // Heights at or above the last edge match none and stay in bin 6. An edge belongs to the bin
    // above it: 13.9 goes to bin 1 and 14.0 to bin 2.
    std::size_t bin = 6;
    for (std::size_t i = 0; const float edge : {10.0F, 14.0F, 18.0F, 24.0F, 32.0F, 48.0F}) {
      if (h < edge) {
        bin = i;
        break;
      }
      ++i;
    }
    add(stats_.text_height_hist[bin], 1);
    // Bins are 32 wide, and the last one takes everything from 192 up: a contrast of 100 goes to
    // bin 3.
    add(stats_.contrast_hist[std::min<std::size_t>(pixels->contrast / 32U, 6)], 1);
    add(pixels->light_on_dark ? stats_.polarity.light_on_dark : stats_.polarity.dark_on_light, 1);
  }
  // A line without a position still counts as kept, but has no place on a heat map.
  if (!quad) return;
  double cx = 0.0;
  double cy = 0.0;
  for (const auto& p : *quad) {
    // One unusable corner leaves the line off both maps, because no cell has been counted yet.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return;
    cx += p[0];
    cy += p[1];
  }
  // The centre is the mean of the four corners. Quads are relative to the captured region, so its
  // origin is added to get the screen coordinates that both heat maps use.
  const double sx = cx / 4.0 + start_.region.x;
  const double sy = cy / 4.0 + start_.region.y;
  if (auto cell = heat_cell(sx, sy, start_.monitor)) add(monitor_heat_[*cell], 1);
  // The same point is counted a second time in the map of the last probed program, with cells
  // relative to that window's area. A point outside the window counts only on the monitor map.
  if (last_probe_.exe_name)
    if (auto cell = heat_cell(sx, sy, last_probe_.client)) {
      auto [it, fresh] = window_heat_.try_emplace(*last_probe_.exe_name);
      if (fresh) it->second.fill(0);
      add(it->second[*cell], 1);
    }
}

// Callable only on an rvalue because it moves the samples and statistics out; the recorder must
// not be used for recording afterwards.
OcrSessionSummary OcrSessionRecorder::finish(std::string end_reason) && {
  OcrSessionSummary s;
  const OcrSessionStart& st = start_;
  const records::ScreenRect& region = st.region;
  const records::ScreenRect& monitor = st.monitor;

  // The window in front most often; on a tie the smaller name (the map is ordered).
  const std::pair<const std::string, ProbeTally>* dominant = nullptr;
  for (const auto& entry : tallies_)
    if (!dominant || entry.second.count > dominant->second.count) dominant = &entry;
  // If the most frequent window has no known area, the summary gets no game, and the heat map can
  // then only be the monitor's.
  if (dominant && dominant->second.client) {
    const ProbeTally& t = dominant->second;
    const records::ScreenRect& w = *t.client;
    OcrGameInfo game;
    game.exe_name = dominant->first;
    game.game_id = t.game_id;
    game.window_mode = t.mode;
    // A window seen in 30 of 40 probes gets 0.75.
    game.foreground_share = round4(static_cast<double>(t.count) / std::max<std::uint32_t>(probes_, 1));
    game.client_width = w.width;
    game.client_height = w.height;
    // Intersects the region with the window. The edges are computed in 64 bits because position
    // plus width may not fit in 32.
    const std::int64_t lox = std::max<std::int64_t>(region.x, w.x);
    const std::int64_t hix = std::min<std::int64_t>(std::int64_t{region.x} + region.width, std::int64_t{w.x} + w.width);
    const std::int64_t loy = std::max<std::int64_t>(region.y, w.y);
    const std::int64_t hiy =
        std::min<std::int64_t>(std::int64_t{region.y} + region.height, std::int64_t{w.y} + w.height);
    // Without an overlap region_in_window stays unset. With a window at x 100 of width 800 and a
    // region at x 300 of width 200, x and w both become 0.25.
    if (lox < hix && loy < hiy && w.width > 0 && w.height > 0) {
      const double ww = w.width;
      const double wh = w.height;
      game.region_in_window = NormRect{std::clamp(round4((lox - w.x) / ww), 0.0, 1.0),
                                       std::clamp(round4((loy - w.y) / wh), 0.0, 1.0),
                                       std::min(round4((hix - lox) / ww), 1.0), std::min(round4((hiy - loy) / wh), 1.0)};
    }
    s.game = std::move(game);
  }

  std::uint64_t window_total = 0;
  std::optional<Heat> window_heat;
  if (s.game)
    if (auto it = window_heat_.find(s.game->exe_name); it != window_heat_.end()) {
      window_heat = it->second;
      window_total = cells_total(*window_heat);
    }
  const std::uint64_t monitor_total = cells_total(monitor_heat_);
  const auto heatmap = [](std::string space, const Heat& heat) {
    return OcrHeatmap{std::move(space), kHeatCols, kHeatRows, std::vector<std::uint32_t>(heat.begin(), heat.end())};
  };
  // The window map is used when it holds at least nine tenths as many lines as the monitor map:
  // with 100 on the monitor, 90 is enough and 89 is not. Whole-number arithmetic keeps that limit
  // exact. A positive window_total also guarantees that window_heat is set.
  if (window_total > 0 && 10 * window_total >= 9 * monitor_total)
    stats_.text_heatmap = heatmap("window", *window_heat);
  else if (monitor_total > 0)
    stats_.text_heatmap = heatmap("monitor", monitor_heat_);
  // The heat map and percentiles must be stored in stats_ before it is moved into the summary
  // below.
  stats_.capture_ms = percentiles(std::move(capture_samples_));
  stats_.ocr_ms = percentiles(std::move(ocr_samples_));

  s.schema_version = 1;
  s.session_id = st.session_id;
  s.run_id = st.run_id;
  s.client_version = st.client_version;
  s.resumed_from_selection = st.resumed_from_selection;
  s.started_at = json::format_rfc3339(
      json::Timestamp{std::chrono::time_point_cast<std::chrono::seconds>(started_wall_)});
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  // Part seconds are cut off, so 59.9 s is reported as 59.
  s.duration_seconds = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  s.mode = st.mode;
  s.output = st.output;
  s.end_reason = std::move(end_reason);
  s.capture = capture_;
  s.display = OcrDisplayInfo{st.display_width, st.display_height, st.scale_factor, st.rotation, st.monitor_count,
                             st.all_displays, st.hdr, st.refresh_hz, st.desktop_format};
  s.region.kind = st.whole_monitor ? "full" : "region";
  s.region.source = st.whole_monitor ? "full" : "manual";
  // The region is given as fractions of the monitor, from its own corner: on a monitor at x 1920
  // of width 1920, a region at x 2400 gives 0.25. Subtracting in 64 bits avoids overflow, and a
  // monitor of size zero gives 0.
  s.region.x = monitor.width ? round4(static_cast<double>(std::int64_t{region.x} - monitor.x) / monitor.width) : 0.0;
  s.region.y = monitor.height ? round4(static_cast<double>(std::int64_t{region.y} - monitor.y) / monitor.height) : 0.0;
  s.region.w = monitor.width ? round4(static_cast<double>(region.width) / monitor.width) : 0.0;
  s.region.h = monitor.height ? round4(static_cast<double>(region.height) / monitor.height) : 0.0;
  s.region.width_px = region.width;
  s.region.height_px = region.height;
  s.config.min_confidence = st.min_confidence;
  s.config.candidate_language_count = st.candidate_language_count;
  s.config.interval_ms = st.interval_ms;
  // Must read stats_ before the move below. A session without any recognized frame is also
  // reported as "paddle", since it had no fallback runs.
  s.config.engine = stats_.windows_fallback_runs == 0 ? "paddle" : (primary_runs_ > 0 ? "mixed" : "windows");
  s.config.model_version = model_version_;
  s.config.preprocessing = OcrPreprocessingInfo{};
  s.stats = std::move(stats_);
  // Comes last so that it covers every field filled in above.
  s.clamp_to_contract();
  return s;
}

}  // namespace kavrel::client::telemetry
