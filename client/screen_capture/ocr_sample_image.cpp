#include "client/screen_capture/ocr_sample_image.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "client/screen_capture/geometry.h"
#include "core/ocr/sender_prefix.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::client::screen_capture::sample {

namespace {

float char_weight(char32_t cp) {
  if (text::is_white_space(cp)) return 0.3F;
  if ((cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
      (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xFF00 && cp <= 0xFFEF))
    return 1.0F;
  return 0.5F;
}

float text_width(std::string_view s) {
  float w = 0.0F;
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::decode_utf8_at(s, i);
    w += char_weight(c ? c->code_point : U'\uFFFD');
    i += c ? c->length : 1;
  }
  return w;
}

bool finite_quad(const ops::records::Quad& q) {
  return std::ranges::all_of(q, [](const auto& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); });
}

void paint_black(RgbImage& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  x1 = std::min(x1, image.width);
  y1 = std::min(y1, image.height);
  for (std::uint32_t r = y0; r < y1; ++r) {
    std::uint8_t* row = image.pixels.data() + (std::size_t{r} * image.width + x0) * 3;
    std::fill(row, row + std::size_t{x1 > x0 ? x1 - x0 : 0} * 3, std::uint8_t{0});
  }
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// libjpeg reports failures through a callback that must not return.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// The encoder's run. No object with a destructor lives in this frame between
// setjmp and a jump back to it.
bool write_jpeg(const RgbImage& image, unsigned char** out, unsigned long* size, JpegError& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 70, TRUE);  // the standard tables scaled to 60 %, baseline
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool has_pixels(const RgbImage& image) {
  return image.width > 0 && image.height > 0 && image.pixels.size() >= std::size_t{image.width} * image.height * 3;
}

}  // namespace

std::optional<std::pair<float, std::string>> speaker_span(std::string_view line) {
  auto prefix = ocr::sender_prefix::redaction_prefix(line);
  if (!prefix) return std::nullopt;
  const std::string rest(text::trim_white_space(line.substr(std::min(prefix->end, line.size()))));
  const std::string_view whole = text::trim_white_space(line);
  const float total = text_width(whole);
  if (whole.empty() || rest.empty() || total <= 0.0F) return std::pair{1.0F, rest};
  const float restw = text_width(rest);
  const float ratio = std::min(std::max(total - restw, 0.0F) / total * 1.2F + 0.06F, 1.0F);
  return std::pair{ratio, rest};
}

std::expected<void, std::string> redact_speakers(RgbImage& image, std::vector<TrackedLine>& lines) {
  for (TrackedLine& line : lines) {
    auto span = speaker_span(line.text);
    if (!span) continue;
    if (!line.quad || !finite_quad(*line.quad)) return std::unexpected(std::string("speaker line without geometry"));
    float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const auto& [x, y] : *line.quad) {
      min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    const float height = max_y - min_y;
    const float width = max_x - min_x;
    const float ratio = span->first;
    const float split = min_x + ratio * width;
    const double x0 = std::floor(std::max(min_x - 0.3F * height, 0.0F));
    const double x1 = std::ceil(std::min(split, static_cast<float>(image.width)));
    const double y0 = std::floor(std::max(min_y - 0.15F * height, 0.0F));
    const double y1 = std::ceil(std::min(max_y + 0.15F * height, static_cast<float>(image.height)));
    if (y0 < y1 && x0 < x1 && has_pixels(image))
      paint_black(image, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(std::max(x1, 0.0)),
                  static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(std::max(y1, 0.0)));
    if (ratio < 1.0F)
      line.quad = ops::records::Quad{{{split, min_y}, {max_x, min_y}, {max_x, max_y}, {split, max_y}}};
    else
      line.quad.reset();
    line.text = std::move(span->second);
    line.speaker_redacted = true;
  }
  return {};
}

