/*
 * Picks the cut by decoding up to max_chars characters with their byte ranges, then scanning them
 * backwards for a clause mark and, if that fails, for white space. Cuts are taken from those
 * ranges, so they do not fall inside a well-formed character. The language list also feeds
 * sat::threshold_for, so changing it moves that threshold too.
 */
#include "engine/asr/stream/text_break.h"

#include <array>
#include <vector>

#include "core/text/utf8.h"

namespace kavrel::asr::stream::text_break {
namespace {

// Neighbours are not looked at, so the point in "3.14" counts as a mark.
bool tb_is_clause_mark(char32_t c) noexcept {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case 0x0589: case 0x060C: case 0x061B: case 0x061F: case 0x0964: case 0x0965:
    case 0x1362: case 0x1363: case 0x1364: case 0x3001: case 0x3002:
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return c >= 0x055B && c <= 0x055E;
  }
}

bool tb_is_white_space(char32_t c) noexcept {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct TbChar {
  std::size_t start;
  std::size_t end;
  char32_t code_point;
};

}  // namespace

bool is_unspaced_language(std::string_view code) noexcept {
  static constexpr std::array<std::string_view, 7> kUnspaced{"zh", "ja", "th", "km", "lo", "my", "yue"};
  for (auto c : kUnspaced) {
    if (c == code) return true;
  }
  return false;
}

std::optional<std::size_t> find_break(std::string_view text, std::size_t max_chars,
                                      std::optional<std::string_view> language) {
  if (text.empty()) return std::nullopt;
  // The first max_chars characters; the text must hold at least that many.
  std::vector<TbChar> head;
  // A text has no more characters than bytes, so a huge max_chars reserves no more than that.
  head.reserve(std::min(max_chars, text.size()));
  std::size_t i = 0;
  while (head.size() < max_chars && i < text.size()) {
    auto decoded = text::decode_utf8_at(text, i);
    // An undecodable byte advances by one, so the loop cannot stall.
    std::size_t len = decoded ? decoded->length : 1;
    head.push_back(TbChar{i, i + len, decoded ? decoded->code_point : U'\uFFFD'});
    i += len;
  }
  if (head.size() < max_chars) return std::nullopt;
  const std::size_t limit = head.empty() ? 0 : head.back().end;

  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    if (tb_is_clause_mark(it->code_point)) return it->end;
  }
  if (language && is_unspaced_language(*language)) return limit;
  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    // The white space goes to the tail: "hello big world" with max_chars 11 is cut at byte 9,
    // leaving "hello big".
    if (tb_is_white_space(it->code_point)) return it->start;
  }
  if (limit == 0) return std::nullopt;
  return limit;
}

}  // namespace kavrel::asr::stream::text_break
