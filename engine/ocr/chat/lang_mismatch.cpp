/*
 * Guesses which language a short screen text is in and judges chat lines by that guess. Script
 * checks and a list of English words answer first; a text of four or more letters that they leave
 * open goes to the CLD2 identifier, and its answer is kept in one process-wide cache behind a
 * mutex. classify_line sets the guess against the target language and the expected ones.
 * LangMismatchTracker works apart from this: it counts translation outcomes and returns a notice
 * at most once per object.
 */
#include "engine/ocr/chat/lang_mismatch.h"

// The identifier's header needs <cstdio> before it.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/text/white_space.h"
#include "engine/ocr/chat/chat_chars.h"

namespace kavrel::ocr {
namespace chat_language {
namespace {

namespace cc = chat_chars;

// U+00AA is the first alphabetic code point after ASCII, so the table lookup can be skipped below
// it without losing a letter.
bool is_letter(char32_t c) { return cc::is_ascii_letter(c) || (c >= 0xAA && cc::has_alphabetic(c)); }

bool is_kana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9F); }
// Jamo, compatibility jamo and whole syllables; a line of bare consonants such as U+314B typed
// twice therefore counts as Hangul too.
bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}
bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

cc::Chars letters_of(cc::CharsView chars) {
  cc::Chars out;
  std::copy_if(chars.begin(), chars.end(), std::back_inserter(out), is_letter);
  return out;
}

// Only the candidates are normalized here, so `base` must already have the form that base_code
// gives.
bool any_candidate_is(std::span<const std::string> candidates, std::string_view base) {
  return std::ranges::any_of(candidates, [&](const std::string& c) { return base_code(c) == base; });
}

// Whole-word chat replies that are English however short they are.
constexpr std::array<std::u32string_view, 17> kEnglishChatWords = {
    U"hi",    U"no",    U"ok",     U"go",       U"gg",    U"yes",   U"bye",      U"help",      U"okay",
    U"nice",  U"hello", U"ready",  U"sorry",    U"thanks", U"thankyou", U"goodgame", U"wellplayed"};

// The languages whose guesses are taken from the statistical identifier, by ISO 639-3 code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kDetectorCodes = {{
    {"nep", "ne"}, {"tha", "th"}, {"tur", "tr"}, {"ind", "id"}, {"swe", "sv"}, {"dan", "da"}, {"fin", "fi"},
    {"ces", "cs"}, {"ell", "el"}, {"heb", "he"}, {"hun", "hu"}, {"ron", "ro"}, {"hrv", "hr"}, {"bul", "bg"},
    {"srp", "sr"}, {"mkd", "mk"}, {"ben", "bn"}, {"guj", "gu"}, {"kan", "kn"}, {"mal", "ml"}, {"nob", "nb"},
}};

// The languages the fallback model chooses among.
constexpr std::array<std::string_view, 23> kModelLanguages = {"ar", "be", "zh", "nl", "en", "fr", "ka", "de",
                                                              "hi", "it", "ja", "ko", "mr", "fa", "pl", "pt",
                                                              "ru", "es", "ta", "te", "uk", "ur", "vi"};

// The identifier's ISO 639-3 name for the languages of kDetectorCodes.
std::string_view iso639_3_of(CLD2::Language lang) {
  // Any language not listed gives an empty name, which matches no entry of kDetectorCodes. English
  // at a share of 1.0 thus yields no hint and is left to the ranking in detect_language.
  switch (lang) {
    case CLD2::NEPALI: return "nep";
    case CLD2::THAI: return "tha";
    case CLD2::TURKISH: return "tur";
    case CLD2::INDONESIAN: return "ind";
    case CLD2::SWEDISH: return "swe";
    case CLD2::DANISH: return "dan";
    case CLD2::FINNISH: return "fin";
    case CLD2::CZECH: return "ces";
    case CLD2::GREEK: return "ell";
    case CLD2::HEBREW: return "heb";
    case CLD2::HUNGARIAN: return "hun";
    case CLD2::ROMANIAN: return "ron";
    case CLD2::CROATIAN: return "hrv";
    case CLD2::BULGARIAN: return "bul";
    case CLD2::SERBIAN: return "srp";
    case CLD2::MACEDONIAN: return "mkd";
    case CLD2::BENGALI: return "ben";
    case CLD2::GUJARATI: return "guj";
    case CLD2::KANNADA: return "kan";
    case CLD2::MALAYALAM: return "mal";
    case CLD2::NORWEGIAN: return "nob";
    default: return {};
  }
}

// The identifier's three best languages with the share of the text each covers (0 to 1).
// A result the identifier itself does not trust gives no language.
struct Identified {
  std::array<CLD2::Language, 3> languages{CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
  std::array<double, 3> shares{};
};

Identified identify(std::string_view text) {
  Identified out;
  // CLD2 takes the length as an int; a longer text is reported as unknown instead of being passed
  // with a narrowed length.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return out;
  std::array<int, 3> percent{};
  std::array<double, 3> scores{};
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  // `true` marks the input as plain text, so CLD2 does not treat angle brackets in a chat line as
  // markup.
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr, 0,
                                          out.languages.data(), percent.data(), scores.data(), nullptr,
                                          &text_bytes, &reliable, &valid_prefix);
  if (!reliable) {
    out.languages.fill(CLD2::UNKNOWN_LANGUAGE);
    return out;
  }
  for (std::size_t i = 0; i < 3; ++i) out.shares[i] = percent[i] / 100.0;
  return out;
}

