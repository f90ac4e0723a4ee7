#pragma once
// ASCII-only lower-casing for language codes and preset names.

#include <string>
#include <string_view>

namespace kavrel::asr::stream {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kavrel::asr::stream
