#pragma once
// Decoding of encoded images (PNG and JPEG) into the engine's RGB bitmaps.
// The declared size is checked against the engine's image limits before any
// pixel buffer is allocated; alpha is dropped, grey and palette images are
// expanded to RGB.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/ocr/recognition/image.h"

namespace kavrel::ocr {

// Errors: "unrecognised image format", the size check's text, or the decoder's own text.
std::expected<RgbBitmap, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace kavrel::ocr
