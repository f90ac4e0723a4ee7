/*
 * Judges decoded text in two independent paths that keep no state between calls. The filter trims
 * blanks, rejects punctuation-only and repetitive text, cleans what is left and applies the length
 * rules to the cleaned form. The other path replaces captions by a marker, rebuilds the spacing
 * around the gaps and drops the result when it holds nothing but filler. Both work on decoded code
 * points and encode only at the end; the compression check alone looks at the UTF-8 bytes.
 */
#include "engine/asr/text/transcript_filter.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "core/text/white_space.h"
#include "engine/asr/text/chars.h"

namespace kavrel::asr::processing {

namespace {

// ASCII signs outside this list, such as '+', '=' and '~', count as content, so a text made of
// them is not punctuation-only.
bool is_punct_or_space(char32_t c) noexcept {
  if (c < 0x80) {
    switch (c) {
      case ' ': case '!': case '"': case '#': case '$': case '%': case '&': case '\'': case '(': case ')':
      case '*': case ',': case '-': case '.': case '/': case ':': case ';': case '?': case '@': case '[':
      case '\\': case ']': case '^': case '_': case '{': case '}':
        return true;
      default:
        return c >= 0x09 && c <= 0x0D;
    }
  }
  switch (c) {
    case 0x00B7: case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2026: case 0x3001: case 0x3002:
    case 0x300A: case 0x300B: case 0x3010: case 0x3011:
      return true;
    default:
      return kavrel::text::is_white_space(c);
  }
}

bool is_leading_strip(char32_t c) noexcept {
  return c == '!' || c == ',' || c == '.' || c == '?' || c == 0xFF01 || c == 0xFF0C || c == 0xFF1F || c == 0x3002;
}

bool is_trailing_strip(char32_t c) noexcept { return c == 0x3002 || c == '.' || c == ',' || c == 0xFF0C; }

// Runs the character counts first and the gzip pass last, so a text already caught by a count is
// not compressed.
bool repetitive(std::u32string_view c, std::string_view utf8, const TranscriptFilterSettings& s) {
  const std::size_t n = c.size();
  std::size_t longest = 0;
  std::size_t long_runs = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && c[j] == c[i]) ++j;
    const std::size_t run = j - i;
    longest = std::max(longest, run);
    if (run >= 3) ++long_runs;
    i = j;
  }
  // Four runs of three or more are enough whatever the longest one is: "aaabbbcccddd" is rejected
  // with a longest run of 3.
  if (longest > s.max_char_run || long_runs > 3) return true;

  // Shares mean little in a handful of characters, so texts of up to five skip both tests. In
  // "aaaaab" the top share is 5/6, about 0.83, which exceeds the default 0.8.
  if (n > 5) {
    std::unordered_map<char32_t, std::size_t> counts;
    std::size_t top = 0;
    for (char32_t ch : c) top = std::max(top, ++counts[ch]);
    if (static_cast<double>(top) / static_cast<double>(n) > static_cast<double>(s.max_dominant_share)) return true;

    std::size_t same = 0;
    // Compares whole pairs with the first one; an odd last character is ignored. "hahahahaha"
    // gives 5 of 5 and is rejected, while 4 equal pairs of 5 are exactly 0.8 and pass.
    for (std::size_t k = 0; k + 1 < n; k += 2) {
      if (c[k] == c[0] && c[k + 1] == c[1]) ++same;
    }
    if (static_cast<double>(same) / static_cast<double>(n / 2) > 0.8) return true;
  }
  if (n >= 9 && is_periodic(c, 3)) return true;
  // Catches loops with longer periods. The gzip header and trailer cost 18 bytes, which keeps the
  // ratio of short ordinary texts low.
  return compression_ratio(utf8) > 2.4;
}

