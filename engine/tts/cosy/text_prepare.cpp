/*
 * Rewrites text into words that can be spoken and cuts it into pieces, and looks up built-in voice
 * prompts. The public functions take and return UTF-8, while the helpers work on decoded char32_t
 * strings so that an index always means a whole character. On the main path, prepare_sentences
 * runs normalize32 and hands the result to split_sentences, which builds sentences, then chunks,
 * then pieces. One test, whether the text holds an ideograph, picks the rules in both stages.
 * split_in_two works apart from that path on a piece it is given, and the only shared data are
 * constant tables.
 */
#include "engine/tts/cosy/text_prepare.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/lang/language_codes.h"
#include "core/text/utf8.h"

namespace kavrel::tts::cosy::text {
namespace {

// The leading speech tokens of the prompt recordings; the full lists are speech
// tokens of the voice model's own recordings of the prompt texts.
constexpr std::array<std::uint16_t, 5> kZhTokens = {2948, 4218, 4137, 4218, 4137};
constexpr std::array<std::uint16_t, 5> kEnTokens = {2085, 315, 722, 1455, 2891};
constexpr std::array<std::uint16_t, 5> kJaTokens = {949, 4056, 4299, 4056, 2112};
constexpr std::array<std::uint16_t, 5> kKoTokens = {1597, 1947, 5916, 5835, 5838};
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The entries hold views into string literals and namespace-level arrays, which live as long as
// the program. A copied BuiltinPrompt therefore stays valid without owning anything.
const std::array<BuiltinPrompt, 4>& prompts() {
  static const std::array<BuiltinPrompt, 4> table = {{
      {"zh", "今天天气不错，我们下午一起出去走走吧。", kZhTokens, 96, kNoLimit, 0},
      {"en", "The weather is nice today, so let's go for a walk this afternoon.", kEnTokens, 71, kNoLimit, 0},
      {"ja", "今日は天気がいいので、午後は一緒に散歩に行きましょう。", kJaTokens, 101, kNoLimit, 5},
      {"ko", "오늘은 날씨가 좋으니까 오후에 같이 산책하러 가요.", kKoTokens, 113, kNoLimit, 0},
  }};
  return table;
}

constexpr std::array<std::string_view, 20> kOnes = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries stay blank because numbers below 20 are taken
// whole from kOnes.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<std::u32string_view, 10> kZhDigits = {U"零", U"一", U"二", U"三", U"四",
                                                           U"五", U"六", U"七", U"八", U"九"};

// Kana and Hangul lie outside this range. A Japanese text gets the ideograph rules only if it
// holds at least one kanji from the block, and a purely Korean text gets the other rules.
bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
// Ideographs have the Alphabetic property, so they count as letters here, and so does kana. That
// lets split_in_two find cuts in Chinese text as well as in spaced scripts.
bool is_letter_or_digit(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// White space and punctuation: what a piece needs more than to be spoken.
bool is_unspeakable(char32_t c) {
  if (is_white(c)) return true;
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases. The neighbours stay
  // outside it: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above
  // 'z'.
  if (c < 0x80) return c >= 0x21 && c <= 0x7E && !(is_ascii_digit(c) || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z'));
  if (c >= 0x2000 && c <= 0x206F) return true;  // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return true;  // CJK symbols and punctuation, the ideographic space
  // Full-width punctuation.
  return (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65);
}

// The byte count is an upper limit for the number of characters, so the reserve is enough for any
// input. A malformed byte advances by one only, so decoding picks up again at the next well-formed
// sequence.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto ch = kavrel::text::decode_utf8_at(s, i)) {
      out.push_back(ch->code_point);
      i += ch->length;
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) kavrel::text::append_utf8(out, c);
  return out;
}

bool has_ideograph(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_ideograph); }

