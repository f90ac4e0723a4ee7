/*
 * Maps the session summary's structs to JSON and caps their values to the telemetry limits. The
 * Describe specialisations pair key texts with members, from the small nested records up to the
 * summary that holds them, and both serialize() and deserialize() rely on them. Capping is a
 * separate step, clamp_to_contract(), which edits the summary in place. Neither JSON direction
 * calls it, so values must be capped before serialize() if the result has to respect the limits.
 */
#include "client/telemetry/ocr_session_summary.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kt = kavrel::client::telemetry;
using kavrel::json::field;

// The quoted keys are the stored format: renaming a member is harmless, but renaming a key changes
// what is written and what deserialize() looks for in texts already queued.
template <>
struct kavrel::json::Describe<kt::OcrCaptureInfo> {
  using T = kt::OcrCaptureInfo;
  static constexpr std::string_view name = "CaptureInfo";
  static constexpr auto fields = std::tuple{
      field("backend_requested", &T::backend_requested), field("backend_used", &T::backend_used),
      field("fell_back_to_gdi", &T::fell_back_to_gdi),   field("dxgi_lost", &T::dxgi_lost),
      field("secure_desktop_skips", &T::secure_desktop_skips), field("setup_failures", &T::setup_failures)};
};
KAVREL_JSON_DEFINE(kt::OcrCaptureInfo);

template <>
struct kavrel::json::Describe<kt::OcrDisplayInfo> {
  using T = kt::OcrDisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  // hdr, refresh_hz and desktop_format are optional but carry no omit_if_none(), unlike the
  // region's source, so an unknown value is not marked to be left out.
  static constexpr auto fields =
      std::tuple{field("width", &T::width),           field("height", &T::height),
                 field("scale_factor", &T::scale_factor), field("rotation", &T::rotation),
                 field("monitor_count", &T::monitor_count), field("all_displays", &T::all_displays),
                 field("hdr", &T::hdr),               field("refresh_hz", &T::refresh_hz),
                 field("desktop_format", &T::desktop_format)};
};
KAVREL_JSON_DEFINE(kt::OcrDisplayInfo);

template <>
struct kavrel::json::Describe<kt::OcrRegionInfo> {
  using T = kt::OcrRegionInfo;
  static constexpr std::string_view name = "RegionInfo";
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),         field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h),
      field("width_px", &T::width_px), field("height_px", &T::height_px), field("source", &T::source).omit_if_none()};
};
KAVREL_JSON_DEFINE(kt::OcrRegionInfo);

template <>
struct kavrel::json::Describe<kt::OcrGameInfo> {
  using T = kt::OcrGameInfo;
  static constexpr std::string_view name = "GameInfo";
  // region_in_window stays in the object even when none, since a null there means that the region
  // misses the window. A missing game is dropped one level up, in the summary's own field list.
  static constexpr auto fields =
      std::tuple{field("game_id", &T::game_id),           field("exe_name", &T::exe_name),
                 field("foreground_share", &T::foreground_share), field("window_mode", &T::window_mode),
                 field("client_width", &T::client_width), field("client_height", &T::client_height),
                 field("region_in_window", &T::region_in_window)};
};
KAVREL_JSON_DEFINE(kt::OcrGameInfo);

template <>
struct kavrel::json::Describe<kt::OcrPreprocessingInfo> {
  using T = kt::OcrPreprocessingInfo;
  static constexpr std::string_view name = "PreprocessingInfo";
  static constexpr auto fields =
      std::tuple{field("upscale", &T::upscale), field("invert", &T::invert), field("source", &T::source)};
};
KAVREL_JSON_DEFINE(kt::OcrPreprocessingInfo);

template <>
struct kavrel::json::Describe<kt::OcrConfigInfo> {
  using T = kt::OcrConfigInfo;
  static constexpr std::string_view name = "ConfigInfo";
  // Only preprocessing is left out when none; the other settings are plain values and have no
  // absent state.
  static constexpr auto fields = std::tuple{field("min_confidence", &T::min_confidence),
                                            field("candidate_language_count", &T::candidate_language_count),
                                            field("interval_ms", &T::interval_ms),
                                            field("engine", &T::engine),
                                            field("model_version", &T::model_version),
                                            field("preprocessing", &T::preprocessing).omit_if_none()};
};
KAVREL_JSON_DEFINE(kt::OcrConfigInfo);

template <>
struct kavrel::json::Describe<kt::OcrPercentiles> {
  using T = kt::OcrPercentiles;
  static constexpr std::string_view name = "Percentiles";
  static constexpr auto fields = std::tuple{field("n", &T::n), field("p50", &T::p50), field("p95", &T::p95)};
};
KAVREL_JSON_DEFINE(kt::OcrPercentiles);

template <>
struct kavrel::json::Describe<kt::OcrDroppedLines> {
  using T = kt::OcrDroppedLines;
  static constexpr std::string_view name = "DroppedLines";
  static constexpr auto fields = std::tuple{
      field("low_confidence", &T::low_confidence), field("target_language", &T::target_language),
      field("outside_candidates", &T::outside_candidates), field("native_mixed", &T::native_mixed),
      field("chat_layout", &T::chat_layout),       field("duplicate", &T::duplicate)};
};
KAVREL_JSON_DEFINE(kt::OcrDroppedLines);

