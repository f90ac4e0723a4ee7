#pragma once
// Base64 decoding, standard ("+/", optional "=" padding) or URL-safe ("-_",
// unpadded), in canonical form only: none on any other character, a length
// that cannot be Base64, or a tail whose unused bits are not zero.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::text {

enum class Base64Alphabet { standard, url_safe };

std::optional<std::string> decode_base64(std::string_view in, Base64Alphabet alphabet);

}  // namespace kavrel::text