// Scans left to right without overlaps and never rescans what it inserted. `from` must not be
// empty: an empty match would not advance the index and the loop would not end.
std::u32string replace_all(std::u32string_view s, std::u32string_view from, std::u32string_view to) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Takes each run to its end before spelling it, because the wording depends on the run's length
// and first digit. It passes only non-empty runs of ASCII digits, as spell_number needs.
std::u32string spell_runs(std::u32string_view s, bool chinese) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (!is_ascii_digit(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::string run;
    while (i < s.size() && is_ascii_digit(s[i])) run.push_back(static_cast<char>(s[i++]));
    out += decode(spell_number(run, chinese));
  }
  return out;
}

std::u32string trim(std::u32string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_white(s[b])) ++b;
  while (e > b && is_white(s[e - 1])) --e;
  return std::u32string{s.substr(b, e - b)};
}

// Splits at commas and joins again, leaving out a comma when the clauses on both sides are the
// same 1 to 4 ideographs. Each comma is judged on its own, so 好，好，好 becomes 好好好.
std::u32string merge_clauses(std::u32string_view s) {
  const auto is_comma = [](char32_t c) { return c == U',' || c == U'、' || c == U'，'; };
  // The text is a view into the argument, so a clause is good only while that string is unchanged.
  // The last clause has no comma, which keeps the rejoining loop from adding one at the end.
  struct Clause {
    std::u32string_view text;
    std::optional<char32_t> comma;
  };
  std::vector<Clause> clauses;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_comma(s[i])) {
      clauses.push_back({s.substr(start, i - start), s[i]});
      start = i + 1;
    }
  }
  // Pushed even when empty, so a comma at the very end still has a following clause to be compared
  // with and is kept in the output.
  clauses.push_back({s.substr(start), std::nullopt});
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    out += clauses[i].text;
    if (!clauses[i].comma) continue;
    const auto& text = clauses[i].text;
    const bool repeated = i + 1 < clauses.size() && clauses[i + 1].text == text && !text.empty() &&
                          text.size() < 5 && std::all_of(text.begin(), text.end(), is_ideograph);
    if (!repeated) out.push_back(*clauses[i].comma);
  }
  return out;
}

std::u32string normalize32(std::u32string_view input) {
  std::u32string t = trim(input);
  if (t.empty()) return t;
  // Without ideographs only the trimming and the English spelling apply. Spaces, line breaks and
  // punctuation inside the text stay as they are.
  if (!has_ideograph(t)) return spell_runs(t, false);
  std::erase(t, U'\n');
  {
    // A space stays only between two ASCII characters that are not spaces, as they stood before.
    const auto ascii_word = [](char32_t c) { return c < 0x80 && c != U' '; };
    std::u32string kept;
    kept.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      // A space beside an ideograph goes, one between two ASCII words stays: "用 AI tools 写"
      // becomes "用AI tools写".
      if (t[i] == U' ' && !(i > 0 && i + 1 < t.size() && ascii_word(t[i - 1]) && ascii_word(t[i + 1]))) continue;
      kept.push_back(t[i]);
    }
    t = std::move(kept);
  }
  // Each replacement reads t through a view and builds a separate string, so t is overwritten only
  // once the result is complete.
  t = replace_all(t, U"²", U"平方");
  t = replace_all(t, U"³", U"立方");
  std::replace(t.begin(), t.end(), U'.', U'。');
  t = replace_all(t, U" - ", U"，");
  // Only the bracket characters go; the words inside them stay and are spoken.
  std::erase_if(t, [](char32_t c) { return c == U'（' || c == U'）' || c == U'【' || c == U'】' || c == U'`'; });
  // Must come after the space pass above, which would remove this new space again between
  // ideographs.
  t = replace_all(t, U"——", U" ");
  t = spell_runs(t, true);
  t = merge_clauses(t);
  bool removed = false;
  // Strips the whole run of commas at the end and closes with one full stop, so "你好，，" becomes
  // "你好。". Text that did not end in a comma gets no mark here; split_sentences adds one if needed.
  while (!t.empty() && (t.back() == U',' || t.back() == U'，' || t.back() == U'、')) {
    t.pop_back();
    removed = true;
  }
  if (removed) t.push_back(U'。');
  return t;
}