template <>
struct kavrel::json::Describe<kt::OcrPolarity> {
  using T = kt::OcrPolarity;
  static constexpr std::string_view name = "Polarity";
  static constexpr auto fields =
      std::tuple{field("light_on_dark", &T::light_on_dark), field("dark_on_light", &T::dark_on_light)};
};
KAVREL_JSON_DEFINE(kt::OcrPolarity);

template <>
struct kavrel::json::Describe<kt::OcrHeatmap> {
  using T = kt::OcrHeatmap;
  static constexpr std::string_view name = "Heatmap";
  // The cells are one flat list, so cols and rows have to travel with it for a reader to find a
  // cell's place.
  static constexpr auto fields = std::tuple{field("space", &T::space), field("cols", &T::cols),
                                            field("rows", &T::rows), field("cells", &T::cells)};
};
KAVREL_JSON_DEFINE(kt::OcrHeatmap);

template <>
struct kavrel::json::Describe<kt::OcrStats> {
  using T = kt::OcrStats;
  static constexpr std::string_view name = "OcrStats";
  // Both percentile records and the heatmap are optional without omit_if_none(). A new counter
  // needs a field here and also an entry in the pointer list in clamp_to_contract().
  static constexpr auto fields = std::tuple{field("samples", &T::samples),
                                            field("capture_misses", &T::capture_misses),
                                            field("unchanged_skips", &T::unchanged_skips),
                                            field("ocr_runs", &T::ocr_runs),
                                            field("windows_fallback_runs", &T::windows_fallback_runs),
                                            field("over_budget_frames", &T::over_budget_frames),
                                            field("capture_ms", &T::capture_ms),
                                            field("ocr_ms", &T::ocr_ms),
                                            field("frames_with_text", &T::frames_with_text),
                                            field("lines_detected", &T::lines_detected),
                                            field("lines_kept", &T::lines_kept),
                                            field("dropped", &T::dropped),
                                            field("messages_emitted", &T::messages_emitted),
                                            field("translations_requested", &T::translations_requested),
                                            field("confidence_hist", &T::confidence_hist),
                                            field("text_height_hist", &T::text_height_hist),
                                            field("contrast_hist", &T::contrast_hist),
                                            field("polarity", &T::polarity),
                                            field("text_heatmap", &T::text_heatmap)};
};
KAVREL_JSON_DEFINE(kt::OcrStats);

template <>
struct kavrel::json::Describe<kt::OcrSessionSummary> {
  using T = kt::OcrSessionSummary;
  static constexpr std::string_view name = "OcrSessionSummary";
  // game is the only part of the summary marked to be left out when none.
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("session_id", &T::session_id),
                                            field("run_id", &T::run_id),
                                            field("resumed_from_selection", &T::resumed_from_selection),
                                            field("started_at", &T::started_at),
                                            field("duration_seconds", &T::duration_seconds),
                                            field("client_version", &T::client_version),
                                            field("mode", &T::mode),
                                            field("output", &T::output),
                                            field("end_reason", &T::end_reason),
                                            field("capture", &T::capture),
                                            field("display", &T::display),
                                            field("region", &T::region),
                                            field("game", &T::game).omit_if_none(),
                                            field("config", &T::config),
                                            field("stats", &T::stats)};
};
KAVREL_JSON_DEFINE(kt::OcrSessionSummary);

namespace kavrel::client::telemetry {

namespace {

constexpr std::uint32_t kMaxCount = 100'000'000;

// Both parameters deduce U, so a plain int literal as the limit conflicts with an unsigned value.
// That is why calls with a literal name the type, while calls with kMaxCount need not for 32-bit
// counters.
template <typename U>
void at_most(U& v, U limit) {
  v = std::min(v, limit);
}

// 0 becomes 1, then at most `limit`.
void positive_at_most(std::uint32_t& v, std::uint32_t limit) { v = v == 0 ? 1 : std::min(v, limit); }

// Brings a fraction into 0 to 1. NaN and both infinities give 0, so positive infinity does not
// become 1; 1.7 gives 1 and -0.2 gives 0.
double unit(double v) {
  // NaN must be caught here, because std::min(NaN, 1.0) would return NaN.
  if (!std::isfinite(v) || v < 0.0) return 0.0;
  return std::min(v, 1.0);
}

// Keeps a rectangle of fractions inside the unit square by shortening it, not by moving it. With x
// = 0.75 and w = 0.5, x stays and w becomes 0.25; with x = 1.3, x becomes 1 and w becomes 0.
void clamp_norm(double& x, double& y, double& w, double& h) {
  x = unit(x);
  y = unit(y);
  // Uses the x already capped above. With a raw x of -0.5 the room left would come out as 1.5.
  w = std::min(unit(w), 1.0 - x);
  h = std::min(unit(h), 1.0 - y);
}

// Caps each cell on its own and leaves the number of cells as it is.
void clamp_cells(std::vector<std::uint32_t>& cells) {
  for (auto& c : cells) at_most(c, kMaxCount);
}

}  // namespace

// Counts characters by their first bytes and cuts just before character n + 1, so a character of
// several bytes is never split. For "aéb" and n = 2, the bytes are a, two for é, then b: the count
// is 2 when b is reached at index 3, and three bytes remain. A text of n characters or fewer is
// unchanged.
void truncate_chars(std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      // Tested before counting, so the cut falls where the first surplus character starts, after
      // the last byte of the one before it.
      if (chars == n) {
        text.resize(i);
        return;
      }
      ++chars;
    }
  }
}