// Limits both the cache key and the text given to the identifier, so texts that agree in their
// first 2048 characters share one entry.
constexpr std::size_t kCacheKeyChars = 2048;
constexpr std::size_t kCacheEntries = 512;

struct GuessCache {
  std::mutex m;
  // An empty value is a remembered "no guess", so an undecided text is not identified again while
  // its entry lasts.
  std::unordered_map<std::string, std::optional<std::string>> entries;
};

GuessCache& guess_cache() {
  static GuessCache cache;
  return cache;
}

std::optional<std::string> identifier_hint(std::string_view key) {
  const Identified id = identify(key);
  // Shares come from whole percentages: 91 passes and 90 does not.
  if (id.languages[0] == CLD2::UNKNOWN_LANGUAGE || !(id.shares[0] > 0.9)) return std::nullopt;
  return detector_code(iso639_3_of(id.languages[0]));
}

}  // namespace

std::string base_code(std::string_view code) {
  // " PT_br " becomes "pt-br" and then "pt"; a code without a separator is kept whole.
  std::string s(text::trim_white_space(code));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '_') c = '-';
  }
  if (s == "zh" || s.starts_with("zh-")) return "zh";
  return s.substr(0, s.find('-'));
}

std::optional<std::string> detector_code(std::string_view iso639_3) {
  for (const auto& [iso, code] : kDetectorCodes)
    if (iso == iso639_3) return std::string(code);
  return std::nullopt;
}

std::optional<std::string> detect_language(const std::optional<std::string>& hint, std::string_view text,
                                           std::size_t letters) {
  if (hint) return hint;
  const Identified id = identify(text);
  std::vector<std::pair<std::string, double>> ranked;
  for (std::size_t i = 0; i < 3; ++i) {
    if (id.languages[i] == CLD2::UNKNOWN_LANGUAGE || id.shares[i] <= 0.0) continue;
    std::string code = base_code(CLD2::LanguageCode(id.languages[i]));
    // A language outside the model's list is dropped and does not count as a rival. With Turkish
    // at 0.5 and German at 0.4, German is ranked alone against a runner-up of 0, and a text of 8
    // letters gives "de".
    if (std::ranges::find(kModelLanguages, code) == kModelLanguages.end()) continue;
    // Two readings of one language (Chinese in both scripts) count as one.
    if (auto same = std::ranges::find(ranked, code, &std::pair<std::string, double>::first); same != ranked.end())
      same->second += id.shares[i];
    else
      ranked.emplace_back(std::move(code), id.shares[i]);
  }
  if (ranked.empty()) return std::nullopt;
  // Merging can change the order: English 0.4 and Chinese 0.3 in each script become Chinese 0.6
  // ahead of English 0.4.
  std::ranges::sort(ranked, std::greater{}, &std::pair<std::string, double>::second);
  const double best = ranked[0].second;
  const double second = ranked.size() > 1 ? ranked[1].second : 0.0;
  // Fewer letters need a stronger lead. Shares of 0.55 and 0.35 are clear for 8 letters but not
  // for 7; 0.4 against 0.05 passes for 8 letters by its wide gap alone.
  const bool clear = letters > 7 ? (best >= 0.5 && best - second >= 0.15) || (best >= 0.35 && best - second >= 0.3)
                                 : best >= 0.7 && best - second >= 0.2;
  if (!clear) return std::nullopt;
  return ranked[0].first;
}

std::optional<std::string> guess_short_text_language(std::string_view text, std::span<const std::string> candidates) {
  const cc::Chars chars = cc::to_chars(text);
  const cc::Chars letters = letters_of(chars);
  if (letters.empty()) return std::nullopt;
  // Kana is tested before Han because Japanese mixes the two: one kana letter settles the text as
  // Japanese whatever Han stands beside it. Kana together with Hangul settles nothing and falls
  // through.
  const bool kana = std::ranges::any_of(letters, is_kana);
  const bool hangul = std::ranges::any_of(letters, is_hangul);
  if (kana && !hangul) return "ja";
  if (hangul && !kana) return "ko";
  if (std::ranges::any_of(letters, is_han)) {
    // Han beside other letters gives no guess, which is why classify_line tests for mixed text
    // before it asks for one.
    if (!std::ranges::all_of(letters, is_han)) return std::nullopt;
    if (any_candidate_is(candidates, "ja")) return std::nullopt;  // Han alone may be Japanese
    return "zh";
  }
  // Holds the letters only, lower-cased and run together, so "Thank you!" is compared as
  // "thankyou" while "no problem" matches nothing in the list.
  cc::Chars joined;
  for (const char32_t c : letters) cc::append_lower(joined, c);
  if (std::ranges::find(kEnglishChatWords, cc::CharsView(joined)) != kEnglishChatWords.end()) return "en";
  if (letters.size() < 4) return std::nullopt;

  // `candidates` is not part of the key. It matters only to the Han branch, which has returned by
  // now; a later step that used it would have to add it here.
  const std::string key = cc::to_utf8(cc::CharsView(chars).substr(0, kCacheKeyChars));
  GuessCache& cache = guess_cache();
  {
    // The lock is not held while the text is identified. Two threads may work on the same text at
    // once, and the second simply stores its result over the first.
    std::lock_guard lock(cache.m);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  }
  const std::optional<std::string> hint = letters.size() >= 8 ? identifier_hint(key) : std::nullopt;
  std::optional<std::string> result = detect_language(hint, key, letters.size());
  {
    std::lock_guard lock(cache.m);
    // A full cache is emptied as a whole; no order of use is kept.
    if (cache.entries.size() >= kCacheEntries) cache.entries.clear();
    cache.entries.insert_or_assign(key, result);
  }
  return result;
}

