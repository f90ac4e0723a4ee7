#pragma once
// Small text helpers the operation handlers share.

#include <optional>
#include <string>

namespace kavrel::ops {

// " [detail]", to append a detail to a message; absent stays absent.
inline std::optional<std::string> bracketed_detail(const std::optional<std::string>& detail) {
  if (!detail) return std::nullopt;
  return " [" + *detail + "]";
}

// A copy with A-Z lower-cased; every other byte unchanged.
inline std::optional<std::string> lower_ascii_copy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = *text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty text becomes absent; anything else, white space included, is kept.
inline std::optional<std::string> non_empty_text(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace kavrel::ops