std::expected<OcrSessionSummary, std::string> OcrSessionSummary::deserialize(std::string_view text) {
  auto summary = json::from_text<OcrSessionSummary>(text);
  if (!summary) return std::unexpected(summary.error().text());
  // The move hands over the strings and vectors; returning *summary as it is would copy them.
  return std::move(*summary);
}

json::Value OcrSessionSummary::serialize() const { return json::to_value(*this); }

// Running this a second time changes nothing more, as each capped value already lies within its
// own limit.
void OcrSessionSummary::clamp_to_contract() {
  // 172,800 seconds are 48 hours.
  at_most<std::uint64_t>(duration_seconds, 172'800);
  truncate_chars(client_version, 32);
  at_most(capture.dxgi_lost, kMaxCount);
  at_most(capture.secure_desktop_skips, kMaxCount);
  at_most(capture.setup_failures, kMaxCount);
  // A size of 0, the default when none was filled in, is raised to 1.
  positive_at_most(display.width, 20'000);
  positive_at_most(display.height, 20'000);
  // The finite test comes first because std::clamp passes NaN through. A scale that is not finite
  // falls back to the field's default 1.0, while 0.25 becomes 0.5 and 8 becomes 5.
  display.scale_factor = std::isfinite(display.scale_factor) ? std::clamp(display.scale_factor, 0.5, 5.0) : 1.0;
  // The fractions and the pixel sizes below are capped independently; neither is worked out again
  // from the other.
  clamp_norm(region.x, region.y, region.w, region.h);
  positive_at_most(region.width_px, 200'000);
  positive_at_most(region.height_px, 200'000);
  if (game) {
    // Gives 0 for a share that is not finite, the same rule as unit().
    game->foreground_share = std::isfinite(game->foreground_share) ? std::clamp(game->foreground_share, 0.0, 1.0) : 0.0;
    positive_at_most(game->client_width, 20'000);
    positive_at_most(game->client_height, 20'000);
    // Bound by reference so that the stored rectangle itself is changed; none stays none.
    if (auto& r = game->region_in_window) clamp_norm(r->x, r->y, r->w, r->h);
  }
  config.min_confidence = std::isfinite(config.min_confidence) ? std::clamp(config.min_confidence, 0.0F, 1.0F) : 0.0F;
  at_most<std::uint32_t>(config.candidate_language_count, 5);
  // Has a lower bound too: the default 0 becomes 100 ms, and the top is one minute.
  config.interval_ms = std::clamp<std::uint64_t>(config.interval_ms, 100, 60'000);
  // The limit counts characters, so a text beyond ASCII may hold more than 16 bytes.
  truncate_chars(config.engine, 16);
  truncate_chars(config.model_version, 48);

  OcrStats& s = stats;
  // Pointers let one loop change the counters in place. A counter missing from this list would go
  // out uncapped.
  for (std::uint32_t* c : {&s.samples, &s.capture_misses, &s.unchanged_skips, &s.ocr_runs, &s.windows_fallback_runs,
                           &s.over_budget_frames, &s.frames_with_text, &s.lines_detected, &s.lines_kept,
                           &s.dropped.low_confidence, &s.dropped.target_language, &s.dropped.outside_candidates,
                           &s.dropped.native_mixed, &s.dropped.chat_layout, &s.dropped.duplicate, &s.messages_emitted,
                           &s.translations_requested, &s.polarity.light_on_dark, &s.polarity.dark_on_light})
    at_most(*c, kMaxCount);
  // A percentile record that is none stays none and is not filled with zeros.
  for (auto* p : {&s.capture_ms, &s.ocr_ms})
    if (*p) {
      at_most((*p)->n, kMaxCount);
      // Ten minutes in milliseconds. p50 and p95 share this limit, so capping cannot put p50 above
      // p95 if it was not so before.
      at_most<std::uint32_t>((*p)->p50, 600'000);
      at_most<std::uint32_t>((*p)->p95, 600'000);
    }
  clamp_cells(s.confidence_hist);
  clamp_cells(s.text_height_hist);
  clamp_cells(s.contrast_hist);
  // Only the counts are capped; cols and rows keep describing the same grid.
  if (s.text_heatmap) clamp_cells(s.text_heatmap->cells);
}

}  // namespace kavrel::client::telemetry
