#include "client/screen_capture/frozen.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "client/screen_capture/geometry.h"
#include "core/log/log.h"
#include "core/text/base64.h"

namespace kavrel::client::screen_capture {

namespace {

// What the PNG writer's callbacks reach: the bytes written so far and the
// encoder's error text.
struct PngSink {
  std::vector<std::uint8_t> bytes;
  char error[200] = {};
  std::jmp_buf jump;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void png_flush(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message != nullptr ? message : "PNG encoding failed");
  std::longjmp(sink->jump, 1);
}

void png_warn(png_structp, png_const_charp) {}

// The encoder's run. No object with a destructor lives in this frame between
// setjmp and a jump back to it.
bool write_png(const RgbImage& image, PngSink& sink, frozen::PngEffort effort) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof sink.error, "%s", "PNG encoder could not be created");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.error, sizeof sink.error, "%s", "PNG encoder could not be created");
    return false;
  }
  if (setjmp(sink.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  if (effort == frozen::PngEffort::Fast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  } else {
    png_set_compression_level(png, 6);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  }
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row_bytes = std::size_t{image.width} * 3;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    png_write_row(png, image.pixels.data() + row * row_bytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// For one axis of an area-averaging reduction: for every target index the
// first source index and the share of each source pixel it covers.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

Taps area_taps(std::uint32_t from, std::uint32_t to) {
  Taps taps;
  taps.first.resize(to);
  taps.weights.resize(to);
  const double step = static_cast<double>(from) / to;
  for (std::uint32_t d = 0; d < to; ++d) {
    const double lo = d * step;
    const double hi = std::min<double>((d + 1) * step, from);
    const auto s0 = static_cast<std::uint32_t>(std::floor(lo));
    const auto s1 = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(hi)), from);
    taps.first[d] = s0;
    const double span = hi - lo;
    for (std::uint32_t s = s0; s < std::max(s1, s0 + 1); ++s) {
      const double cover = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      taps.weights[d].push_back(static_cast<float>(std::max(cover, 0.0) / span));
    }
  }
  return taps;
}

bool has_pixels(const RgbImage& image) {
  return image.pixels.size() >= std::size_t{image.width} * image.height * 3;
}

}  // namespace

std::optional<Confirmed> Confirmed::of(const FrozenFrame& frame, std::size_t monitor_index, const ScreenRect& area) {
  if (!frame.image) return std::nullopt;
  auto cut = frozen::crop(*frame.image, frame.display.bounds, area);
  if (!cut) return std::nullopt;
  return Confirmed{frame.selection_id, std::move(*cut), std::chrono::steady_clock::now(), monitor_index, area, false};
}

namespace frozen {

std::expected<void, std::string> check_selected_region(const OcrMonitor& display, std::size_t monitor_index,
                                                       const ScreenRect& area) {
  if (monitor_index != display.index) return std::unexpected(std::string(kDisplayChanged));
  if (auto refused = area.validate()) return std::unexpected(std::move(*refused));
  if (!geometry::contains(display.bounds, area)) return std::unexpected(std::string(kOutsideDisplay));
  return {};
}

std::expected<RgbImage, std::string> crop(const RgbImage& image, const ScreenRect& image_rect, const ScreenRect& area) {
  if (area.width == 0 || area.height == 0 || !geometry::contains(image_rect, area))
    return std::unexpected(std::string(kOutsideDisplay));
  const std::int64_t x = std::int64_t{area.x} - image_rect.x;
  const std::int64_t y = std::int64_t{area.y} - image_rect.y;
  if (!has_pixels(image) || x + area.width > image.width || y + area.height > image.height)
    return std::unexpected(std::string(kOutsideCapture));
  RgbImage out{area.width, area.height, std::vector<std::uint8_t>(std::size_t{area.width} * area.height * 3)};
  const std::size_t row_bytes = std::size_t{area.width} * 3;
  const std::size_t src_stride = std::size_t{image.width} * 3;
  for (std::uint32_t row = 0; row < area.height; ++row) {
    std::memcpy(out.pixels.data() + row * row_bytes,
                image.pixels.data() + (static_cast<std::size_t>(y) + row) * src_stride + static_cast<std::size_t>(x) * 3,
                row_bytes);
  }
  return out;
}

std::optional<RgbImage> bgra_to_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bgra) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
  if (bgra.size() / 4 < pixels) return std::nullopt;
  RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(pixels) * 3)};
  for (std::size_t i = 0; i < pixels; ++i) {
    out.pixels[i * 3] = bgra[i * 4 + 2];
    out.pixels[i * 3 + 1] = bgra[i * 4 + 1];
    out.pixels[i * 3 + 2] = bgra[i * 4];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbImage& image, PngEffort effort) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("Invalid image size"));
  if (!has_pixels(image)) return std::unexpected(std::string("Image has fewer pixels than its size"));
  PngSink sink;
  sink.bytes.reserve(std::size_t{image.width} * image.height + 1024);
  if (!write_png(image, sink, effort)) return std::unexpected(std::string(sink.error));
  return std::move(sink.bytes);
}