// Takes 1 to 4 digits without a leading zero; kUnits has no entry for a fifth place. "205" gives
// 两百零五, "12" gives 十二 and "112" gives 一百一十二.
std::u32string spell_chinese(std::string_view d) {
  std::u32string out;
  if (d == "0") return std::u32string{kZhDigits[0]};
  const std::size_t len = d.size();
  static constexpr std::array<std::u32string_view, 4> kUnits = {U"", U"十", U"百", U"千"};
  bool zero_passed = false;
  for (std::size_t i = 0; i < len; ++i) {
    const int digit = d[i] - '0';
    const std::size_t place = len - 1 - i;
    // A zero is only remembered here and written when a later digit is not zero. So 1005 has a
    // single 零 (一千零五), and the trailing zeros of 2000 leave just 两千.
    if (digit == 0) {
      zero_passed = true;
      continue;
    }
    if (zero_passed && !out.empty()) out += kZhDigits[0];
    zero_passed = false;
    // 2 is read 两 before 百 and 千 but stays 二 in the tens and ones, so "222" gives 两百二十二.
    if (place >= 2 && digit == 2) {
      out += U"两";
    } else if (!(len == 2 && place == 1 && digit == 1)) {
      out += kZhDigits[static_cast<std::size_t>(digit)];
    }
    out += kUnits[place];
  }
  return out;
}

}  // namespace

// Copies everything and widens the 16-bit tokens to 32 bits, so the result owns its data.
VoicePrompt BuiltinPrompt::to_voice_prompt() const {
  return VoicePrompt{std::string{text}, std::vector<std::uint32_t>(tokens.begin(), tokens.end()), std::string{code}};
}

