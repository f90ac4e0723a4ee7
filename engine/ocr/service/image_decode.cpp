#include "engine/ocr/service/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace kavrel::ocr {
namespace {

bool is_png(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= sizeof kSig && std::memcmp(b.data(), kSig, sizeof kSig) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

std::expected<RgbBitmap, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(std::string(image.message));
  if (auto ok = image_bytes(image.width, image.height, 3); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  image.format = PNG_FORMAT_RGB;  // alpha is composed onto black, grey and palette expanded
  auto out = RgbBitmap::create(image.width, image.height);
  if (!out) {
    png_image_free(&image);
    return std::unexpected(out.error());
  }
  if (!png_image_finish_read(&image, nullptr, out->row(0), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void jpeg_quiet(j_common_ptr, int) {}

// The decoder reports errors by a long jump back into the helper that set it up; the two helpers
// hold no C++ object with a destructor.
struct JpegRead {
  jpeg_decompress_struct info;
  JpegErrors errors;
};

bool jpeg_begin(JpegRead& r, std::span<const std::uint8_t> bytes) {
  r.info.err = jpeg_std_error(&r.errors.mgr);
  r.errors.mgr.error_exit = jpeg_fail;
  r.errors.mgr.emit_message = jpeg_quiet;
  r.errors.message[0] = '\0';
  if (setjmp(r.errors.jump) != 0) return false;
  jpeg_create_decompress(&r.info);
  jpeg_mem_src(&r.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  r.info.out_color_space = JCS_RGB;
  return true;
}

bool jpeg_rows(JpegRead& r, std::uint8_t* pixels, std::size_t stride) {
  if (setjmp(r.errors.jump) != 0) return false;
  jpeg_start_decompress(&r.info);
  while (r.info.output_scanline < r.info.output_height) {
    JSAMPROW row = pixels + std::size_t{r.info.output_scanline} * stride;
    jpeg_read_scanlines(&r.info, &row, 1);
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

std::expected<RgbBitmap, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  JpegRead r;
  std::expected<RgbBitmap, std::string> out = std::unexpected(std::string());
  if (!jpeg_begin(r, bytes)) {
    out = std::unexpected(std::string(r.errors.message));
  } else if (auto ok = image_bytes(r.info.image_width, r.info.image_height, 3); !ok) {
    out = std::unexpected(ok.error());
  } else if ((out = RgbBitmap::create(r.info.image_width, r.info.image_height)) &&
             !jpeg_rows(r, out->row(0), std::size_t{out->width()} * 3)) {
    out = std::unexpected(std::string(r.errors.message));
  }
  jpeg_destroy_decompress(&r.info);
  return out;
}

}  // namespace

std::expected<RgbBitmap, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (is_png(bytes)) return decode_png(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  return std::unexpected(std::string("unrecognised image format"));
}

}  // namespace kavrel::ocr
