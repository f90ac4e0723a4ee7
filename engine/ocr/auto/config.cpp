/*
 * Validates a configuration and derives the rectangles and names a run works with.
 * check_host_config covers the display described in the configuration, check_config the remaining
 * preferences, and capture_area fits the region into a display's bounds. all_displays_entry
 * extends a monitor list in place, while display_key and report_source only build strings. The
 * functions share no state, so the order in which a caller runs them decides which message appears
 * when several settings are wrong.
 */
#include "engine/ocr/auto/config.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace kavrel::auto_ocr {
namespace {

constexpr std::string_view kBadPreferences = "Invalid screen recognition preferences";

// Lengths are bytes, and the explicit ASCII ranges keep the result independent of the locale:
// "zh-Hans" passes, while "e" or a tag with an accented letter is refused.
bool language_tag_ok(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > 16) return false;
  for (const char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The fixed set avoids std::isspace, which depends on the locale and is undefined for negative
// char values such as UTF-8 bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty text counts as blank, which is how check_config refuses a missing target language.
bool blank(std::string_view text) {
  for (const char c : text)
    if (!is_space(c)) return false;
  return true;
}

// The shortest decimal form that reads back as the same double: "2" for 2.0, "1.5" for 1.5.
std::string shortest(double value) { return fmt::format("{}", value); }

}  // namespace

std::optional<std::string> check_config(const ops::AutoOcrConfig& config) {
  if (config.candidate_languages.size() > 5) return std::string(kBadPreferences);
  for (const auto& tag : config.candidate_languages)
    if (!language_tag_ok(tag)) return std::string(kBadPreferences);
  const float confidence = config.min_confidence;
  // NaN compares false with both bounds and would slip through without the isfinite test. The
  // bounds are float literals because 0.99F is slightly above the double 0.99, so a double bound
  // would refuse a confidence of exactly 0.99F.
  if (!std::isfinite(confidence) || confidence < 0.5F || confidence > 0.99F) return std::string(kBadPreferences);
  if (config.mode == ops::AutoOcrMode::Chat && config.output != ops::AutoOcrOutput::App)
    return "Game chat requires app output";
  if (config.interval_ms < 100 || config.interval_ms > 10000) return "OCR sampling interval must be 100\u201310000ms";
  if (blank(config.target_language) || config.target_language.size() > 32) return "Invalid OCR target language";
  return std::nullopt;
}

std::expected<ops::HostDisplay, std::string> check_host_config(const ops::AutoOcrConfig& config) {
  if (!config.display)
    return std::unexpected("config.display is required when the host captures the frames (frame_source: host)");
  const ops::HostDisplay& display = *config.display;
  if (display.index != config.monitor_index) return std::unexpected("config.display.index must equal config.monitorIndex");
  if (display.count < 1) return std::unexpected("config.display.count must be at least 1");
  // validate answers with a text when it refuses, so a filled optional means failure.
  if (auto refused = display.bounds.validate()) return std::unexpected(std::move(*refused));
  if (!std::isfinite(display.scale_factor) || display.scale_factor < 0.25 || display.scale_factor > 8.0)
    return std::unexpected("config.display.scale_factor must be between 0.25 and 8");
  return display;
}

std::expected<records::ScreenRect, std::string> capture_area(const records::ScreenRect& display,
                                                             const ops::AutoOcrConfig& config) {
  // The region uses the same coordinates as the display, not an offset into it: on a display
  // starting at x = 1920, a region at x = 100 is refused.
  const records::ScreenRect area = config.region.value_or(display);
  if (auto refused = area.validate()) return std::unexpected(std::move(*refused));
  // Widening comes before the addition because a signed 32-bit x plus an unsigned width would
  // wrap: -100 + 50 would become 4294967246. The edges are exclusive, so x = 1820 with width 100
  // just fits a 1920 pixel display at 0.
  const std::int64_t right = std::int64_t{area.x} + area.width;
  const std::int64_t bottom = std::int64_t{area.y} + area.height;
  const bool inside = area.x >= display.x && area.y >= display.y &&
                      right <= std::int64_t{display.x} + display.width &&
                      bottom <= std::int64_t{display.y} + display.height;
  if (!inside) return std::unexpected("OCR selection is outside the selected display; select it again");
  return area;
}

void all_displays_entry(std::vector<ops::OcrMonitor>& monitors) {
  if (monitors.size() < 2) return;
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = std::numeric_limits<std::int64_t>::max();
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  std::string name(kAllDisplays);
  bool first = true;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.bounds.x);
    top = std::min<std::int64_t>(top, m.bounds.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.bounds.x} + m.bounds.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.bounds.y} + m.bounds.height);
    if (!first) name += '|';
    first = false;
    // Entries are joined in list order, so a reordering changes the name as well as a new
    // position, size or scale.
    name += fmt::format("{}:ScreenRect {{ x: {}, y: {}, width: {}, height: {} }}:{}", m.name, m.bounds.x, m.bounds.y,
                        m.bounds.width, m.bounds.height, shortest(m.scale_factor));
  }
  // Displays spanning -1920 to 0 and 0 to 2560 give left = -1920 and width = 4480; gaps between
  // displays count as part of the union.
  const std::int64_t width = right - left;
  const std::int64_t height = bottom - top;
  constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // These range tests must stay ahead of the narrowing casts, which would otherwise silently
  // change the values.
  if (width < 0 || height < 0 || width > kMax32 || height > kMax32) return;
  if (left < std::numeric_limits<std::int32_t>::min() || top < std::numeric_limits<std::int32_t>::min()) return;
  const records::ScreenRect all{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (all.validate()) return;
  // The size is read before the entry is added, so the index equals the entry's own position: 2
  // after two displays.
  monitors.push_back(ops::OcrMonitor{monitors.size(), std::move(name), all, 1.0});
}

std::string display_key(const ops::HostDisplay& display) {
  if (display.all_displays) return fmt::format("{}host", kAllDisplays);
  return "host-display-" + std::to_string(display.index);
}

ReportSource report_source(std::string session_id, const ops::AutoOcrConfig& config) {
  return ReportSource{std::move(session_id), config.mode == ops::AutoOcrMode::Chat ? "chat" : "screen",
                      config.output == ops::AutoOcrOutput::App ? "app" : "popup"};
}

}  // namespace kavrel::auto_ocr