// The flag is returned even when no prompt is found. "en-US" and "EN_gb" both look up "en", while
// "fr" gives no prompt and false.
std::pair<std::optional<BuiltinPrompt>, bool> builtin_prompt(std::string_view code) {
  const bool chinese = lang::script_of_code(code).has_value();
  std::string base;
  if (chinese) {
    base = "zh";
  } else {
    for (const char c : code.substr(0, code.find_first_of("_-"))) {
      base.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  for (const auto& prompt : prompts()) {
    if (prompt.code == base) return {prompt, chinese};
  }
  return {std::nullopt, chinese};
}

std::string normalize(std::string_view text) { return encode(normalize32(decode(text))); }

std::string spell_digit_runs(std::string_view text, bool chinese) { return encode(spell_runs(decode(text), chinese)); }

// Every character must be an ASCII digit, because it is turned into a table index unchecked. In
// Chinese "2024" gives 两千零二十四 but "10086" gives 一零零八六; in English "007" gives "zero zero seven".
std::string spell_number(std::string_view digits, bool chinese) {
  if (digits.empty()) return {};
  const bool leading_zero = digits.size() > 1 && digits.front() == '0';
  if (chinese) {
    if (digits.size() <= 4 && !leading_zero) return encode(spell_chinese(digits));
    std::u32string out;
    for (const char c : digits) out += kZhDigits[static_cast<std::size_t>(c - '0')];
    return encode(out);
  }
  // The largest scale word is billion and each group is taken modulo 1000, so a thirteenth digit
  // would be lost. Longer runs are read digit by digit instead.
  if (digits.size() > 12 || leading_zero) {
    std::string out;
    for (const char c : digits) {
      if (!out.empty()) out.push_back(' ');
      out += kOnes[static_cast<std::size_t>(c - '0')];
    }
    return out;
  }
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value == 0) return std::string{kOnes[0]};
  struct Scale {
    std::uint64_t size;
    std::string_view word;
  };
  static constexpr std::array<Scale, 3> kScales = {{{1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}}};
  // Groups of zero are left out. 1234567 gives 0 billions, 1 million, 234 thousands and a rest of
  // 567: "one million, two hundred and thirty-four thousand, five hundred and sixty-seven".
  std::vector<std::string> groups;
  for (const auto& scale : kScales) {
    const auto count = static_cast<unsigned>(value / scale.size % 1000);
    if (count != 0) groups.push_back(en_under_thousand(count) + " " + std::string{scale.word});
  }
  if (const auto rest = static_cast<unsigned>(value % 1000); rest != 0) groups.push_back(en_under_thousand(rest));
  std::string out;
  for (const auto& group : groups) {
    if (!out.empty()) out += ", ";
    out += group;
  }
  return out;
}

std::string en_under_thousand(unsigned n) {
  if (n == 0 || n > 999) return {};
  std::vector<std::string> parts;
  if (n >= 100) {
    parts.push_back(std::string{kOnes[n / 100]} + " hundred");
    if (n % 100 != 0) parts.emplace_back("and");
  }
  const unsigned r = n % 100;
  // Skips the last part for whole hundreds, so 300 is "three hundred" and not "three hundred
  // zero".
  if (n < 100 || r != 0) {
    if (r >= 20) {
      std::string word{kTens[r / 10]};
      if (r % 10 != 0) word += "-" + std::string{kOnes[r % 10]};
      parts.push_back(std::move(word));
    } else {
      parts.emplace_back(kOnes[r]);
    }
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back(' ');
    out += part;
  }
  return out;
}

std::string merge_repeated_clauses(std::string_view text) { return encode(merge_clauses(decode(text))); }

std::vector<std::string> split_sentences(std::string_view input, bool cjk, const LengthMeasure& caller_measure) {
  const std::u32string_view marks = cjk ? U"。？！；：、.?!;" : U".?!;:";
  const std::size_t limit = cjk ? 30 : 24;
  const std::size_t flush = cjk ? 20 : 16;
  const std::size_t tail = cjk ? 10 : 8;
  // With cjk set the caller's measure is never called. Otherwise an empty function falls back to
  // counting characters, so a caller may pass none.
  const auto measure = [&](const std::u32string& s) -> std::size_t {
    if (cjk) return s.size();
    return caller_measure ? caller_measure(encode(s)) : s.size();
  };
  const auto is_mark = [&](char32_t c) { return marks.find(c) != std::u32string_view::npos; };

  std::u32string text = decode(input);
  // Ensures that the loop below closes the last sentence. If the text ends in a quote, as in
  // `Hi."`, the added mark comes right after a cut and is dropped again.
  if (text.empty() || !is_mark(text.back())) text.push_back(cjk ? U'。' : U'.');

  // Sentences end at a mark; a mark right after a cut is dropped; a closing quote
  // after a mark joins the sentence before it.
  std::vector<std::u32string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_mark(text[i])) continue;
    // Fails for a mark that directly follows a cut or opens the text, so "Wait..." yields one
    // sentence, "Wait.".
    if (i > start) sentences.emplace_back(text.substr(start, i + 1 - start));
    start = i + 1;
    if (i + 1 < text.size() && (text[i + 1] == U'”' || text[i + 1] == U'"')) {
      if (!sentences.empty()) sentences.back().push_back(text[i + 1]);
      ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) sentences.emplace_back(text.substr(start));

  // Sentences to chunks.
  std::vector<std::u32string> chunks;
  std::u32string current;
  for (const auto& sentence : sentences) {
    // Closes a chunk only if it is already past the flush size, to avoid very short chunks. With
    // ideographs, 22 characters plus 12 are split, but 18 plus 20 are joined into 38 and left for
    // the comma pass.
    if (measure(current + sentence) > limit && measure(current) > flush) {
      chunks.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before being filled again.
      current.clear();
    }
    current += sentence;
  }
  if (!current.empty()) {
    // A short remainder joins the previous chunk even if that takes it over the limit. As the only
    // chunk, it stands alone.
    if (!chunks.empty() && measure(current) < tail) {
      chunks.back() += current;
    } else {
      chunks.push_back(std::move(current));
    }
  }

  // Chunks to pieces: a long chunk is cut into clauses after its commas.
  std::vector<std::u32string> pieces;
  for (const auto& chunk : chunks) {
    if (measure(chunk) <= limit) {
      pieces.push_back(chunk);
      continue;
    }
    std::vector<std::u32string> clauses;
    std::size_t from = 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == U',' || chunk[i] == U'，') {
        clauses.push_back(chunk.substr(from, i + 1 - from));
        from = i + 1;
      }
    }
    if (from < chunk.size()) clauses.push_back(chunk.substr(from));
    std::u32string piece;
    for (const auto& clause : clauses) {
      // Measures the joined text instead of adding two lengths, since token counts need not add
      // up. A single clause over the limit passes through whole.
      if (!piece.empty() && measure(piece + clause) > limit) {
        pieces.push_back(std::move(piece));
        piece.clear();
      }
      piece += clause;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }

  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    // A piece with nothing but punctuation and white space would give the language model nothing
    // to say.
    if (std::all_of(piece.begin(), piece.end(), is_unspeakable)) continue;
    out.push_back(encode(piece));
  }
  return out;
}