std::expected<std::string, std::string> png_data_url(const RgbImage& image) {
  auto png = encode_png(image);
  if (!png) return std::unexpected(std::move(png.error()));
  return "data:image/png;base64," + text::encode_base64(*png);
}

RgbImage scale_down(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  const Taps across = area_taps(image.width, width);
  const Taps down = area_taps(image.height, height);
  // Rows first: image.height rows of `width` pixels.
  std::vector<float> rows(std::size_t{width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width * 3;
    float* dst = rows.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum[3] = {0, 0, 0};
      const std::uint32_t first = across.first[x];
      for (std::size_t k = 0; k < across.weights[x].size(); ++k) {
        const std::uint8_t* p = src + (std::size_t{first} + k) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += across.weights[x][k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = sum[c];
    }
  }
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  const std::size_t row_len = std::size_t{width} * 3;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0F);
    const std::uint32_t first = down.first[y];
    for (std::size_t k = 0; k < down.weights[y].size(); ++k) {
      const float w = down.weights[y][k];
      const float* src = rows.data() + (std::size_t{first} + k) * row_len;
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * row_len;
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return out;
}

std::expected<std::string, std::string> thumbnail_data_url(const RgbImage& image) {
  constexpr double kWidth = 480;
  constexpr double kHeight = 270;
  if (image.width <= kWidth && image.height <= kHeight) return png_data_url(image);
  if (!has_pixels(image)) return std::unexpected(std::string("Image has fewer pixels than its size"));
  const double s = std::min(kWidth / image.width, kHeight / image.height);
  const auto side = [s](std::uint32_t n) { return static_cast<std::uint32_t>(std::max(1.0, std::round(n * s))); };
  return png_data_url(scale_down(image, side(image.width), side(image.height)));
}

namespace {

// The rectangle read from the screen as an RGB image.
std::expected<RgbImage, std::string> read_rgb(platform::screen::ScreenHost& screen, const ScreenRect& rect,
                                              std::span<const ScreenRect> exclusions) {
  platform::screen::Frame frame;
  auto read = screen.capture(rect, platform::screen::PixelFormat::Rgb8, frame, exclusions);
  if (!read) return std::unexpected(std::move(read.error().message));
  const std::size_t row_bytes = std::size_t{rect.width} * 3;
  if (frame.stride != row_bytes || frame.pixels.size() < row_bytes * rect.height)
    return std::unexpected(std::string("The screen answered a picture of another size"));
  frame.pixels.resize(row_bytes * rect.height);
  return RgbImage{rect.width, rect.height, std::move(frame.pixels)};
}

}  // namespace

std::expected<FrozenFrame, std::string> freeze(platform::screen::ScreenHost& screen, std::string selection_id,
                                               const OcrMonitor& display, std::vector<OcrMonitor> monitors,
                                               bool snapshot, std::optional<std::string> foreground_game,
                                               std::span<const ScreenRect> exclusions) {
  if (auto refused = display.bounds.validate()) return std::unexpected(std::move(*refused));
  auto image = read_rgb(screen, display.bounds, exclusions);
  if (!image) return std::unexpected(std::move(image.error()));
  auto url = png_data_url(*image);
  if (!url) return std::unexpected(std::move(url.error()));
  FrozenFrame frame;
  frame.selection_id = std::move(selection_id);
  frame.display = display;
  frame.monitors = std::move(monitors);
  frame.data_url = std::move(*url);
  frame.foreground_game = std::move(foreground_game);
  frame.image = std::make_shared<const RgbImage>(std::move(*image));
  frame.snapshot = snapshot;
  return frame;
}

std::vector<ScreenPreview> screen_previews(platform::screen::ScreenHost& screen, std::span<const OcrMonitor> monitors,
                                           std::span<const ScreenRect> exclusions) {
  std::vector<ScreenPreview> out;
  for (const OcrMonitor& m : monitors) {
    if (geometry::is_all_displays(m)) continue;
    auto image = read_rgb(screen, m.bounds, exclusions);
    auto url = image ? thumbnail_data_url(*image) : std::unexpected(std::move(image.error()));
    if (!url) {
      log::warn("[SCREEN-CAPTURE] screen preview unavailable index={} error={}", m.index, url.error());
      continue;
    }
    out.push_back(ScreenPreview{m.index, std::move(*url)});
  }
  return out;
}

}  // namespace frozen

}  // namespace kavrel::client::screen_capture
