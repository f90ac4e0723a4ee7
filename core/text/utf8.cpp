/*
 * Converts text that may hold broken UTF-8 into valid UTF-8 or code points, and code points back
 * into UTF-8, with the header's sequence check deciding what counts as broken.
 */
#include "core/text/utf8.h"

namespace kavrel::text {

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    const std::size_t len = utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so what follows is judged afresh: E2 82 41 gives two U+FFFD and
      // then 'A'.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::u32string scalars_of(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto c = decode_utf8_at(s, i)) {
      out.push_back(c->code_point);
      i += c->length;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::string utf8_of(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const char32_t c : scalars) append_utf8(out, c);
  return out;
}

}  // namespace kavrel::text