std::string guess_lines_language(std::span<const OcrLine> lines, std::span<const std::string> candidates) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i].text;
  }
  return guess_short_text_language(joined, candidates).value_or("auto");
}

// `base` is compared as it stands, so pass it through base_code first. Digits and punctuation are
// gone before the loop and do not spoil a mix.
bool is_mixed_han_latin(std::string_view text, std::string_view base) {
  if (base != "zh" && base != "en") return false;
  const cc::Chars letters = letters_of(cc::to_chars(text));
  bool han = false;
  bool latin = false;
  for (const char32_t c : letters) {
    if (is_han(c))
      han = true;
    else if (cc::is_ascii_letter(c))
      latin = true;
    else if (c < 0xC0 || c > 0x24F)
      return false;
  }
  return han && latin;
}

LineClass classify_line(std::string_view text, std::span<const std::string> candidates, std::string_view target) {
  const std::string target_base = base_code(target);
  // With Japanese expected, Han beside Latin letters may be Japanese, so the line goes on to the
  // guess.
  if (!target_base.empty() && !any_candidate_is(candidates, "ja") && is_mixed_han_latin(text, target_base))
    return LineClass::NativeMixed;
  const std::optional<std::string> guess = guess_short_text_language(text, candidates);
  if (!guess) return LineClass::Keep;
  // Tested before the candidates, so a line in the user's language is reported as such even when
  // that language is also expected on screen.
  if (!target_base.empty() && *guess == target_base) return LineClass::TargetLanguage;
  if (candidates.empty()) return LineClass::Keep;
  return any_candidate_is(candidates, *guess) ? LineClass::Keep : LineClass::OutsideCandidates;
}

// `text` must not be the text of one of `lines`, since it is cleared before they are read. Each
// line weighs the same whatever its length: 0.9 and 0.5 give 0.7.
void refresh_text(std::span<const OcrLine> lines, std::string& text, float& confidence) {
  text.clear();
  float sum = 0.0F;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i].text;
    sum += lines[i].confidence;
  }
  confidence = lines.empty() ? 0.0F : sum / static_cast<float>(lines.size());
}

}  // namespace chat_language

namespace lang_mismatch {

std::string primary_subtag(std::string_view code) {
  std::string out(code.substr(0, code.find_first_of("-_")));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace lang_mismatch

LangMismatchTracker::LangMismatchTracker(std::string native, std::string_view desktop) : native_(std::move(native)) {
  if (!text::is_blank(desktop)) desktop_ = std::string(desktop);
}

std::optional<MismatchNotice> LangMismatchTracker::observe(std::string_view outcome, std::string_view detected) {
  using lang_mismatch::primary_subtag;
  // After the notice, or after twelve counted outcomes, the counters stand still and no later call
  // returns a notice.
  if (fired_ || observed_ >= kCountedOutcomes) return std::nullopt;
  if (outcome == "ok") {
    ++observed_;
    // The outcome is counted even when the desktop language is unknown. Past this branch desktop_
    // holds a value, which the comparisons below rely on.
    if (!desktop_) return std::nullopt;
    if (primary_subtag(*desktop_) == primary_subtag(detected)) ++agreed_;
  } else if (outcome == "same_language") {
    ++observed_;
    ++same_language_;
    if (!desktop_) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (primary_subtag(*desktop_) == primary_subtag(native_)) return std::nullopt;
  // A single translated text found in the desktop language rules the notice out for good, as
  // agreed_ is not reset.
  if (observed_ < kMinimumOutcomes || agreed_ > 0) return std::nullopt;
  // At least 80 percent, in whole numbers: 5 of 6 gives 500 against 480 and fires, 4 of 6 gives
  // 400 and does not.
  if (std::uint64_t{100} * same_language_ < std::uint64_t{80} * observed_) return std::nullopt;
  fired_ = true;
  MismatchNotice notice;
  notice.desktop = *desktop_;
  notice.native = native_;
  // The notice names the native language here; the `detected` argument serves only the agreement
  // count above.
  notice.detected = native_;
  notice.observed = observed_;
  notice.same_language = same_language_;
  return notice;
}

}  // namespace kavrel::ocr
