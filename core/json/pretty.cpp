/*
 * Re-indents JSON in one pass without parsing it, tracking only the depth and stepping over
 * strings so that braces and commas inside them are left alone.
 */
#include "core/json/pretty.h"

namespace kavrel::json {

std::string pretty(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // A string, escapes included, copied as it is.
        const std::size_t start = i++;
        while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
        out.append(in.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        // An empty container stays on one line. The test looks at the very next character, so a
        // blank between the braces would defeat it.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(c);
          out.push_back(in[++i]);
        } else {
          out.push_back(c);
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so that the closing brace lines up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':': out.append(": "); break;
      case ' ':
      case '\n':
      case '\t':
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kavrel::json