std::u32string clean(std::u32string_view t) {
  auto trim = [](std::u32string_view v) {
    while (!v.empty() && kavrel::text::is_white_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && kavrel::text::is_white_space(v.back())) v.remove_suffix(1);
    return v;
  };
  std::u32string_view v = trim(t);
  while (!v.empty() && is_leading_strip(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_trailing_strip(v.back())) v.remove_suffix(1);
  // One pass that keeps the first blank of every run of blanks gives the same
  // text as replacing pairs of blanks until none is left.
  std::u32string out;
  out.reserve(v.size());
  for (char32_t ch : v) {
    // Only U+0020 is collapsed; a tab or an ideographic space inside the text stays as it is.
    if (ch == U' ' && !out.empty() && out.back() == U' ') continue;
    out.push_back(ch);
  }
  // Removing outer punctuation can expose blanks, hence the second trim: "! hello ." first becomes
  // " hello " and then "hello".
  return std::u32string(trim(out));
}


// Where a caption was taken out: a word break, unless punctuation follows.
constexpr char32_t kCut = 0xFFFF;

bool is_music_note(char32_t c) noexcept { return c >= 0x2669 && c <= 0x266C; }

// The closing bracket of an opening one; 0 for any other character.
char32_t closing_of(char32_t c) noexcept {
  switch (c) {
    case '[': return ']';
    case '(': return ')';
    case 0xFF08: return 0xFF09;  // fullwidth parentheses
    case 0xFF3B: return 0xFF3D;  // fullwidth square brackets
    case 0x3010: return 0x3011;  // black lenticular brackets
    default: return 0;
  }
}

// The position after the caption that opens at `at`; none when `at` opens no caption.
std::optional<std::size_t> caption_end(std::u32string_view c, std::size_t at) {
  // Reads from `at` without changing anything; the caller resumes at the returned position, which
  // is always past `at`, so its loop advances.
  const char32_t open = c[at];
  if (const char32_t close = closing_of(open); close != 0) {
    // Depth counts only the bracket kind that opened the caption. "[a [b] c]" ends at the last
    // bracket, while in "[a (b] c)" the first ']' closes it.
    std::size_t depth = 0;
    for (std::size_t k = at; k < c.size(); ++k) {
      if (c[k] == open) ++depth;
      if (c[k] == close && --depth == 0) return k + 1;
    }
    return c.size();  // cut off before its end
  }
  if (open == '*') {
    const std::size_t close = c.find(U'*', at + 1);
    // A single asterisk with no partner is ordinary text and stays.
    if (close == std::u32string_view::npos) return std::nullopt;
    return close + 1;
  }
  if (is_music_note(open)) {
    for (std::size_t k = at + 1; k < c.size(); ++k) {
      if (is_music_note(c[k])) return k + 1;
    }
    return at + 1;
  }
  return std::nullopt;
}

bool attaches_left(char32_t c) noexcept {
  return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == 0x3001 || c == 0x3002 ||
         c == 0xFF0C || c == 0xFF01 || c == 0xFF1F;
}

// The text without its captions, blanks collapsed and trimmed.
std::u32string without_captions(std::u32string_view c) {
  // Works in two passes: the first swaps each caption for kCut and each blank for U+0020, the
  // second turns every run of these into at most one blank.
  std::u32string cut;
  cut.reserve(c.size());
  for (std::size_t i = 0; i < c.size();) {
    if (const auto end = caption_end(c, i)) {
      cut.push_back(kCut);
      i = *end;
      continue;
    }
    cut.push_back(kavrel::text::is_white_space(c[i]) ? U' ' : c[i]);
    ++i;
  }
  std::u32string out;
  out.reserve(cut.size());
  bool gap = false;
  bool cut_gap = false;  // the pending gap holds a cut
  for (char32_t ch : cut) {
    if (ch == U' ' || ch == kCut) {
      // The flag survives only within one gap; `gap &&` drops the value left over from an earlier,
      // finished gap.
      cut_gap = (gap && cut_gap) || ch == kCut;
      gap = true;
      continue;
    }
    // A gap before the first character adds nothing, and one at the end is never written, which
    // trims the text. "Hello [laughs], Tom" becomes "Hello, Tom"; a blank before a comma with no
    // caption between them is kept.
    if (gap && !out.empty() && !(cut_gap && attaches_left(ch))) out.push_back(U' ');
    gap = false;
    out.push_back(ch);
  }
  return out;
}

// Lower-case ASCII words; any other character ends a word, and a word with a
// character beyond ASCII letters is kept as it is (it matches no filler).
std::vector<std::string> filler_words(std::u32string_view c) {
  std::vector<std::string> words;
  std::string word;
  bool foreign = false;
  auto flush = [&] {
    // The placeholder byte equals no filler and no phrase word, so one foreign word is enough to
    // keep the whole utterance.
    if (!word.empty()) words.push_back(foreign ? std::string("\x01") : word);
    word.clear();
    foreign = false;
  };
  for (char32_t ch : c) {
    if (ch < 0x80 && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) {
      // Setting bit 0x20 lower-cases an ASCII letter: 'A' is 0x41 and becomes 0x61.
      word.push_back(static_cast<char>(ch | 0x20));
    } else if (ch == '\'' || ch == 0x2019 || ch == '-' || !text::is_alnum(ch)) {
      flush();
    } else {
      foreign = true;
      // The 'x' is only there to make the word non-empty, so that flush records it.
      word.push_back('x');
    }
  }
  flush();
  return words;
}

// A word of hesitation, its letters' runs taken once ("hmmm" is "hm", "uhhh" is "uh"), or one
// that Whisper writes alone over noise ("you", "the": heard in gunfire and music, confidently).
bool is_filler_word(std::string_view w) {
  std::string once;
  for (char ch : w) {
    if (once.empty() || once.back() != ch) once.push_back(ch);
  }
  // The word compared here has its runs reduced to one letter, so an entry with a doubled letter
  // could not match.
  static constexpr std::array<std::string_view, 11> kFillers{"you", "the", "uh", "um", "uhm", "er",
                                                             "erm", "hm", "m", "mhm", "ehm"};
  return std::find(kFillers.begin(), kFillers.end(), once) != kFillers.end();
}

// Whether the words are nothing but filler and the sign-offs recognizers
// write over noise.
bool only_filler(const std::vector<std::string>& words) {
  // A longer phrase must stand before its own beginning: with "thank you" first, "thank you for
  // watching" would lose two words and then stop at "for", which is no filler.
  static const std::array<std::vector<std::string_view>, 3> kPhrases{{
      {"thank", "you", "for", "watching"},
      {"thanks", "for", "watching"},
      {"thank", "you"},
  }};
  if (words.empty()) return false;
  // The phrases and fillers must cover the words without a gap. "uh thank you" is taken as 1 + 2
  // words and counts as filler; "thank you Tom" stops at "tom" and does not.
  for (std::size_t i = 0; i < words.size();) {
    std::size_t taken = 0;
    for (const auto& phrase : kPhrases) {
      if (i + phrase.size() <= words.size() && std::equal(phrase.begin(), phrase.end(), words.begin() + i)) {
        taken = phrase.size();
        break;
      }
    }
    if (taken == 0 && is_filler_word(words[i])) taken = 1;
    if (taken == 0) return false;
    i += taken;
  }
  return true;
}

}  // namespace

