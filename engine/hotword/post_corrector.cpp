#include "engine/hotword/post_corrector.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/text/edit_distance.h"
#include "core/text/utf8.h"
#include "engine/hotword/hotword_text.h"
#include "engine/hotword/manager.h"
#include "engine/hotword/user_entry.h"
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

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
char ascii_lowered(char c) { return ascii_upper(c) ? char(c - 'A' + 'a') : c; }

// The phrase's lower-cased ASCII letters and digits and its number of words; none when the
// phrase holds anything but those, spaces, apostrophes, hyphens and full stops.
std::optional<std::pair<std::string, std::size_t>> term_key(std::string_view phrase) {
  std::string key;
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : phrase) {
    if (word_byte(c)) {
      key += ascii_lowered(c);
      if (!in_word) ++words;
      in_word = true;
    } else if (c == ' ') {
      in_word = false;
    } else if (c != '\'' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (key.size() < 2) return std::nullopt;
  return std::pair{std::move(key), words};
}

// A recognised word: a run of ASCII letters and digits, with apostrophes and hyphens between
// two of them; a run that touches a byte beyond ASCII is no word.
struct Word {
  std::size_t begin = 0, end = 0;
  std::string key;
  bool usable = true;
};

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!word_byte(text[i])) {
      ++i;
      continue;
    }
    Word w{i, i, {}, true};
    std::size_t j = i;
    while (j < text.size()) {
      if (word_byte(text[j])) {
        w.key += ascii_lowered(text[j]);
        ++j;
      } else if ((text[j] == '\'' || text[j] == '-') && j + 1 < text.size() && word_byte(text[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    w.end = j;
    const auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    w.usable = !(i > 0 && beyond_ascii(text[i - 1])) && !(j < text.size() && beyond_ascii(text[j]));
    out.push_back(std::move(w));
    i = j;
  }
  return out;
}

// The letters a close spelling may get wrong: none below six, so short words are only
// corrected when their letters are the term's.
std::size_t spelling_slack(std::size_t length) {
  if (length < 6) return 0;
  if (length < 8) return 1;
  if (length < 12) return 2;
  return 3;
}

// Whether `key` (the joined letters of some recognised words) is a near-miss of the term, and
// how many letters it gets wrong.
std::optional<std::size_t> near_miss(const VocabularyTerm& term, std::string_view key) {
  if (key == term.key) return 0;
  const std::size_t length = term.key.size();
  if (spelling_slack(length) == 0) return std::nullopt;
  // The term with an ending ("Valorants") is another word, not a miss.
  if (key.starts_with(term.key)) return std::nullopt;
  if (key.size() * 2 < length || key.size() > length * 2) return std::nullopt;
  // Numbers are not misheard letters: "overwatch" is no miss of "Overwatch 2".
  const auto digits = [](std::string_view k) {
    std::string d;
    for (const char c : k)
      if (c >= '0' && c <= '9') d += c;
    return d;
  };
  if (digits(key) != digits(term.key)) return std::nullopt;
  const std::size_t distance = text::edit_distance(key, term.key);
  if (distance <= spelling_slack(length)) return distance;
  // Heard by sound: the same consonants in the same order, spelt with other vowels.
  if (term.outline.size() >= 4 && key.front() == term.key.front() && distance * 2 <= length &&
      post_corrector::sound_outline(key) == term.outline)
    return distance;
  return std::nullopt;
}

}  // namespace

void PostCorrector::rebuild() {
  mappings_.clear();
  terms_.clear();
  if (!manager_) return;
  for (const auto& e : manager_->all_hotwords()) {
    if (e.display_form && *e.display_form != e.phrase) mappings_.push_back({lower_case(e.phrase), *e.display_form, e.languages});
    const std::string& target = e.display_form ? *e.display_form : e.phrase;
    if (!from_user_vocabulary(e) && std::ranges::none_of(target, ascii_upper)) continue;
    auto key = term_key(e.phrase);
    if (!key) continue;
    // A display form that is more than the phrase re-spelt ("NYC", "York!") is left to the mappings.
    if (e.display_form) {
      const auto shown = term_key(*e.display_form);
      if (!shown || shown->first != key->first) continue;
    }
    VocabularyTerm term{key->first, post_corrector::sound_outline(key->first), target, key->second, e.languages};
    // One term per key: the later entry (the player's vocabulary comes last) wins.
    if (auto same = std::ranges::find(terms_, term.key, &VocabularyTerm::key); same != terms_.end())
      *same = std::move(term);
    else
      terms_.push_back(std::move(term));
  }
  std::ranges::stable_sort(mappings_, std::greater<>{}, [](const DisplayFormMapping& m) { return m.source.size(); });
  fingerprint_ = manager_->fingerprint();
}

std::size_t PostCorrector::correct_near_misses(std::string& text, std::string_view language) const {
  std::vector<const VocabularyTerm*> terms;
  std::size_t widest = 1;
  for (const auto& t : terms_) {
    if (!t.languages.empty() && std::ranges::find(t.languages, language) == t.languages.end()) continue;
    terms.push_back(&t);
    // A term may be heard split into up to two words more than it has.
    if (t.key.size() >= 4) widest = std::max(widest, std::min<std::size_t>(t.words + 2, 4));
  }
  if (terms.empty()) return 0;
  const std::vector<Word> words = words_of(text);
  // Words i and i + 1 may be read as one when only spaces lie between them.
  const auto joinable = [&](std::size_t i) {
    return std::ranges::all_of(std::string_view(text).substr(words[i].end, words[i + 1].begin - words[i].end),
                               [](char c) { return c == ' '; });
  };
  std::string out;
  std::size_t copied = 0;
  std::vector<const VocabularyTerm*> changed;
  for (std::size_t i = 0; i < words.size();) {
    struct Best {
      const VocabularyTerm* term = nullptr;
      std::size_t count = 0;
      double miss = 0;
    } best;
    std::string key;
    for (std::size_t n = 1; n <= widest && i + n <= words.size(); ++n) {
      const Word& last = words[i + n - 1];
      if (!last.usable || (n > 1 && !joinable(i + n - 2))) break;
      key += last.key;
      for (const VocabularyTerm* t : terms) {
        if (n > 1 && (t->key.size() < 4 || n > t->words + 2)) continue;
        const auto distance = near_miss(*t, key);
        if (!distance) continue;
        const double miss = static_cast<double>(*distance) / static_cast<double>(t->key.size());
        if (!best.term || miss < best.miss) best = {t, n, miss};
      }
    }
    if (!best.term) {
      ++i;
      continue;
    }
    const std::size_t begin = words[i].begin, end = words[i + best.count - 1].end;
    std::string target = best.term->target;
    // A term written in lower case keeps the capital a sentence gives its first word.
    if (ascii_upper(text[begin]) && !target.empty() && target[0] >= 'a' && target[0] <= 'z') target[0] = char(target[0] - 'a' + 'A');
    if (std::string_view(text).substr(begin, end - begin) != target) {
      out.append(text, copied, begin - copied);
      out += target;
      copied = end;
      if (std::ranges::find(changed, best.term) == changed.end()) changed.push_back(best.term);
    }
    i += best.count;
  }
  if (changed.empty()) return 0;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return changed.size();
}

bool PostCorrector::refresh() {
  if (!manager_ || manager_->fingerprint() == fingerprint_) return false;
  rebuild();
  return true;
}

std::pair<std::string, std::size_t> PostCorrector::correct(std::string_view text, std::string_view language) const {
  std::string current(text);
  std::size_t count = 0;
  if (current.empty() || (mappings_.empty() && terms_.empty())) return {current, 0};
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
  count += correct_near_misses(current, language);
  return {current, count};
}

namespace post_corrector {

std::string sound_outline(std::string_view key) {
  std::string merged;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const char next = i + 1 < key.size() ? key[i + 1] : '\0';
    if ((c == 'p' && next == 'h') || ((c == 's' || c == 'c') && next == 'h') || (c == 'c' && next == 'k')) {
      merged += c == 'p' ? 'f' : c == 'c' && next == 'k' ? 'k' : 'x';
      ++i;
    } else if (c == 'c' || c == 'q') {
      merged += 'k';
    } else if (c == 'z') {
      merged += 's';
    } else {
      merged += c;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const char c = merged[i];
    if (i > 0 && std::string_view("aeiouyhw").find(c) != std::string_view::npos) continue;
    if (!out.empty() && out.back() == c) continue;
    out += c;
  }
  return out;
}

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
