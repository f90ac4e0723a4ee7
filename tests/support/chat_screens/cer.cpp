/*
 * Scores recognised text against the drawn text by edits over code points, and counts apart from
 * that how many accented letters came through. Both scores first pass each side through squeeze,
 * which decodes UTF-8, folds full-width forms and collapses white space, so they rest on the same
 * characters. The line variants join their rows with newlines and hand over to the string
 * variants, so a row split or merged by the reader costs edits. Nothing is kept between calls.
 */
#include "tests/support/chat_screens/cer.h"

#include <algorithm>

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
    // The mask keeps the payload bits of the lead byte. "é" is C3 A9: length 2, C3 & 1F = 3, then
    // 3 << 6 | 29 = E9.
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
      // No space is stored at the start, after another space or after a line break; the next
      // branch takes away those before a break.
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

// The multiplication sign D7 and the division sign F7 lie inside the range but are no letters.
bool accented(char32_t c) { return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7; }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // Nothing is put before the first text, so empty lines ahead of it leave no newline.
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

AccentHits accent_hits(std::string_view expected, std::string_view got) {
  const std::u32string a = squeeze(expected);
  const std::u32string b = squeeze(got);
  AccentHits hits;
  for (char32_t c : a) hits.total += accented(c) ? 1 : 0;
  if (hits.total == 0) return hits;
  // Fewest edits from every prefix of a to every prefix of b, then one alignment walked back.
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)});
  // From the far corner back, a diagonal step wins ties, and only it can score. At j = 0 the
  // column holds i, so the walk goes up and never left.
  for (std::size_t i = n, j = m; i > 0;) {
    if (j > 0 && at(i, j) == at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1)) {
      hits.right += accented(a[i - 1]) && a[i - 1] == b[j - 1] ? 1 : 0;
      --i;
      --j;
    } else if (at(i, j) == at(i - 1, j) + 1) {
      --i;
    } else {
      --j;
    }
  }
  return hits;
}

AccentHits line_accent_hits(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  return accent_hits(join_lines(expected), join_lines(got));
}

CharErrors char_errors(std::string_view expected, std::string_view got) {
  const std::u32string a = squeeze(expected);
  const std::u32string b = squeeze(got);
  return {text::edit_distance(a, b), a.size()};
}

CharErrors line_errors(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  return char_errors(join_lines(expected), join_lines(got));
}

}  // namespace kavrel::testing::chat_screens