std::string spoken_text(std::string_view text) {
  const std::u32string rest = without_captions(text::decode(text));
  if (std::none_of(rest.begin(), rest.end(), text::is_alnum)) return {};
  if (only_filler(filler_words(rest))) return {};
  return text::encode(rest);
}

bool is_periodic(std::u32string_view c, std::size_t p) {
  const std::size_t n = c.size();
  if (p == 0 || n < 3 * p) return false;
  const std::u32string_view first = c.substr(0, p);
  std::size_t equal = 0;
  // Blocks are complete ones only: with p = 3 and 11 characters, three blocks are compared and the
  // last two characters are ignored.
  for (std::size_t k = 0; k + p <= n; k += p) {
    if (c.substr(k, p) == first) ++equal;
  }
  return static_cast<double>(equal) / static_cast<double>(n / p) > 0.8;
}

double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper around the DEFLATE stream.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0.0;
  // The output is sized to the bound zlib gives, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::vector<unsigned char> out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto compressed = zs.total_out;
  deflateEnd(&zs);
  // A failure gives 0, which the repetition check reads as "not repetitive".
  if (rc != Z_STREAM_END || compressed == 0) return 0.0;
  return static_cast<double>(text.size()) / static_cast<double>(compressed);
}

std::optional<std::string> filter_transcript(std::string_view text, const TranscriptFilterSettings& s) {
  const std::string_view t = kavrel::text::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  const std::u32string chars = text::decode(t);
  if (s.reject_punctuation_only && std::all_of(chars.begin(), chars.end(), is_punct_or_space)) return std::nullopt;
  // Looks at the text before cleaning, so runs of outer punctuation count too.
  if (s.repetition_checks && repetitive(chars, t, s)) return std::nullopt;

  const std::u32string cleaned = clean(chars);
  // With punctuation-only rejection switched off, cleaning can leave nothing; the default minimum
  // of 1 then rejects the empty text.
  if (cleaned.size() < s.min_chars) return std::nullopt;
  if (s.single_char_rule && cleaned.size() == 1) {
    const char32_t c = cleaned[0];
    if (!((c >= 0x4E00 && c <= 0x9FFF) || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return text::encode(cleaned);
}

}  // namespace kavrel::asr::processing