std::vector<std::string> prepare_sentences(std::string_view text, const LengthMeasure& measure) {
  const std::u32string normal = normalize32(decode(text));
  if (normal.empty()) return {};
  // Normalising neither removes the last ideograph nor adds one to a text without any, so this
  // test picks the same branch as normalize32 did.
  return split_sentences(encode(normal), has_ideograph(normal), measure);
}

bool is_clause_mark(char32_t c) {
  return c == U',' || c == U':' || c == U';' || c == U'，' || c == U'：' || c == U'；' || c == U'、';
}

bool is_space(char32_t c) { return c == U' '; }

std::optional<std::size_t> find_cut_near_middle(std::u32string_view chars, std::size_t middle,
                                                bool (*is_cut)(char32_t)) {
  const std::size_t n = chars.size();
  if (n < 3) return std::nullopt;
  // Letters or digits before each position, and after it.
  std::vector<std::size_t> before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) before[i + 1] = before[i] + (is_letter_or_digit(chars[i]) ? 1 : 0);
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  for (std::size_t p = 1; p + 1 < n; ++p) {
    if (!is_cut(chars[p]) || before[p] == 0 || before[n] - before[p + 1] == 0) continue;
    const std::size_t distance = p > middle ? p - middle : middle - p;
    if (!best || distance < best_distance) {
      best = p;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<std::pair<std::string, std::string>> split_in_two(std::string_view text) {
  const std::u32string chars = decode(text);
  if (chars.size() < 3) return std::nullopt;
  const std::size_t middle = chars.size() / 2;
  auto cut = find_cut_near_middle(chars, middle, is_clause_mark);
  // Spaces are tried only when no clause mark qualifies, however far from the middle that mark is.
  // "one, two three" is cut at the comma (position 3), although the space at 8 is nearer to the
  // middle, 7.
  if (!cut) cut = find_cut_near_middle(chars, middle, is_space);
  if (!cut) return std::nullopt;
  // The mark stays with the left half, and white space around the cut is dropped. Neither half can
  // be empty, because the chosen cut has a letter or digit on both sides.
  std::u32string left = chars.substr(0, *cut + 1);
  while (!left.empty() && is_white(left.back())) left.pop_back();
  std::size_t from = *cut + 1;
  while (from < chars.size() && is_white(chars[from])) ++from;
  return std::pair{encode(left), encode(std::u32string_view{chars}.substr(from))};
}

}  // namespace kavrel::tts::cosy::text
