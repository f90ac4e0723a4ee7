#pragma once
// Base64 decoding, standard ("+/", optional "=" padding) or URL-safe ("-_",
// unpadded), in canonical form only: none on any other character, a length
// that cannot be Base64, or a tail whose unused bits are not zero. Encoding in
// the standard alphabet with "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::text {

enum class Base64Alphabet { standard, url_safe };

std::optional<std::string> decode_base64(std::string_view in, Base64Alphabet alphabet);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kavrel::text
