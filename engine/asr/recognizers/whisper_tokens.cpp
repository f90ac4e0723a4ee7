#include "engine/asr/recognizers/whisper_tokens.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <limits>

#include "core/text/base64.h"

namespace kavrel::asr::whisper {
namespace {

enum class CharClass { letter, number, space, other };

CharClass class_of(UChar32 c) {
  if (c < 0) return CharClass::other;
  if (u_isalpha(c) != 0 || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return CharClass::letter;
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
      u_charType(c) == U_OTHER_NUMBER) {
    return CharClass::number;
  }
  if (u_isUWhiteSpace(c) != 0) return CharClass::space;
  return CharClass::other;
}

struct Char {
  std::size_t at, size;
  CharClass cls;
  UChar32 code;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> chars;
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    chars.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), class_of(c), c});
  }
  return chars;
}

// The GPT-2 pre-split: 's 't 're 've 'm 'll 'd, then an optional space before a
// run of letters, of numbers or of other symbols, then runs of white space
// (a space before a word stays with the word).
std::vector<std::string_view> pre_split(std::string_view text) {
  const std::vector<Char> chars = chars_of(text);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  auto piece = [&](std::size_t from, std::size_t to) {
    const std::size_t begin = chars[from].at;
    const std::size_t end = to < chars.size() ? chars[to].at : text.size();
    pieces.push_back(text.substr(begin, end - begin));
  };
  while (i < chars.size()) {
    if (chars[i].code == '\'') {
      bool matched = false;
      for (std::string_view suffix : {"s", "t", "re", "ve", "m", "ll", "d"}) {
        const std::size_t at = chars[i].at + 1;
        if (text.substr(at, suffix.size()) == suffix) {
          std::size_t j = i + 1 + suffix.size();
          piece(i, j);
          i = j;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    std::size_t j = i;
    if (chars[j].code == ' ' && j + 1 < chars.size() && chars[j + 1].cls != CharClass::space) ++j;
    const CharClass cls = chars[j].cls;
    if (cls == CharClass::space) {
      // White space: all of it but the last character when a word follows.
      std::size_t k = j;
      while (k < chars.size() && chars[k].cls == CharClass::space) ++k;
      if (k < chars.size() && k - j > 1) --k;
      piece(i, k);
      i = k;
      continue;
    }
    std::size_t k = j + 1;
    while (k < chars.size() && chars[k].cls == cls) ++k;
    piece(i, k);
    i = k;
  }
  return pieces;
}

// `text` without its invalid UTF-8 sequences.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Char& c : chars_of(text)) {
    if (c.code >= 0) out.append(text.substr(c.at, c.size));
  }
  return out;
}

}  // namespace

std::expected<Tokens, std::string> Tokens::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  Tokens tokens;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto space = line.rfind(' ');
    auto bad = [&] { return std::unexpected(path.string() + " line " + std::to_string(number) + " is not a token and an id"); };
    if (space == std::string::npos || space == 0) return bad();
    std::int64_t id = 0;
    const std::string_view digits = std::string_view{line}.substr(space + 1);
    if (digits.empty() || digits.size() > 9) return bad();
    for (const char ch : digits) {
      if (ch < '0' || ch > '9') return bad();
      id = id * 10 + (ch - '0');
    }
    const std::string_view symbol = std::string_view{line}.substr(0, space);
    // The vocabulary's one empty token is spelt "=".
    auto bytes = symbol == "=" ? std::optional<std::string>{std::string{}}
                               : text::decode_base64(symbol, text::Base64Alphabet::standard);
    if (!bytes) return bad();
    if (static_cast<std::size_t>(id) >= tokens.bytes_.size()) tokens.bytes_.resize(static_cast<std::size_t>(id) + 1);
    tokens.bytes_[static_cast<std::size_t>(id)] = *bytes;
    if (!bytes->empty()) tokens.ids_.try_emplace(std::move(*bytes), id);
  }
  if (tokens.bytes_.empty()) return std::unexpected(path.string() + " holds no tokens");
  return tokens;
}

std::string Tokens::decode(std::span<const std::int64_t> ids) const {
  std::string text;
  for (const std::int64_t id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < bytes_.size()) text += bytes_[static_cast<std::size_t>(id)];
  }
  return valid_utf8(text);
}

void Tokens::encode_piece(std::string_view piece, std::vector<std::int64_t>& out) const {
  if (const auto whole = ids_.find(std::string{piece}); whole != ids_.end()) {
    out.push_back(whole->second);
    return;
  }
  // Parts of the piece, one byte each to begin with; the adjacent pair whose
  // joined bytes have the lowest id is merged until no pair is a token.
  std::vector<std::string> parts;
  for (const char ch : piece) parts.emplace_back(1, ch);
  constexpr auto none = std::numeric_limits<std::int64_t>::max();
  while (parts.size() > 1) {
    std::int64_t best = none;
    std::size_t best_at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto it = ids_.find(parts[i] + parts[i + 1]);
      if (it != ids_.end() && it->second < best) best = it->second, best_at = i;
    }
    if (best == none) break;
    parts[best_at] += parts[best_at + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  for (const auto& part : parts) {
    // Every single byte is a token of a byte-level vocabulary; one that is not is left out.
    if (const auto it = ids_.find(part); it != ids_.end()) out.push_back(it->second);
  }
}

std::vector<std::int64_t> Tokens::encode(std::string_view text) const {
  std::vector<std::int64_t> out;
  for (const std::string_view piece : pre_split(text)) encode_piece(piece, out);
  return out;
}

}  // namespace kavrel::asr::whisper
