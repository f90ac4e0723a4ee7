/*
 * Turns text into the forms a translation request, its answer and its error reports need, and
 * measures text for limits and token estimates. The functions are free and share no state, so they
 * need no call order. Counting, cutting, estimating and the capitals check all walk the text
 * through one UTF-8 decoder loop, so they agree on what one character is, even in malformed input.
 */
#include "engine/mt/cloud/cloud_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/http/reason_phrase.h"
#include "core/text/quoted.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::mt::cloud {

namespace {

// Calls f(code point or none, byte length) for each character; a malformed byte is one none.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = text::decode_utf8_at(text, i);
    if (!c) {
      f(std::optional<char32_t>{}, std::size_t{1});
      ++i;
      continue;
    }
    f(std::optional<char32_t>{c->code_point}, c->length);
    i += c->length;
  }
}

// Folds A to Z only, so the result does not depend on the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

// Text whose letters are all capitals is lowered except for its first character: "HELLO WORLD 5"
// becomes "Hello world 5". One letter that is not uppercase, including any Chinese character,
// leaves the trimmed text as it was.
std::string normalize_request_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  bool any_letter = false;
  bool all_upper = true;
  for_each_char(trimmed, [&](std::optional<char32_t> c, std::size_t) {
    if (!c || !u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_ALPHABETIC)) return;
    any_letter = true;
    if (!u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_UPPERCASE)) all_upper = false;
  });
  if (!any_letter || !all_upper || trimmed.size() <= 1) return std::string(trimmed);

  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  // The root locale keeps the mapping independent of the system language; Turkish rules would turn
  // "I" into a dotless "ı".
  lowered.toLower(icu::Locale::getRoot());
  // The first character upper-cased with the full mapping ("ß" gives "SS").
  const std::int32_t first_len = U16_LENGTH(lowered.char32At(0));
  // first_len is 2 for a character stored as a surrogate pair, so the split never cuts it in half.
  icu::UnicodeString head(lowered, 0, first_len);
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.toUTF8String(out);
  icu::UnicodeString rest(lowered, first_len);
  rest.toUTF8String(out);
  return out;
}

std::string clean_translation(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  constexpr std::string_view kEnds = " \n\r\t";
  const auto b = t.find_first_not_of(kEnds);
  if (b == std::string_view::npos) return {};
  t = t.substr(b, t.find_last_not_of(kEnds) - b + 1);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    // Only runs of plain spaces shrink; inner tabs and line breaks stay, so "a  b\n c" becomes "a
    // b\n c".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// Blank and "auto" in any case both mean no hint; " EN-us " gives "en-us".
std::optional<std::string> normalize_hint(std::string_view hint) {
  const std::string_view t = text::trim_white_space(hint);
  if (t.empty() || ascii_iequals(t, "auto")) return std::nullopt;
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ErrorBodyCodes parse_error_body(std::string_view body) {
  ErrorBodyCodes out;
  // With exceptions off, malformed JSON comes back as a discarded value, and both codes stay
  // empty.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  const nlohmann::json* details = nullptr;
  if (auto it = doc.find("detail"); it != doc.end()) {
    details = &*it;
  } else if (auto e = doc.find("error"); e != doc.end()) {
    details = &*e;
  }
  // Each key is looked up on its own: the nested object wins, then the top level.
  // {"detail":{"code":"x"},"window":"day"} yields both values. A nested member that is not a
  // string gives none, without trying the top level.
  auto pick = [&](const char* key) -> std::optional<std::string> {
    const nlohmann::json* member = nullptr;
    if (details && details->is_object() && details->contains(key)) {
      member = &(*details)[key];
    } else if (auto it = doc.find(key); it != doc.end()) {
      member = &*it;
    }
    if (member && member->is_string()) return member->get<std::string>();
    return std::nullopt;
  };
  out.code = pick("code");
  out.window = pick("window");
  return out;
}

// Takes the larger of two estimates, not their sum. Three spaced words give ceil(3.9) = 4; four
// unspaced Chinese characters count as one word but give 4 * 2.5 = 10. Blank text still costs 1.
std::uint32_t estimate_tokens(std::string_view text) {
  std::uint64_t words = 0;
  std::uint64_t cjk = 0;
  bool in_word = false;
  for_each_char(text, [&](std::optional<char32_t> c, std::size_t) {
    const bool space = c && text::is_white_space(*c);
    if (!space && !in_word) ++words;
    in_word = !space;
    if (c && is_cjk(*c)) ++cjk;
  });
  const float by_words = std::ceil(static_cast<float>(words) * 1.3f);
  const float by_cjk = std::ceil(static_cast<float>(cjk) * 2.5f);
  const float best = std::max(by_words, by_cjk);
  // Converting a float beyond the integer's range is undefined behaviour, so the limit is tested
  // before the cast.
  if (best >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(best));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](std::optional<char32_t>, std::size_t) { ++n; });
  return n;
}

// The limit counts code points, not bytes: "añb" cut to 2 keeps 3 bytes. The result points into
// the caller's text and must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t n = 0;
  std::size_t end = 0;
  for_each_char(text, [&](std::optional<char32_t>, std::size_t len) {
    if (n++ < limit) end += len;
  });
  return text.substr(0, end);
}

std::string first_chars_lossy(std::string_view body, std::size_t limit) {
  return text::lossy_utf8(first_chars(body, limit));
}

// Accepts whole seconds with an optional plus sign; the header's date form, a minus sign or a lone
// "+" gives none.
std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = text::trim_white_space(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently and turn a huge
    // wait into a short one.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  out.push_back(' ');
  auto phrase = http::reason_phrase(status);
  out.append(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
  return out;
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + text::quoted(*value) + ")";
}

// The suffix must bring its own slash: "a/b//" with "/warm" gives "a/b/warm".
std::string join_path(std::string_view url, std::string_view suffix) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string out(url);
  out.append(suffix);
  return out;
}

}  // namespace kavrel::mt::cloud
