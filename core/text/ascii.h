#pragma once
// ASCII-only lower-casing, for the fixed words of the system: language codes,
// preset, provider and model names. Bytes outside A-Z, UTF-8 ones included,
// stay as they are.

#include <string>
#include <string_view>

namespace kavrel::text {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kavrel::text