std::expected<float, std::string> redact_window(RgbImage& image, const ScreenRect& clip, const ScreenRect& chat_region) {
  if (clip.width == 0 || clip.height == 0 || image.width == 0 || image.height == 0 || !has_pixels(image))
    return std::unexpected(std::string("empty thumbnail frame"));
  const double fx = static_cast<double>(image.width) / clip.width;
  const double fy = static_cast<double>(image.height) / clip.height;
  if (std::fabs(fx / fy - 1.0) > 0.02) return std::unexpected(std::string("thumbnail frame does not map onto the window"));
  auto both = geometry::intersect(chat_region, clip);
  if (!both) return 1.0F;
  const double left = both->x - static_cast<double>(clip.x), top = both->y - static_cast<double>(clip.y);
  auto clampw = [](double v, std::uint32_t hi) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(hi))); };
  const std::uint32_t x0 = clampw(std::floor(fx * left), image.width);
  const std::uint32_t x1 = clampw(std::ceil(fx * (left + both->width)), image.width);
  const std::uint32_t y0 = clampw(std::floor(fy * top), image.height);
  const std::uint32_t y1 = clampw(std::ceil(fy * (top + both->height)), image.height);
  paint_black(image, x0, x1, y0, y1);
  const double painted = double(x1 > x0 ? x1 - x0 : 0) * double(y1 > y0 ? y1 - y0 : 0);
  return static_cast<float>(1.0 - painted / (double(image.width) * image.height));
}

std::vector<SampleLine> sample_lines(std::span<const TrackedLine> lines, float scale) {
  std::vector<SampleLine> out;
  out.reserve(lines.size());
  for (const TrackedLine& l : lines) {
    SampleLine s;
    s.text = l.text;
    s.confidence = std::isfinite(l.confidence) ? l.confidence : 0.0F;
    if (l.quad && finite_quad(*l.quad)) {
      ops::records::Quad q = *l.quad;
      for (auto& p : q) p = {p[0] * scale, p[1] * scale};
      s.quad = q;
    }
    s.kept = !l.fate;
    if (l.fate) s.drop_reason = std::string(ops::to_word(*l.fate));
    s.speaker_redacted = l.speaker_redacted;
    out.push_back(std::move(s));
  }
  return out;
}

RgbImage downscale(const RgbImage& image, float factor) {
  if (factor >= 1.0F || !has_pixels(image)) return image;
  const auto side = [factor](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max<double>(std::round(double(n) * factor), 1.0));
  };
  const std::uint32_t w = side(image.width), h = side(image.height);
  if (w == image.width && h == image.height) return image;
  return frozen::scale_down(image, w, h);
}

std::expected<EncodedRegion, std::string> encode_region(const RgbImage& image) {
  float scale = std::min(static_cast<float>(kRegionMaxSide) / static_cast<float>(std::max({image.width, image.height, 1U})),
                         1.0F);
  for (int attempt = 0; attempt < 5; ++attempt, scale *= 0.8F) {
    const RgbImage scaled = downscale(image, scale);
    auto png = frozen::encode_png(scaled, frozen::PngEffort::Compact);
    if (!png) return std::unexpected(std::move(png.error()));
    if (png->size() <= kRegionMaxBytes)
      return EncodedRegion{std::move(*png), scaled.width, scaled.height,
                           static_cast<float>(scaled.width) / static_cast<float>(std::max(image.width, 1U))};
  }
  return std::unexpected(std::string("region image exceeds the upload limit"));
}

std::expected<EncodedThumbnail, std::string> encode_thumbnail(const RgbImage& image) {
  if (!has_pixels(image)) return std::unexpected(std::string("Invalid image size"));
  const float factor =
      std::min(static_cast<float>(kThumbnailMaxWidth) / static_cast<float>(std::max(image.width, 1U)), 0.25F);
  const RgbImage scaled = downscale(image, factor);
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = write_jpeg(scaled, &out, &size, err);
  EncodedThumbnail t;
  if (ok) t = EncodedThumbnail{std::vector<std::uint8_t>(out, out + size), scaled.width, scaled.height};
  std::free(out);
  if (!ok) return std::unexpected(std::string(err.text));
  return t;
}

NormRect normalize(const ScreenRect& r, const ScreenRect& ref) {
  const double w = std::max<double>(ref.width, 1.0);
  const double h = std::max<double>(ref.height, 1.0);
  return NormRect{round4(std::clamp((static_cast<double>(r.x) - ref.x) / w, 0.0, 1.0)),
                  round4(std::clamp((static_cast<double>(r.y) - ref.y) / h, 0.0, 1.0)),
                  round4(std::min(r.width / w, 1.0)), round4(std::min(r.height / h, 1.0))};
}

}  // namespace kavrel::client::screen_capture::sample
