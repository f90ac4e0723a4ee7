#pragma once
// Still pictures of the screen for the area selector: the frozen display
// image the user draws the OCR area on, the confirmed crop of a committed
// selection, the checks on a selected area, cropping, and the conversions and
// encodings around them (BGRA to RGB, PNG, PNG data URL, 480 x 270
// thumbnail). Pure computations that keep no state; callers run them on the
// blocking worker pool, never on an engine host call's own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/records/rgb_image.h"
#include "core/records/screen_rect.h"
#include "platform/screen/screen.h"

namespace kavrel::client::screen_capture {

using ops::OcrMonitor;
using records::ScreenRect;

// Rows top to bottom, each pixel red, green, blue; pixels.size() == width * height * 3.
using ::kavrel::records::RgbImage;

// A display frozen for selecting on: pixel (0, 0) of `image` is the top-left
// corner of `display.bounds`.
struct FrozenFrame {
  std::string selection_id;
  OcrMonitor display;
  std::vector<OcrMonitor> monitors;  // every display at freezing time, the all-displays entry included
  std::string data_url;              // PNG data URL of `image`, the selector's background
  std::optional<std::string> foreground_game;  // none for a snapshot selection
  std::shared_ptr<const RgbImage> image;
  bool snapshot = false;  // opened for a one-time snapshot rather than for the automatic area
};

// The cut of a committed selection, kept a short while for the area's text.
struct Confirmed {
  std::string selection_id;
  RgbImage crop;
  std::chrono::steady_clock::time_point confirmed_at;
  std::size_t monitor_index = 0;
  ScreenRect area;
  bool taken = false;

  // The frame's image cut to `area` (the image lies at the frozen display's
  // rectangle); none when the area cannot be cut from it.
  static std::optional<Confirmed> of(const FrozenFrame& frame, std::size_t monitor_index, const ScreenRect& area);
};

namespace frozen {

// The messages of the selection checks.
inline constexpr std::string_view kDisplayChanged = "Selection display changed";
inline constexpr std::string_view kOutsideDisplay = "Selection is outside the display";
inline constexpr std::string_view kOutsideCapture = "Selection is outside the captured screen";

// In this order: the commit names another display; the area breaks the
// capture size rule; the area is not wholly inside the display.
std::expected<void, std::string> check_selected_region(const OcrMonitor& display, std::size_t monitor_index,
                                                       const ScreenRect& area);

// `area` (screen pixels) cut out of `image`, which lies at `image_rect` on the
// screen. No minimum size: a 1 x 1 area is cut; an empty one, or one not
// wholly inside `image_rect`, is "Selection is outside the display"; one the
// image's pixels do not reach, "Selection is outside the captured screen".
std::expected<RgbImage, std::string> crop(const RgbImage& image, const ScreenRect& image_rect, const ScreenRect& area);

// Every whole group of 4 bytes (blue, green, red, alpha) becomes red, green,
// blue. None when width * height pixels are not all there (or their size
// overflows); trailing bytes beyond them are ignored.
std::optional<RgbImage> bgra_to_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bgra);

// An 8-bit RGB PNG, fast compression, no row filters. Error: the encoder's message.
// How hard the PNG writer works: the fast form the screen pickers show, or
// the default compression level with adaptive row filters for stored images.
enum class PngEffort : std::uint8_t { Fast, Compact };
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image,
                                                                 PngEffort effort = PngEffort::Fast);

// "data:image/png;base64," and the PNG in standard Base64.
std::expected<std::string, std::string> png_data_url(const RgbImage& image);

// The PNG data URL of the image scaled (area averaging) to fit 480 x 270 with
// its proportions kept; an image that fits already is used unchanged.
std::expected<std::string, std::string> thumbnail_data_url(const RgbImage& image);

// Freezes `display`: its rectangle (size rule first) read from `screen` with
// the application's windows (`exclusions`) blacked out, and the PNG data URL
// of the picture. Errors: the size rule's message, the screen's own message
// (no X server, the display gone, a refused read) or the encoder's.
std::expected<FrozenFrame, std::string> freeze(platform::screen::ScreenHost& screen, std::string selection_id,
                                               const OcrMonitor& display, std::vector<OcrMonitor> monitors,
                                               bool snapshot, std::optional<std::string> foreground_game,
                                               std::span<const ScreenRect> exclusions);

// One small picture of a display for the display chooser; its data URL is a
// thumbnail of at most 480 x 270.
using ops::ScreenPreview;

// A preview of every display but the all-displays entry, the application's
// windows blacked out. A display that cannot be read is left out and logged
// ("[SCREEN-CAPTURE] screen preview unavailable", its index and the error).
std::vector<ScreenPreview> screen_previews(platform::screen::ScreenHost& screen, std::span<const OcrMonitor> monitors,
                                           std::span<const ScreenRect> exclusions);

// The image reduced to exactly width x height by area averaging (each target
// pixel the mean of the source area it covers). Both sizes at least 1.
RgbImage scale_down(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace frozen

}  // namespace kavrel::client::screen_capture
