#include "engine/hotword/post_corrector.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/text/utf8.h"
#include "engine/hotword/hotword_text.h"
#include "engine/hotword/manager.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::hotword {
namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


std::uint32_t gram_at(std::string_view s, std::size_t at) {
  std::uint32_t g;
  std::memcpy(&g, s.data() + at, 4);
  return g;
}

std::size_t gram_slot(std::uint32_t g) { return static_cast<std::size_t>((g * 0x9E3779B1u) >> 16); }

// The text lower-cased character by character, with the original byte offset of
// each lowered byte's character, so a match in the lowered text maps back to
// whole characters of the original (a character may change length when lowered).
struct Lowered {
  std::string text;
  // The 4-byte windows of the lowered text, hashed into a bit set: a source with a
  // window the text lacks cannot occur, so most mappings are passed over without a search.
  std::bitset<65536> grams;
  std::vector<std::size_t> origin;  // per byte of `text`: start of its source character
  std::vector<bool> starts;         // per byte of `text`: a source character's first lowered byte
};

Lowered lowered(std::string_view s) {
  Lowered out;
  out.text.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = text::decode_utf8_at(s, i);
    const std::size_t len = ch ? ch->length : 1;
    const std::string_view one = s.substr(i, len);
    std::string low;
    if (!ch) {
      low = std::string(one);
    } else if (ch->code_point < 0x80) {
      const char c = one[0];
      low = std::string(1, c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    } else {
      low = lower_case(one);
    }
    for (std::size_t k = 0; k < low.size(); ++k) {
      out.origin.push_back(i);
      out.starts.push_back(k == 0);
    }
    out.text += low;
    i += len;
  }
  for (std::size_t k = 0; k + 4 <= out.text.size(); ++k) out.grams.set(gram_slot(gram_at(out.text, k)));
  return out;
}

}  // namespace

void PostCorrector::rebuild() {
  mappings_.clear();
  if (!manager_) return;
  for (const auto& e : manager_->all_hotwords()) {
    if (!e.display_form || *e.display_form == e.phrase) continue;
    mappings_.push_back({lower_case(e.phrase), *e.display_form, e.languages});
  }
  std::ranges::stable_sort(mappings_, std::greater<>{}, [](const DisplayFormMapping& m) { return m.source.size(); });
  fingerprint_ = manager_->fingerprint();
}

bool PostCorrector::refresh() {
  if (!manager_ || manager_->fingerprint() == fingerprint_) return false;
  rebuild();
  return true;
}

std::pair<std::string, std::size_t> PostCorrector::correct(std::string_view text, std::string_view language) const {
  std::string current(text);
  std::size_t count = 0;
  if (current.empty() || mappings_.empty()) return {current, 0};
  std::optional<Lowered> low;
  for (const auto& m : mappings_) {
    if (m.source.empty()) continue;
    if (!m.languages.empty() && std::ranges::find(m.languages, language) == m.languages.end()) continue;
    if (!low) low = lowered(current);
    const std::string& c2 = low->text;
    if (m.source.size() > c2.size()) continue;
    if (m.source.size() >= 4) {
      const std::size_t n = m.source.size() - 4;
      const auto has = [&](std::size_t at) { return low->grams.test(gram_slot(gram_at(m.source, at))); };
      if (!has(0) || !has(n) || !has(n / 2)) continue;
    }
    std::string out;
    std::size_t copied = 0;  // in `current`
    bool changed = false;
    for (std::size_t p = 0; p + m.source.size() <= c2.size();) {
      p = c2.find(m.source, p);
      if (p == std::string::npos) break;
      const std::size_t q = p + m.source.size();
      // Whole characters only, then whole words of the original text.
      const bool aligned = low->starts[p] && (q == c2.size() || low->starts[q]);
      const std::size_t op = aligned ? low->origin[p] : 0;
      const std::size_t oq = aligned ? (q == c2.size() ? current.size() : low->origin[q]) : 0;
      const bool accepted = aligned && op >= copied && (op == 0 || !word_byte(current[op - 1])) &&
                            (oq >= current.size() || !word_byte(current[oq]));
      if (!accepted) {
        ++p;
        continue;
      }
      out.append(current, copied, op - copied);
      out += m.target;
      copied = oq;
      changed = true;
      p = q;
    }
    if (changed) {
      out.append(current, copied, std::string::npos);
      current = std::move(out);
      low.reset();
      ++count;
    }
  }
  return {current, count};
}

namespace post_corrector {
namespace {

bool is_mark(UChar32 c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x3099 && c <= 0x309A);
}

bool is_cjk(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_word(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return c >= 0xB2 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool ends_token(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || c == 0x27 || c == 0x60 || c == 0x2BC || c == 0x2019;
}

}  // namespace

std::vector<std::string> term_tokens(std::string_view input) {
  std::string simplified =
      zh_script::convert_han(std::string(input), zh_script::process_converters().to_simplified);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(simplified.data(), static_cast<int32_t>(simplified.size())));
  if (U_SUCCESS(status)) u = nfc->normalize(u, status);
  std::vector<std::string> tokens;
  icu::UnicodeString current;
  const auto flush = [&] {
    if (current.isEmpty()) return;
    std::string t;
    current.toUTF8String(t);
    tokens.push_back(std::move(t));
    current.remove();
  };
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (ends_token(c)) {
      flush();
    } else if (is_mark(c)) {
      continue;
    } else if (is_cjk(c)) {
      flush();
      current = icu::UnicodeString(c);
      flush();
    } else if (is_word(c)) {
      icu::UnicodeString one(c);
      UErrorCode st = U_ZERO_ERROR;
      icu::UnicodeString decomposed = nfd ? nfd->normalize(one, st) : one;
      if (U_FAILURE(st)) decomposed = one;
      icu::UnicodeString kept;
      for (int32_t k = 0; k < decomposed.length();) {
        const UChar32 d = decomposed.char32At(k);
        k += U16_LENGTH(d);
        if (!is_mark(d)) kept.append(d);
      }
      kept.toLower(icu::Locale::getRoot());
      current.append(kept);
    }
  }
  flush();
  return tokens;
}

std::optional<TermPairs> apply_term_mappings(const TermPairs& pairs, std::string_view text) {
  if (pairs.empty()) return std::nullopt;
  const std::vector<std::string> text_tokens = term_tokens(lower_case(text));
  TermPairs chosen;
  for (const auto& [source, target] : pairs) {
    const std::vector<std::string> s = term_tokens(lower_case(source));
    if (s.empty() || s.size() > text_tokens.size()) continue;
    if (std::ranges::search(text_tokens, s).begin() != text_tokens.end()) chosen.emplace(source, target);
  }
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

}  // namespace post_corrector
}  // namespace kavrel::hotword
