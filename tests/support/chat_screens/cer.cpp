#include "tests/support/chat_screens/cer.h"

#include "core/text/edit_distance.h"

namespace kavrel::testing::chat_screens {
namespace {

// UTF-8 to code points; a stray byte stands for itself, so nothing is lost.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000 || c == 0xA0; }

// Full-width ASCII forms ("：", "，", "？") read as their ASCII twins: which of the two
// a reader gives beside Chinese text is no error a player would see.
char32_t fold_width(char32_t c) { return c >= 0xFF01 && c <= 0xFF5E ? c - 0xFEE0 : c; }

std::u32string squeeze(std::string_view s) {
  std::u32string out;
  for (char32_t c : decode(s)) {
    c = fold_width(c);
    if (is_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
    } else if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace

CharErrors char_errors(std::string_view expected, std::string_view got) {
  const std::u32string a = squeeze(expected);
  const std::u32string b = squeeze(got);
  return {text::edit_distance(a, b), a.size()};
}

CharErrors line_errors(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  };
  return char_errors(join(expected), join(got));
}

}  // namespace kavrel::testing::chat_screens
