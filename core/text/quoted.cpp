/*
 * Writes a text between double quotes in one pass over its bytes, appending to the caller's
 * string. ASCII bytes go through a switch of escapes; for higher bytes utf8_sequence_length()
 * tells whole sequences, copied or escaped, from broken ones. quoted() runs the same pass into a
 * fresh string.
 */
#include "core/text/quoted.h"

#include "core/text/utf8.h"

namespace kavrel::text {

namespace {

void append_code_escape(std::string& out, unsigned cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u{");
  if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
  out.push_back(kHex[cp & 0x0F]);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(p + i, n - i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        // Skips one byte only, so a valid character right after the bad byte is still read.
        ++i;
      } else if (c == 0xC2 && p[i + 1] <= 0x9F) {  // U+0080..U+009F
        append_code_escape(out, p[i + 1]);
        i += len;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace kavrel::text
